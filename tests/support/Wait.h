#pragma once
// Waiting on Qt's event loop, for the tests and benchmarks that drive something through it.
// Never from inside a callback of the DevTools pipe or the X connection: it runs a nested loop.
#include <chrono>
#include <functional>

namespace testsupport {

// The one default limit. A wait ends as soon as its condition holds, so the limit costs time only
// when a test fails; it is set for the slowest single step a test waits for on a loaded two-core
// machine, a Chromium of its own starting and loading a page (a few seconds when idle, many more
// beside two other engineers' browser tests). A step known to take longer says so with its own.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Runs the event loop until done() holds or the time is up; returns done(). done() is asked again
// after every batch of events and at least every few milliseconds, for conditions that no event
// announces (a file, a process, a page evaluated anew).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Runs the event loop for the whole time: only for a test that must see that something does not
// happen within it. Each caller says what it watches for.
void RunFor(std::chrono::milliseconds time);

}  // namespace testsupport
