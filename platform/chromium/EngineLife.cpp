#include "platform/chromium/EngineLife.h"

namespace chromium {

void TEngineLife::Start() {
  FPhase = Phase::Starting;
  FStartsOver = 0;
}

void TEngineLife::CameUp(Clock::time_point now) {
  if (!IsStarting()) return;
  FPhase = Phase::Up;
  FBudget.Up(now);
}

TEngineLife::Step TEngineLife::Failed() {
  if (!IsStarting()) return Step::None;
  FPhase = Phase::Idle;
  return Step::Fail;
}

TEngineLife::Step TEngineLife::Escaped() {
  if (!IsStarting()) return Step::None;
  if (FStartsOver >= kStartsOver) return Failed();
  ++FStartsOver;
  return Step::StartOver;
}

TEngineLife::Step TEngineLife::Ended(Clock::time_point now) {
  if (IsIdle()) return Step::None;
  // A first start that never came up failed; a run after a death that did not either counts as
  // one more death.
  if (FPhase == Phase::Starting) return Failed();
  if (!FBudget.MayRestart(now)) {
    FPhase = Phase::GivenUp;
    return Step::GiveUp;
  }
  FPhase = Phase::ComingBack;
  FStartsOver = 0;
  return Step::ComeBack;
}

}  // namespace chromium
