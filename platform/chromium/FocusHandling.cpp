/*
 * Hands the window manager's focus requests for registered top-levels to a callback in place of
 * Qt. Installing stores the callback in one application-wide event filter, then rewrites the
 * window's WM_HINTS and WM_PROTOCOLS so that the manager asks. The filter looks the window up in
 * that map on each WM_TAKE_FOCUS. Removal only drops the map entry; the window's properties stay
 * as installed.
 */
#include "platform/chromium/FocusHandling.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/chromium/XcbReply.h"

namespace chromium {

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
    // The top bit marks events made with SendEvent, as a window manager's messages are: 161 & 0x7F
    // gives 33, XCB_CLIENT_MESSAGE.
    if ((e->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(e);
    if (cm->type != protocols || cm->data.data32[0] != takeFocus) return false;
    const auto it = tops.find(cm->window);
    if (it == tops.end()) return false;
    // The second data word is the request's timestamp; returning true afterwards keeps the message
    // from Qt.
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
  // A second call for the same top replaces its callback.
  f->tops[top] = std::move(takeFocus);
  // WM_HINTS with input False: the window manager must not focus the window itself.
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(c, xcb_get_property(c, 0, top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr)};
  // Zeros stand in where the property is missing or shorter than nine words; hints other than
  // input are written back as read.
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
  // Appending keeps the protocols already listed; the check keeps a repeated call from adding the
  // atom twice.
  if (!has) xcb_change_property(c, XCB_PROP_MODE_APPEND, top, f->protocols, XCB_ATOM_ATOM, 32, 1, &f->takeFocus);
  xcb_flush(c);
}

void RemoveFocusHandling(std::uint32_t top) {
  if (qApp) TheFocusFilter()->tops.erase(top);
}

}  // namespace chromium
