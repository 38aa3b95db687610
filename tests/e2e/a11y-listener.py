#!/usr/bin/python3
"""Listens on the accessibility bus as a screen reader does and writes one line per event to
stdout, flushed, fields split by "|": window:activate and window:deactivate, then the sending
application's name, the window's role and name; "focus" (object:state-changed:focused gained),
then the application's name, the object's role and name. Prints "ready"
once its listeners are registered with the registry."""
import sys

import pyatspi


def describe(source):
    try:
        app = source.get_application()
        return "%s|%s|%s" % (app.name if app else "", source.getRoleName(), source.name)
    except Exception as e:  # an object gone before we asked
        return "?|?|%s" % e


def on_event(event):
    if event.type.startswith("object:state-changed:focused") and not event.detail1:
        return
    kind = "focus" if event.type.startswith("object:state-changed:focused") else event.type
    print("%s|%s" % (kind, describe(event.source)), flush=True)


pyatspi.Registry.registerEventListener(on_event, "window:activate", "window:deactivate",
                                       "object:state-changed:focused")
print("ready", flush=True)
pyatspi.Registry.start()
