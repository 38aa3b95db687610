#pragma once
// The order of the error boxes: one at a time, each failure once, and a flood of them as one box.
// Qt-free: the box itself is whatever Show puts up; it returns when the box is dismissed.
#include <chrono>
#include <deque>
#include <functional>
#include <unordered_set>

#include "platform/rtl/String.h"

namespace vcl {

class TErrorBoxes {
 public:
  using TShow = std::function<void(const rtl::String& text)>;
  // Failures waiting behind the box in front that still get a box each; more become one box.
  static constexpr std::size_t kFewWaiting = 3;

  explicit TErrorBoxes(TShow show) : FShow(std::move(show)) {}

  // How long failures must stay away before one already shown is shown again: a page that keeps
  // failing the same way gets one box, not one after each dismissal.
  std::chrono::milliseconds Quiet{2000};

  // Shows text, or lets it wait behind the box in front, or drops it as shown already.
  void Report(const rtl::String& text);
  // The user asked to leave: where a box stands, it is the last one; what waits, or comes while
  // the window goes (its page's reads failing as the archive closes under them), goes to the
  // standard error stream instead, until a window is shown again.
  void Leave() { FLeaving = true; }
  // A window is shown: its failures get boxes again.
  void Stay() { FLeaving = false; }
  // A window's modal show has ended, and with it what failed in it: the same failure in another
  // window is shown again.
  void Forget() { FShown.clear(); }
  // The box made of waiting texts: how many there were, the first and the last.
  static rtl::String Summary(const std::deque<rtl::String>& waiting);

 private:
  void Dropped(const rtl::String& text);

  TShow FShow;
  bool FStanding = false;
  bool FLeaving = false;
  std::chrono::steady_clock::time_point FLastReport{};
  std::unordered_set<rtl::String> FShown;  // since failures last stayed away
  std::deque<rtl::String> FWaiting;
  std::unordered_set<rtl::String> FWaitingSet;
};

}  // namespace vcl
