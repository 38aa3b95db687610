#include "platform/chromium/BrowserKeys.h"

#include <QPointer>
#include <QWidget>

#include "platform/x11/WindowKeys.h"
#include "platform/x11/X11Connection.h"

namespace chromium {

namespace {

// Keysyms of the keys on which Chromium's accelerators lie.
constexpr std::uint32_t kF4 = 0xFFC1, kN = 'n', kT = 't', kW = 'w';
constexpr std::uint16_t kCtrl = XCB_MOD_MASK_CONTROL, kCtrlShift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;

struct BrowserKey {
  x11::WindowKeys::Key key;
  bool closes;  // closes the tab, or the window with its one tab
};
constexpr BrowserKey kKeys[] = {
    {{kW, kCtrl}, true},        // close the tab
    {{kF4, kCtrl}, true},       // close the tab
    {{kW, kCtrlShift}, true},   // close the window
    {{kN, kCtrl}, false},       // a new window with the New Tab page
    {{kN, kCtrlShift}, false},  // a new incognito window
    {{kT, kCtrl}, false},       // a new tab, in a new window beside an app's
};

}  // namespace

void TakeBrowserKeys(const std::shared_ptr<x11::X11Connection>& x11, QWidget* top) {
  if (!x11 || !top || top->findChild<x11::WindowKeys*>(QString(), Qt::FindDirectChildrenOnly)) return;
  std::vector<x11::WindowKeys::Key> keys;
  for (const BrowserKey& k : kKeys) keys.push_back(k.key);
  auto* taken = new x11::WindowKeys(x11, static_cast<std::uint32_t>(top->winId()), std::move(keys), top);
  QObject::connect(taken, &x11::WindowKeys::Pressed, top, [top = QPointer<QWidget>(top)](int key) {
    if (!kKeys[key].closes) return;
    // From the event loop, not from inside the X connection's callback.
    QMetaObject::invokeMethod(top, [top] { if (top) top->close(); }, Qt::QueuedConnection);
  });
}

}  // namespace chromium
