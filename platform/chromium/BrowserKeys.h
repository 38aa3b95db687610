#pragma once
// Chromium's keys for windows and tabs of its own (a new window, a new tab, closing the tab)
// would open its New Tab page or close the page under us: a top-level of ours takes them from
// Chromium's window inside it. Those that close the tab close the top-level, as its close button
// does; those that would open a window of Chromium's do nothing.
#include <memory>

class QWidget;

namespace x11 { class X11Connection; }

namespace chromium {

// Once for each top-level, for as long as it lives.
void TakeBrowserKeys(const std::shared_ptr<x11::X11Connection>& x11, QWidget* top);

}  // namespace chromium
