#include "platform/x11/WindowKeys.h"

#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"

namespace x11 {

WindowKeys::WindowKeys(std::shared_ptr<X11Connection> x11, std::uint32_t window, std::vector<Key> keys, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FWindow(window) {
  // One look at the keyboard's mapping for all the keys.
  const std::vector<std::vector<std::uint8_t>> codes = FX->GrabKeys(FWindow, keys);
  for (int i = 0; i < static_cast<int>(keys.size()); ++i)
    for (const std::uint8_t code : codes[static_cast<std::size_t>(i)]) FGrabs.push_back({code, keys[i].modifiers, i});
  connect(FX.get(), &X11Connection::Event, this, &WindowKeys::Handle);
}

WindowKeys::~WindowKeys() {
  // A window that is gone took its grabs along; the server's error about it is read and dropped.
  for (const Grab& g : FGrabs) FX->UngrabKey(FWindow, g.keycode, g.modifiers);
}

void WindowKeys::Handle(const xcb_generic_event_t* e) {
  if ((e->response_type & 0x7F) != XCB_KEY_PRESS) return;
  const auto& press = As<xcb_key_press_event_t>(e);
  if (press.event != FWindow) return;
  const std::uint16_t held = press.state & X11Connection::kKeyModifiers;
  for (const Grab& g : FGrabs)
    if (g.keycode == press.detail && g.modifiers == held) return emit Pressed(g.key);
}

}  // namespace x11
