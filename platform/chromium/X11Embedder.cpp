#include "platform/chromium/X11Embedder.h"

#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/chromium/XcbReply.h"

namespace chromium {

namespace {

std::uint32_t InternAtom(xcb_connection_t* c, const char* name) {
  Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return r ? r->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

}  // namespace

X11Embedder::X11Embedder(std::uint32_t parent, std::string windowClass, bool letFirstWindowEscape, QObject* owner)
    : QObject(owner), FParent(parent), FLetFirstEscape(letFirstWindowEscape), FClass(std::move(windowClass)) {}

X11Embedder::~X11Embedder() {
  FNotifier.reset();
  if (FConn) xcb_disconnect(FConn);
}

bool X11Embedder::Arm() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  FConn = xcb_connect(nullptr, nullptr);
  if (!FConn || xcb_connection_has_error(FConn)) return false;
  FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
  FWmState = InternAtom(FConn, "_NET_WM_STATE");
  FWmStateFullScreen = InternAtom(FConn, "_NET_WM_STATE_FULLSCREEN");
  FNetWmName = InternAtom(FConn, "_NET_WM_NAME");
  FUtf8String = InternAtom(FConn, "UTF8_STRING");
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(FConn, FRoot, XCB_CW_EVENT_MASK, &mask);
  // A click inside our window first moves the focus to Chromium, then goes on to it (replayed):
  // Chromium counts itself active only while it holds the X focus.
  xcb_grab_button(FConn, 0, FParent, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                  XCB_NONE, XCB_BUTTON_INDEX_ANY, XCB_MOD_MASK_ANY);
  xcb_flush(FConn);
  FNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(FConn), QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { Pump(); });
  PumpLater();  // events may already be queued by the replies above
  return true;
}

void X11Embedder::Pump() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
    Handle(e);
    std::free(e);
  }
  xcb_flush(FConn);
}

void X11Embedder::Handle(xcb_generic_event_t* e) {
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: {
      auto* c = reinterpret_cast<xcb_create_notify_event_t*>(e);
      if (FEmbedded || c->parent != FRoot || c->override_redirect) return;
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(FConn, c->window, XCB_CW_EVENT_MASK, &mask);
      Consider(c->window);
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (!FEmbedded && p->atom == XCB_ATOM_WM_CLASS) Consider(p->window);
      if (FEmbedded && p->window == FEmbedded && p->atom == FNetWmName) ReportTitle();
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      // Chromium takes itself for a top-level and may move or size its window (a placement it
      // remembers, say): it stays where it fills ours.
      auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
      if (FEmbedded && c->window == FEmbedded && (c->x != 0 || c->y != 0 || c->width != std::max(FWidth, 1) || c->height != std::max(FHeight, 1)))
        Resize(FWidth, FHeight);
      return;
    }
    case XCB_MAP_NOTIFY: {
      auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
      if (FHeldBack && m->window == FHeldBack) {
        FHeldBack = 0;
        Take(m->window);
        xcb_flush(FConn);
      }
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
      if (FEmbedded && d->window == FEmbedded) {
        FEmbedded = 0;
        emit Gone();
      }
      return;
    }
    case XCB_CLIENT_MESSAGE: {
      // Sent to the root window, where a window manager would see it; none manages Chromium's.
      auto* cm = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (!FEmbedded || cm->window != FEmbedded || cm->type != FWmState || cm->format != 32) return;
      if (cm->data.data32[1] != FWmStateFullScreen && cm->data.data32[2] != FWmStateFullScreen) return;
      const std::uint32_t action = cm->data.data32[0];  // 0 remove, 1 add, 2 toggle
      SetFullScreen(action == 2 ? !FFullScreen : action == 1);
      return;
    }
    case XCB_BUTTON_PRESS: {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      if (FEmbedded) Focus(b->time);
      xcb_allow_events(FConn, XCB_ALLOW_REPLAY_POINTER, b->time);
      return;
    }
    default:
      return;
  }
}

bool X11Embedder::HasClass(std::uint32_t window) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
      FConn, xcb_get_property(FConn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr)};
  if (!r || r->format != 8) return false;
  // Two NUL-terminated strings, instance and class; either may carry the name.
  const char* v = static_cast<const char*>(xcb_get_property_value(r.p));
  const std::string all(v, static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (all.compare(start, (end == std::string::npos ? all.size() : end) - start, FClass) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

void X11Embedder::Consider(std::uint32_t window) {
  // The server is held while the window is checked and moved, so that Chromium cannot map it
  // in between and a window manager never sees it.
  xcb_grab_server(FConn);
  if (HasClass(window)) {
    if (FLetFirstEscape) {
      FLetFirstEscape = false;
      FLetOneEscape = true;
      FHeldBack = window;
    } else if (window != FHeldBack) {
      Take(window);
    }
  }
  xcb_ungrab_server(FConn);
  xcb_flush(FConn);
}

void X11Embedder::Take(std::uint32_t window) {
  Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, window), nullptr)};
  if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return;
  if (a->map_state != XCB_MAP_STATE_UNMAPPED) {
    // Mapped already: a window manager manages it, and some (mutter) take it back after a
    // reparent. Leave it; the caller starts over with a window that is still unmapped.
    QMetaObject::invokeMethod(this, [this] { emit Escaped(); }, Qt::QueuedConnection);
    return;
  }
  FEmbedded = window;
  xcb_reparent_window(FConn, window, FParent, 0, 0);
  const std::uint32_t geometry[] = {0, 0, static_cast<std::uint32_t>(std::max(FWidth, 1)), static_cast<std::uint32_t>(std::max(FHeight, 1)), 0};
  xcb_configure_window(FConn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH, geometry);
  xcb_map_window(FConn, window);
  QMetaObject::invokeMethod(this, [this, window] { if (FEmbedded == window) emit Embedded(window); }, Qt::QueuedConnection);
}

void X11Embedder::SetFullScreen(bool on) {
  FFullScreen = on;
  // The state a window manager would record on the window, which Chromium reads back.
  xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FEmbedded, FWmState, XCB_ATOM_ATOM, 32, on ? 1 : 0, &FWmStateFullScreen);
  xcb_flush(FConn);
  emit FullScreenRequested(on);
}

void X11Embedder::ReportTitle() {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, FEmbedded, FNetWmName, FUtf8String, 0, 1024), nullptr)};
  if (!r || r->format != 8) return;
  const QString title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r.p)), xcb_get_property_value_length(r.p));
  if (!title.isEmpty()) emit TitleChanged(title);
}

void X11Embedder::Adopt(std::uint32_t window) {
  if (!FConn || FEmbedded) return;
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(FConn, window, XCB_CW_EVENT_MASK, &mask);
  FEmbedded = window;
  xcb_reparent_window(FConn, window, FParent, 0, 0);
  const std::uint32_t geometry[] = {0, 0, static_cast<std::uint32_t>(std::max(FWidth, 1)), static_cast<std::uint32_t>(std::max(FHeight, 1)), 0};
  xcb_configure_window(FConn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH, geometry);
  xcb_map_window(FConn, window);
  xcb_flush(FConn);
  QMetaObject::invokeMethod(this, [this, window] {
    if (FEmbedded != window) return;
    ReportTitle();
    emit Embedded(window);
  }, Qt::QueuedConnection);
}

void X11Embedder::PumpLater() {
  // Writing may make xcb read what the server sent meanwhile into its queue, where the socket
  // notifier no longer sees it: a click would wait there, frozen by our grab.
  QMetaObject::invokeMethod(this, [this] { Pump(); }, Qt::QueuedConnection);
}

void X11Embedder::Resize(int width, int height) {
  FWidth = width;
  FHeight = height;
  if (!FConn || !FEmbedded) return;
  const std::uint32_t geometry[] = {0, 0, static_cast<std::uint32_t>(std::max(width, 1)), static_cast<std::uint32_t>(std::max(height, 1))};
  xcb_configure_window(FConn, FEmbedded, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, geometry);
  xcb_flush(FConn);
  PumpLater();
}

void X11Embedder::Focus(std::uint32_t time) {
  if (!FConn || !FEmbedded) return;
  xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_PARENT, FEmbedded, time ? time : XCB_CURRENT_TIME);
  xcb_flush(FConn);
  PumpLater();
}

namespace {

// Answers WM_TAKE_FOCUS for our top-levels that hold an embedded browser, before Qt would take
// the focus for itself.
class FocusFilter : public QAbstractNativeEventFilter {
 public:
  std::map<std::uint32_t, std::function<void(std::uint32_t)>> tops;
  std::uint32_t protocols = 0, takeFocus = 0;
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* e = static_cast<xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(e);
    if (cm->type != protocols || cm->data.data32[0] != takeFocus) return false;
    const auto it = tops.find(cm->window);
    if (it == tops.end()) return false;
    it->second(cm->data.data32[1]);
    return true;
  }
};

FocusFilter* TheFocusFilter() {
  static FocusFilter* filter = nullptr;
  if (!filter) {
    filter = new FocusFilter;  // lives with the application
    qApp->installNativeEventFilter(filter);
  }
  return filter;
}

}  // namespace

void InstallFocusHandling(std::uint32_t top, std::function<void(std::uint32_t)> takeFocus) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return;
  xcb_connection_t* c = x11->connection();
  FocusFilter* f = TheFocusFilter();
  f->protocols = InternAtom(c, "WM_PROTOCOLS");
  f->takeFocus = InternAtom(c, "WM_TAKE_FOCUS");
  f->tops[top] = std::move(takeFocus);
  // WM_HINTS with input False: the window manager must not focus the window itself.
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(c, xcb_get_property(c, 0, top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr)};
  std::uint32_t hints[9] = {};
  if (r && r->format == 32) std::memcpy(hints, xcb_get_property_value(r.p), std::min<std::size_t>(sizeof hints, static_cast<std::size_t>(xcb_get_property_value_length(r.p))));
  hints[0] |= 1;  // InputHint
  hints[1] = 0;   // input: False
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  // And WM_TAKE_FOCUS among its protocols.
  Freed<xcb_get_property_reply_t> p{xcb_get_property_reply(c, xcb_get_property(c, 0, top, f->protocols, XCB_ATOM_ATOM, 0, 32), nullptr)};
  bool has = false;
  if (p && p->format == 32) {
    const auto* atoms = static_cast<const std::uint32_t*>(xcb_get_property_value(p.p));
    for (int i = 0; i < xcb_get_property_value_length(p.p) / 4; ++i) has |= atoms[i] == f->takeFocus;
  }
  if (!has) xcb_change_property(c, XCB_PROP_MODE_APPEND, top, f->protocols, XCB_ATOM_ATOM, 32, 1, &f->takeFocus);
  xcb_flush(c);
}

void RemoveFocusHandling(std::uint32_t top) {
  if (qApp) TheFocusFilter()->tops.erase(top);
}

}  // namespace chromium
