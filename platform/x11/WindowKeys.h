#pragma once
// Keys that one of our top-levels takes from whatever has the focus inside it (an embedded
// client's window among them), so that they mean what the top-level makes of them.
#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include "platform/x11/X11Connection.h"

namespace x11 {

class WindowKeys : public QObject {
  Q_OBJECT
 public:
  using Key = X11Connection::TKeyPress;
  // window: our top-level; keys: what it takes, each told by its place in the list.
  WindowKeys(std::shared_ptr<X11Connection> x11, std::uint32_t window, std::vector<Key> keys, QObject* owner = nullptr);
  ~WindowKeys() override;

 signals:
  // One of the keys was pressed (again for each repeat), from the X connection's callback.
  void Pressed(int key);

 private:
  void Handle(const xcb_generic_event_t* e);

  std::shared_ptr<X11Connection> FX;
  std::uint32_t FWindow;
  struct Grab {
    std::uint8_t keycode;
    std::uint16_t modifiers;
    int key;
  };
  std::vector<Grab> FGrabs;
};

}  // namespace x11
