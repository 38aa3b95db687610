#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace testsupport {

namespace {

// How often a condition is asked again while no event comes.
constexpr int kPollMs = 5;

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  const QDeadlineTimer deadline(limit);
  // Wakes the blocking wait below while no event arrives, so that it neither spins nor oversleeps.
  QTimer tick;
  tick.start(kPollMs);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (done()) return true;
  }
  return done();
}

void RunFor(std::chrono::milliseconds time) { WaitUntil([] { return false; }, time); }

}  // namespace testsupport
