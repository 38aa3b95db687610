#!/bin/sh
# Debian's Chromium with the page's accessibility tree built from the start, as it is once a
# screen reader has asked for it.
exec /usr/bin/chromium --force-renderer-accessibility "$@"
