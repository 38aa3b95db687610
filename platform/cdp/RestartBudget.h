#pragma once
// How often the control brings a browser engine that died back before it gives up: a death soon
// after the engine came up (or before it did) counts against the budget; one after the engine
// had run a while starts it afresh. No Qt here.
#include <chrono>
#include <optional>

namespace cdp {

class TRestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TRestartBudget(int restarts = 3, Clock::duration settled = std::chrono::seconds(20))
      : FRestarts(restarts), FLeft(restarts), FSettled(settled) {}

  // The engine is up and showing pages.
  void Up(Clock::time_point now) { FUpSince = now; }
  // The engine died: true when it is to be started again (one restart used), false to give up.
  bool MayRestart(Clock::time_point now) {
    if (FUpSince && now - *FUpSince >= FSettled) FLeft = FRestarts;
    FUpSince.reset();
    if (FLeft <= 0) return false;
    --FLeft;
    return true;
  }

 private:
  int FRestarts, FLeft;
  Clock::duration FSettled;
  std::optional<Clock::time_point> FUpSince;
};

}  // namespace cdp
