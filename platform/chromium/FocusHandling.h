#pragma once
// Keyboard focus for our top-levels that hold an embedded browser window.
#include <cstdint>
#include <functional>

namespace chromium {

// Makes top (a top-level of ours) "globally active" in the ICCCM sense: the window manager no
// longer gives it the keyboard focus itself but asks with WM_TAKE_FOCUS, which takeFocus answers.
// Installed once per top-level; the hook lives as long as the application.
void InstallFocusHandling(std::uint32_t top, std::function<void(std::uint32_t time)> takeFocus);
void RemoveFocusHandling(std::uint32_t top);

}  // namespace chromium
