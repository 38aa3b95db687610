#include "platform/chromium/X11WindowCatcher.h"

#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>

#include "platform/chromium/XcbReply.h"

namespace chromium {

bool HasWindowClass(xcb_connection_t* c, std::uint32_t window, const std::string& windowClass) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr)};
  if (!r || r->format != 8) return false;
  const char* v = static_cast<const char*>(xcb_get_property_value(r.p));
  const std::string all(v, static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.find('\0', start), all.size());
    if (all.compare(start, end - start, windowClass) == 0) return true;
    start = end + 1;
  }
  return false;
}

X11WindowCatcher::X11WindowCatcher(std::string windowClass, std::uint32_t except, QObject* owner)
    : QObject(owner), FExcept(except), FClass(std::move(windowClass)) {}

X11WindowCatcher::~X11WindowCatcher() {
  FNotifier.reset();
  if (FConn) {
    for (const auto& [window, held] : FHeld) LetGo(window, held.mapped);
    xcb_destroy_window(FConn, FHolder);
    xcb_flush(FConn);
    xcb_disconnect(FConn);
  }
}

bool X11WindowCatcher::Arm() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  FConn = xcb_connect(nullptr, nullptr);
  if (!FConn || xcb_connection_has_error(FConn)) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
  FRoot = screen->root;
  // Never shown: what is mapped inside it stays unseen, and no window manager manages it.
  FHolder = xcb_generate_id(FConn);
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FHolder, FRoot, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(FConn, FRoot, XCB_CW_EVENT_MASK, &mask);
  xcb_change_window_attributes(FConn, FHolder, XCB_CW_EVENT_MASK, &mask);  // when Chromium maps one
  xcb_flush(FConn);
  FNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(FConn), QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { Pump(); });
  QMetaObject::invokeMethod(this, [this] { Pump(); }, Qt::QueuedConnection);
  return true;
}

void X11WindowCatcher::Pump() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
    switch (e->response_type & 0x7F) {
      case XCB_CREATE_NOTIFY: {
        auto* c = reinterpret_cast<xcb_create_notify_event_t*>(e);
        if (c->parent == FRoot && !c->override_redirect && c->window != FExcept) {
          const std::uint32_t m = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(FConn, c->window, XCB_CW_EVENT_MASK, &m);
          Consider(c->window);
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        // Any of the properties Chromium sets before it maps the window: WM_CLASS may have come
        // before we listened.
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        Consider(p->window);
        break;
      }
      case XCB_MAP_NOTIFY: {
        auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (const auto it = FHeld.find(m->window); m->event == FHolder && it != FHeld.end()) {
          it->second.mapped = true;
          Mapped(m->window);
        }
        break;
      }
      default:
        break;
    }
    std::free(e);
  }
  xcb_flush(FConn);
}

void X11WindowCatcher::Consider(std::uint32_t window) {
  if (window == FExcept || FHeld.count(window)) return;
  // Held while it is checked and moved, so that Chromium cannot map it on the desktop meanwhile.
  xcb_grab_server(FConn);
  Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, window), nullptr)};
  Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(FConn, xcb_query_tree(FConn, window), nullptr)};
  const bool take = a && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && a->map_state == XCB_MAP_STATE_UNMAPPED && tree &&
                    tree->parent == FRoot && HasWindowClass(FConn, window, FClass);
  if (a && a->map_state != XCB_MAP_STATE_UNMAPPED) {
    const std::uint32_t none = 0;  // on the desktop already: no longer ours to take
    xcb_change_window_attributes(FConn, window, XCB_CW_EVENT_MASK, &none);
  }
  if (take) xcb_reparent_window(FConn, window, FHolder, 0, 0);
  xcb_ungrab_server(FConn);
  xcb_flush(FConn);
  if (!take) return;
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
  static const std::string roles[] = {"pop-up", "browser"};
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(FConn, xcb_intern_atom(FConn, 0, 14, "WM_WINDOW_ROLE"), nullptr);
  Freed<xcb_intern_atom_reply_t> roleAtom{atom};
  Freed<xcb_get_property_reply_t> r{roleAtom ? xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, window, roleAtom->atom, XCB_ATOM_STRING, 0, 64), nullptr) : nullptr};
  const std::string role = r && r->format == 8 ? std::string(static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(xcb_get_property_value_length(r.p))) : std::string();
  if (std::find(std::begin(roles), std::end(roles), role) == std::end(roles)) {
    LetGo(window, true);
    FHeld.erase(window);
    return;
  }
  int width = 0, height = 0;
  Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(FConn, xcb_get_geometry(FConn, window), nullptr)};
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
  const std::uint32_t none = 0;
  xcb_change_window_attributes(FConn, window, XCB_CW_EVENT_MASK, &none);
  if (mapped) xcb_unmap_window(FConn, window);
  xcb_reparent_window(FConn, window, FRoot, 0, 0);
  if (mapped) xcb_map_window(FConn, window);
  xcb_flush(FConn);
}

void X11WindowCatcher::Release(std::uint32_t window) { FHeld.erase(window); }

}  // namespace chromium
