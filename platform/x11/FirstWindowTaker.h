#pragma once
// Takes the first top-level window of a client's class into one of our windows as it is
// created, on a connection and a thread of its own: for the while our own thread is busy with
// other work (opening a large archive while Chromium starts) and would answer the X server too
// late, when a window manager has shown the window already. Nothing is shown: the window goes
// into ours, which is not mapped yet, and whoever embeds it adopts it afterwards.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace x11 {

class FirstWindowTaker {
 public:
  // windowClass: the WM_CLASS of the client's windows; parent: the window of ours it goes into.
  FirstWindowTaker(std::string windowClass, std::uint32_t parent);
  ~FirstWindowTaker();
  FirstWindowTaker(const FirstWindowTaker&) = delete;
  FirstWindowTaker& operator=(const FirstWindowTaker&) = delete;

  // False when it could not reach the X server: nothing is taken.
  bool IsWatching() const { return FThread.joinable(); }
  // Stops watching: the window taken, 0 when none was.
  std::uint32_t Stop();

 private:
  void Run();
  void Handle(const xcb_generic_event_t* e);
  void Consider(xcb_window_t window);
  bool HasClass(xcb_window_t window);

  std::string FClass;
  xcb_window_t FParent;
  xcb_connection_t* FConn = nullptr;
  xcb_window_t FRoot = 0;
  int FWake = -1;  // written to stop the thread
  std::atomic<std::uint32_t> FTaken{0};
  std::thread FThread;
};

}  // namespace x11
