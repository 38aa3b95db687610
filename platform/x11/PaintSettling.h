#pragma once
// Follows the paints of an embedded window and tells when a run of them has settled. An embedded
// window's paints reach a compositing manager unsynchronized with its frames, since it does not
// manage the window: mutter was seen to miss the last of a quick run of paints and to show the
// one before (a white placeholder) until the next. So once the paints have settled, the embedder
// reports our window drawn over (Report), and the manager shows what the window holds.
#include <QObject>
#include <QSize>
#include <QTimer>

#include <cstdint>

#include <xcb/xcb.h>

namespace x11 {

class X11Connection;

class PaintSettling : public QObject {
  Q_OBJECT
 public:
  explicit PaintSettling(X11Connection& x, QObject* owner = nullptr);

  // Follows window's paints in place of those followed so far.
  void Follow(std::uint32_t window);
  // The followed window is gone, and what watched its paints with it.
  void Forget();
  void Stop();
  // Whether e is a paint of the followed window, which it then counts.
  bool Heard(const xcb_generic_event_t* e);
  // Tells whoever watches window (ours, holding the followed one) that its area of size was drawn.
  void Report(std::uint32_t window, QSize size);

 signals:
  // No paint has come for a while since the last one.
  void Settled();

 private:
  X11Connection& FX;
  std::uint32_t FPaints = 0;     // the followed window's paints, watched
  std::uint32_t FOwnReport = 0;  // the sequence number of our last report
  QTimer FSettled;
};

}  // namespace x11
