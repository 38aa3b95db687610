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
        FX->SelectEvents(c->window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        Consider(c->window);
      }
      return;
    }
    case XCB_PROPERTY_NOTIFY:
      // Any of the properties Chromium sets before it maps the window: WM_CLASS may have come
      // before we listened.
      Consider(reinterpret_cast<const xcb_property_notify_event_t*>(e)->window);
      return;
    case XCB_REPARENT_NOTIFY: {
      // Out of the holder, and not adopted: a window manager acting on a map request that
      // Chromium made before we took the window (mutter frames it all the same). Withdrawn, it
      // is put back on the root window by the manager, and taken in again from there.
      auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
      const auto it = FHeld.find(r->window);
      if (it == FHeld.end()) return;
      if (r->event == FHolder && r->parent != FHolder) {
        Reclaim(r->window);
      } else if (r->event == FX->Root() && r->parent == FX->Root() && it->second.reclaiming) {
        it->second.reclaiming = false;
        // Chromium mapped it: mapped in the holder, it is reported as any other.
        xcb_reparent_window(FX->Raw(), r->window, FHolder, 0, 0);
        xcb_map_window(FX->Raw(), r->window);
        FX->Flush();
      }
      return;
    }
    case XCB_MAP_NOTIFY: {
      auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e);
      const auto it = FHeld.find(m->window);
      if (it == FHeld.end()) return;
      if (m->event == m->window && it->second.reclaiming) {
        FX->Unmap(m->window);  // framed while unmapped, then mapped by the manager: withdrawn now
      } else if (m->event == FHolder) {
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
  if (!a || !tree || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return;
  if (tree->parent != FX->Root()) {
    // Inside a window already: one of ours, or the frame of a window manager that acted on
    // Chromium's map request before we saw the window. That one has given it a WM_STATE, normal
    // or iconic (those in windows of ours have none), and is made to let it go.
    if (tree->parent == FHolder || !FX->HasClass(window, FClass) || !Managed(window)) return;
    Hold(window);
    Reclaim(window);
    return;
  }
  if (a->map_state != XCB_MAP_STATE_UNMAPPED) {
    FX->SelectEvents(window, 0);  // on the desktop already: no longer ours to take
    return;
  }
  if (!FX->HasClass(window, FClass)) return;
  xcb_reparent_window(c, window, FHolder, 0, 0);
  Hold(window);
}

bool X11WindowCatcher::Managed(std::uint32_t window) {
  const std::uint32_t wmState = FX->Atom().wmState;
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(FX->Raw(), xcb_get_property(FX->Raw(), 0, window, wmState, wmState, 0, 1), nullptr)};
  if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return false;
  const std::uint32_t state = *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  return state == 1 || state == 3;  // NormalState, IconicState
}

void X11WindowCatcher::Reclaim(std::uint32_t window) {
  // Unmapped, the window manager takes it for withdrawn and lets it go; one it has framed but
  // not mapped yet is withdrawn once it maps it.
  FHeld[window].reclaiming = true;
  FX->Unmap(window);
}

void X11WindowCatcher::Hold(std::uint32_t window) {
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
