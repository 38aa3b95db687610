#pragma once
// The hand-over of the keyboard focus from our top-levels to the foreign windows embedded in them.
#include <cstdint>
#include <functional>

namespace x11 {

class X11Connection;

// Makes top (a top-level of ours) "globally active" in the ICCCM sense: the window manager no
// longer gives it the keyboard focus itself but asks with WM_TAKE_FOCUS, which takeFocus answers
// (by focusing the embedded window). The properties are set through x; the request itself comes
// on Qt's connection, which owns the window, and is answered before Qt would take the focus for
// itself. Installed once per top-level; the hook lives as long as the application.
void InstallFocusHandOver(X11Connection& x, std::uint32_t top, std::function<void(std::uint32_t time)> takeFocus);
void RemoveFocusHandOver(std::uint32_t top);

}  // namespace x11
