// The focus hand-over: our top-level's ICCCM properties, and the filter of Qt's events that
// answers the window manager's WM_TAKE_FOCUS.
#include "platform/x11/FocusHandOver.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/x11/X11Connection.h"

namespace x11 {

namespace {

// Answers WM_TAKE_FOCUS for our top-levels that hold an embedded window, before Qt would take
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

void InstallFocusHandOver(X11Connection& x, std::uint32_t top, std::function<void(std::uint32_t)> takeFocus) {
  if (!qApp->nativeInterface<QNativeInterface::QX11Application>()) return;
  FocusFilter* f = TheFocusFilter();
  f->protocols = x.Atom().wmProtocols;
  f->takeFocus = x.Atom().wmTakeFocus;
  f->tops[top] = std::move(takeFocus);
  // Qt sets both properties on its own connection: what it set comes first, and ours is in place
  // before anything Qt asks next.
  X11Connection::SyncApplication();
  // WM_HINTS with input False: the window manager must not focus the window itself.
  std::vector<std::uint32_t> hints = x.Values(top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9);
  hints.resize(9);
  hints[0] |= 1;  // InputHint
  hints[1] = 0;   // input: False
  x.SetValues(top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, hints);
  // And WM_TAKE_FOCUS among its protocols.
  const std::vector<std::uint32_t> protocols = x.Values(top, f->protocols, XCB_ATOM_ATOM, 32);
  if (std::find(protocols.begin(), protocols.end(), f->takeFocus) == protocols.end()) x.AppendValues(top, f->protocols, XCB_ATOM_ATOM, {f->takeFocus});
  x.Sync();
}

void RemoveFocusHandOver(std::uint32_t top) {
  if (qApp) TheFocusFilter()->tops.erase(top);
}

}  // namespace x11
