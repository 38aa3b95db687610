// The engine's life across its runs, event by event: what it does next and where it stands, with
// the restart budget's clock in seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/chromium/EngineLife.h"

using chromium::TEngineLife;
using Phase = TEngineLife::Phase;
using Step = TEngineLife::Step;

namespace {

// One event of a run: "start", "up", "failed", "escaped", "ended", "closed", at second at.
struct Event {
  // Picks the call that Apply makes; the step and phase below are what the test expects of it.
  const char* what;
  int at;
  Step step;
  Phase phase;
};

// Turns one row of the table into a call on life. Start, CameUp and Closed give no step to
// compare, so their rows hold Step::None and only the phase tells whether they worked.
Step Apply(TEngineLife& life, const Event& e) {
  // Seconds are counted from the clock's zero point, so the test never waits and only the
  // distances between events matter.
  const auto now = TEngineLife::Clock::time_point{} + std::chrono::seconds(e.at);
  const std::string what = e.what;
  if (what == "start") life.Start();
  else if (what == "up") life.CameUp(now);
  else if (what == "failed") return life.Failed();
  else if (what == "escaped") return life.Escaped();
  else if (what == "ended") return life.Ended(now);
  else if (what == "closed") life.Closed();
  return Step::None;
}

}  // namespace

TEST(EngineLife, EachEventOfARunDecidesTheNextStep) {
  // The events of a case run in order on one life, so each expectation rests on the rows before
  // it. In the case of repeated deaths, those at 2, 4 and 5 use up the three returns and the one
  // at 6 gives up. In the long run, the deaths at 1 and 2 no longer count by second 30; if they
  // did, the one at 32 would be the fourth and would give up instead of coming back.
  const struct Case {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"a first start that comes up",
       {{"start", 0, Step::None, Phase::Starting}, {"up", 1, Step::None, Phase::Up}, {"escaped", 2, Step::None, Phase::Up}, {"failed", 2, Step::None, Phase::Up}}},
      {"a first run that dies before it is up fails, and is not brought back",
       {{"start", 0, Step::None, Phase::Starting}, {"ended", 1, Step::Fail, Phase::Idle}, {"ended", 2, Step::None, Phase::Idle}}},
      {"escapes start over twice, the third fails",
       {{"start", 0, Step::None, Phase::Starting},
        {"escaped", 1, Step::StartOver, Phase::Starting},
        {"escaped", 2, Step::StartOver, Phase::Starting},
        {"escaped", 3, Step::Fail, Phase::Idle},
        {"start", 4, Step::None, Phase::Starting},  // a navigation tries again, with starts over afresh
        {"escaped", 5, Step::StartOver, Phase::Starting},
        {"up", 6, Step::None, Phase::Up}}},
      {"deaths after coming up come back three times, then it gives up",
       {{"start", 0, Step::None, Phase::Starting},
        {"up", 1, Step::None, Phase::Up},
        {"ended", 2, Step::ComeBack, Phase::ComingBack},
        {"up", 3, Step::None, Phase::Up},
        {"ended", 4, Step::ComeBack, Phase::ComingBack},
        {"ended", 5, Step::ComeBack, Phase::ComingBack},  // a return that never came up counts the same
        {"ended", 6, Step::GiveUp, Phase::GivenUp},
        {"failed", 7, Step::None, Phase::GivenUp},
        {"start", 8, Step::None, Phase::Starting}}},
      {"a long run forgives the deaths before it",
       {{"start", 0, Step::None, Phase::Starting},
        {"up", 0, Step::None, Phase::Up},
        {"ended", 1, Step::ComeBack, Phase::ComingBack},
        {"ended", 2, Step::ComeBack, Phase::ComingBack},
        {"up", 3, Step::None, Phase::Up},
        {"ended", 30, Step::ComeBack, Phase::ComingBack},
        {"up", 31, Step::None, Phase::Up},
        {"ended", 32, Step::ComeBack, Phase::ComingBack}}},
      {"coming back, a run that does not come up or escapes too often fails",
       {{"start", 0, Step::None, Phase::Starting},
        {"up", 1, Step::None, Phase::Up},
        {"ended", 2, Step::ComeBack, Phase::ComingBack},
        {"escaped", 3, Step::StartOver, Phase::ComingBack},
        {"escaped", 3, Step::StartOver, Phase::ComingBack},
        {"escaped", 3, Step::Fail, Phase::Idle}}},
      {"coming back, a run that times out fails",
       {{"start", 0, Step::None, Phase::Starting}, {"up", 1, Step::None, Phase::Up}, {"ended", 2, Step::ComeBack, Phase::ComingBack}, {"failed", 3, Step::Fail, Phase::Idle}}},
      {"the user closes Chromium's own window",
       {{"start", 0, Step::None, Phase::Starting}, {"up", 1, Step::None, Phase::Up}, {"closed", 2, Step::None, Phase::Idle}, {"ended", 3, Step::None, Phase::Idle}}},
  };
  for (const auto& c : cases) {
    // Three returns within 20 seconds, the numbers the cases above are laid out for. Each case
    // gets a new life, so no deaths carry over.
    TEngineLife life(cdp::TRestartBudget(3, std::chrono::seconds(20)));
    int i = 0;
    for (const Event& e : c.events) {
      // This check has to come first: Apply moves the life on, and Now below reads the phase it
      // left.
      EXPECT_EQ(Apply(life, e), e.step) << c.what << ", event " << i << " (" << e.what << ")";
      EXPECT_EQ(life.Now(), e.phase) << c.what << ", event " << i << " (" << e.what << ")";
      ++i;
    }
  }
  // Starts over count since the last start or return.
  TEngineLife life;
  // This life has the default budget, and the zero times passed below will do because a single
  // death is within it.
  life.Start();
  life.Escaped();
  EXPECT_EQ(life.StartsOver(), 1);
  life.CameUp({});
  EXPECT_EQ(life.Ended({}), Step::ComeBack);
  // The escape before coming up made the count 1. The return after the death sets it back to 0, so
  // the new run has all its starts over again.
  EXPECT_EQ(life.StartsOver(), 0);
}
