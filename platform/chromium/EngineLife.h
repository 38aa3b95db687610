#pragma once
// The engine's life across its runs, as decisions apart from Chromium and Qt: started with the
// first navigation; started over when Chromium's window escaped the embedding (twice at most);
// brought back after a death as long as the restart budget allows; otherwise given up. Each event
// of a run says what the engine does next.
#include "platform/cdp/RestartBudget.h"

namespace chromium {

class TEngineLife {
 public:
  using Clock = cdp::TRestartBudget::Clock;
  // Idle: no run, none asked for; Starting: the first run of a start is on its way; ComingBack:
  // a run after a death is; Up: a run is up; GivenUp: the engine died too often.
  enum class Phase { Idle, Starting, ComingBack, Up, GivenUp };
  // What the engine does after an event of its run.
  enum class Step {
    None,      // nothing: the event came too late or too early to count
    StartOver,  // a new run in place of this one, in the same phase
    ComeBack,   // a new run after a death: the web view is created anew
    Fail,       // creating the web view failed; no run
    GiveUp,     // the web view that was up is lost for good; no run
  };

  explicit TEngineLife(cdp::TRestartBudget budget = cdp::TRestartBudget()) : FBudget(budget) {}

  Phase Now() const { return FPhase; }
  bool IsStarting() const { return FPhase == Phase::Starting || FPhase == Phase::ComingBack; }
  bool IsIdle() const { return FPhase == Phase::Idle || FPhase == Phase::GivenUp; }
  // How often the runs since the last start or return started over.
  int StartsOver() const { return FStartsOver; }

  void Start();
  void CameUp(Clock::time_point now);
  // The run did not come up (Chromium could not be started, did not attach, or took too long).
  Step Failed();
  // The run's window was shown before it could be embedded.
  Step Escaped();
  // Chromium or its window went away.
  Step Ended(Clock::time_point now);
  // The user closed Chromium's own window: the engine ends with it.
  void Closed() { FPhase = Phase::Idle; }

  static constexpr int kStartsOver = 2;

 private:
  Phase FPhase = Phase::Idle;
  int FStartsOver = 0;
  cdp::TRestartBudget FBudget;
};

}  // namespace chromium
