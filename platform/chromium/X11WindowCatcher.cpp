#include "platform/chromium/X11WindowCatcher.h"

#include <algorithm>

#include "platform/chromium/X11Connection.h"
#include "platform/chromium/XcbReply.h"

namespace chromium {

X11WindowCatcher::X11WindowCatcher(std::shared_ptr<X11Connection> x11, std::string windowClass, std::uint32_t except, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FExcept(except), FClass(std::move(windowClass)) {
  // Never shown: what is mapped inside it stays unseen, and no window manager manages it.
  FHolder = xcb_generate_id(FX->Raw());
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(FX->Raw(), XCB_COPY_FROM_PARENT, FHolder, FX->Root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, FX->RootVisual(),
                    XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  FX->SelectEvents(FHolder, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);  // when Chromium maps one
  connect(FX.get(), &X11Connection::Event, this, &X11WindowCatcher::Handle);
  FX->Flush();
}

X11WindowCatcher::~X11WindowCatcher() {
  for (const auto& [window, held] : FHeld) LetGo(window, held.mapped);
  xcb_destroy_window(FX->Raw(), FHolder);
  FX->Flush();
}

void X11WindowCatcher::Handle(const xcb_generic_event_t* e) {
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: {
      auto* c = reinterpret_cast<const xcb_create_notify_event_t*>(e);
      if (c->parent == FX->Root() && !c->override_redirect && c->window != FExcept) {
        FX->SelectEvents(c->window, XCB_EVENT_MASK_PROPERTY_CHANGE);
        Consider(c->window);
      }
      return;
    }
    case XCB_PROPERTY_NOTIFY:
      // Any of the properties Chromium sets before it maps the window: WM_CLASS may have come
      // before we listened.
      Consider(reinterpret_cast<const xcb_property_notify_event_t*>(e)->window);
      return;
    case XCB_MAP_NOTIFY: {
      auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e);
      if (const auto it = FHeld.find(m->window); m->event == FHolder && it != FHeld.end()) {
        it->second.mapped = true;
        Mapped(m->window);
      }
      return;
    }
    default:
      return;
  }
}

void X11WindowCatcher::Consider(std::uint32_t window) {
  if (window == FExcept || FHeld.count(window) || FReleased.count(window)) return;
  // Held while it is checked and moved, so that Chromium cannot map it on the desktop meanwhile.
  X11Connection::ServerGrab grab(*FX);
  xcb_connection_t* c = FX->Raw();
  Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
  Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)};
  if (!a || !tree || tree->parent != FX->Root()) return;  // gone, or inside a window already
  if (a->map_state != XCB_MAP_STATE_UNMAPPED) {
    FX->SelectEvents(window, 0);  // on the desktop already: no longer ours to take
    return;
  }
  if (a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || !FX->HasClass(window, FClass)) return;
  xcb_reparent_window(c, window, FHolder, 0, 0);
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  connect(timer.get(), &QTimer::timeout, this, [this, window] {
    LetGo(window, FHeld[window].mapped);
    FHeld.erase(window);
  });
  timer->start(kAdoptWithinMs);
  FHeld[window] = Held{std::move(timer)};
}

void X11WindowCatcher::Mapped(std::uint32_t window) {
  // Chromium has set all it sets on the window before it maps it: its role tells a page's window
  // ("pop-up", or "browser" with tabs) from the rest (a bubble, say), which go as they came.
  const std::string role = FX->Text(window, FX->Atom().wmWindowRole, XCB_ATOM_STRING);
  if (role != "pop-up" && role != "browser") {
    LetGo(window, true);
    FHeld.erase(window);
    return;
  }
  int width = 0, height = 0;
  Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(FX->Raw(), xcb_get_geometry(FX->Raw(), window), nullptr)};
  if (g) width = g->width, height = g->height;
  const bool tabbed = role == "browser";
  QMetaObject::invokeMethod(this, [this, window, width, height, tabbed] {
    if (FHeld.count(window)) emit Caught(window, width, height, tabbed);
  }, Qt::QueuedConnection);
}

void X11WindowCatcher::LetGo(std::uint32_t window, bool mapped) {
  // Back on the desktop as Chromium left it: one it had mapped is mapped anew, so that a window
  // manager manages it; one it never mapped (a window of its own that it keeps unshown) stays
  // unmapped. Either is no longer ours to take.
  FX->SelectEvents(window, 0);
  if (mapped) xcb_unmap_window(FX->Raw(), window);
  xcb_reparent_window(FX->Raw(), window, FX->Root(), 0, 0);
  if (mapped) xcb_map_window(FX->Raw(), window);
  FReleased.insert(window);
  FX->Flush();
}

void X11WindowCatcher::Release(std::uint32_t window) {
  FHeld.erase(window);
  FReleased.insert(window);
}

}  // namespace chromium
