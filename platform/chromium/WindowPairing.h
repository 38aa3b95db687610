#pragma once
// The page's new windows arrive in two halves: Chromium's targets over the pipe, their X windows
// as the catcher takes them. Chromium makes a page's window right after the page, so the two are
// paired in the order they come. A blank pop-up of ours that stands for one of Chromium's own
// browser windows is sent where that window was to go. The developer tools' window belongs to no
// page's target: it goes to the desktop as it comes. No Qt here.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/cdp/DevToolsClient.h"

namespace chromium {

class TWindowPairing {
 public:
  struct Window {
    std::uint32_t id = 0;
    int width = 0, height = 0;  // as the page asked for it, in device pixels
    bool tabbed = false;        // one of Chromium's own browser windows
  };
  struct Pair {
    std::string target;
    Window window;
  };
  struct NewTarget {
    bool waits = false;  // one of the page's new windows: it waits for its window
    std::string sendTo;  // where it is to be sent first; empty: where it is going
  };

  // page: the target of the page itself, which is none of its new windows. The developer tools'
  // own target (not yet a page when it is made) waits for their window, for the desktop.
  NewTarget TargetCreated(const cdp::TargetInfo& target, const std::string& page);
  // One that goes before its window is caught waits no longer.
  void TargetDestroyed(const std::string& id);
  void WindowCaught(const Window& window);
  // One that went to the desktop before its target was known is no new window of the page.
  void WindowLetGo(std::uint32_t id);
  // The next pair that is complete, each handed out once.
  std::optional<Pair> Next();
  // The next window caught for the developer tools while no page's target waits: the desktop's.
  std::optional<std::uint32_t> NextForDesktop();
  // The next new target without an address is a blank pop-up of ours for a browser window that
  // was to show url.
  void SendNextBlankTo(std::string url) { FAddresses.push_back(std::move(url)); }

 private:
  std::deque<std::string> FTargets;  // in order, until their window is caught
  std::deque<std::string> FTools;    // the developer tools' targets, until their window is caught
  std::deque<Window> FWindows;       // in order, until their target is known
  std::deque<std::string> FAddresses;
};

}  // namespace chromium
