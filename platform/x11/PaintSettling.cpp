// The paints of an embedded window, followed until they settle.
#include "platform/x11/PaintSettling.h"

#include <utility>

#include "platform/x11/X11Connection.h"

namespace x11 {

PaintSettling::PaintSettling(X11Connection& x, QObject* owner) : QObject(owner), FX(x) {
  FSettled.setSingleShot(true);
  FSettled.setInterval(100);
  connect(&FSettled, &QTimer::timeout, this, &PaintSettling::Settled);
}

void PaintSettling::Follow(std::uint32_t window) {
  FX.StopWatchingPaints(std::exchange(FPaints, 0));
  FPaints = FX.WatchPaints(window);
}

void PaintSettling::Forget() {
  FSettled.stop();
  FPaints = 0;
}

void PaintSettling::Stop() {
  FSettled.stop();
  FX.StopWatchingPaints(std::exchange(FPaints, 0));
}

bool PaintSettling::Heard(const xcb_generic_event_t* e) {
  if (!FPaints || FX.PaintOf(e) != FPaints) return false;
  FX.PaintsSeen(FPaints);
  // Our own report, heard on the followed window where both lie in one pixmap, is no paint.
  if (e->full_sequence != FOwnReport) FSettled.start();
  return true;
}

void PaintSettling::Report(std::uint32_t window, QSize size) { FOwnReport = FX.ReportPainted(window, size.width(), size.height()); }

}  // namespace x11
