// Taking a window back from a window manager that framed it.
#include "platform/x11/WindowReclaim.h"

#include "platform/x11/X11Connection.h"

namespace x11 {

void WindowReclaim::Withdraw(X11Connection& x, std::uint32_t window) {
  // Unmapped, the window manager takes it for withdrawn and lets it go; one it has framed but
  // not mapped yet is withdrawn once it maps it.
  FWithdrawn = true;
  x.Unmap(window);
}

bool WindowReclaim::Reparented(X11Connection& x, std::uint32_t window, std::uint32_t parent, std::uint32_t home) {
  if (parent == x.Root()) {
    if (!FWithdrawn) return false;
    FWithdrawn = false;
    return true;
  }
  if (parent != home) Withdraw(x, window);
  return false;
}

void WindowReclaim::Mapped(X11Connection& x, std::uint32_t window) {
  if (FWithdrawn) x.Unmap(window);
}

}  // namespace x11
