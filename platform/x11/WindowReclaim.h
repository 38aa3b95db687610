#pragma once
// The step that takes a window of ours back from a window manager that framed it. The client
// that made the window may have asked for it to be mapped while it was still on the root window,
// and a manager may act on that request after we took the window (mutter frames it all the
// same, out of ours, onto the desktop). Withdrawn (unmapped), the window is let go by the
// manager, which puts it back on the root window; from there it goes back where it belongs.
#include <cstdint>

namespace x11 {

class X11Connection;

class WindowReclaim {
 public:
  // The window lies in a manager's frame: it is withdrawn.
  void Withdraw(X11Connection& x, std::uint32_t window);
  // For the window's own reparent notice (its structure events): moved into a frame (neither
  // home nor the root window), it is withdrawn; true once the manager has put it back on the
  // root window after that, when the caller takes it home.
  bool Reparented(X11Connection& x, std::uint32_t window, std::uint32_t parent, std::uint32_t home);
  // For the window's own map notice: framed while unmapped, then mapped by the manager, it is
  // withdrawn now.
  void Mapped(X11Connection& x, std::uint32_t window);

 private:
  bool FWithdrawn = false;  // until the manager has let go
};

}  // namespace x11
