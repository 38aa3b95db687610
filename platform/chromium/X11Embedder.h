#pragma once
// Takes Chromium's top-level window into one of our windows before any window manager manages
// it, keeps it sized to that window, and moves the keyboard focus to it on a click.
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

#include <xcb/xcb.h>

namespace chromium {

class X11Connection;

class X11Embedder : public QObject {
  Q_OBJECT
 public:
  // parent: the X window that receives Chromium's, on the shared connection x11.
  X11Embedder(std::shared_ptr<X11Connection> x11, std::uint32_t parent, QObject* owner = nullptr);
  ~X11Embedder() override;

  // Looks for the first window whose WM_CLASS is windowClass and takes it as it is created;
  // letFirstWindowEscape (for tests): that window is mapped before it is taken, as a lost race
  // would have it.
  void Watch(std::string windowClass, bool letFirstWindowEscape = false);
  // Embeds a window of our Chromium that was taken already (X11WindowCatcher), in place of
  // looking for one.
  void Adopt(std::uint32_t window);
  std::uint32_t EmbeddedWindow() const { return FEmbedded; }
  // In device pixels; kept for a window embedded later.
  void Resize(int width, int height);
  // Puts the X keyboard focus on the embedded window.
  void Focus(std::uint32_t time = 0);

  // From now on it neither takes, follows nor focuses any window.
  void Stop();

  // Whether a window was let go because the escape test's switch asked for it.
  bool LetOneEscape() const { return FLetOneEscape; }

 signals:
  void Embedded(std::uint32_t window);
  void Gone();  // the embedded window was destroyed
  // Chromium's window was mapped before we could take it: a window manager may hold it and not
  // let go, so the owner starts over.
  void Escaped();
  // Chromium asks for its window to be full screen (true) or no longer (false), as it would ask a
  // window manager: the page's requestFullscreen, Esc, exitFullscreen.
  void FullScreenRequested(bool on);
  // The embedded window's title (Chromium's page title) changed.
  void TitleChanged(const QString& title);

 private:
  void Handle(const xcb_generic_event_t* e);
  void Consider(std::uint32_t window);
  void Take(std::uint32_t window);
  void SetFullScreen(bool on);
  void ReportTitle();
  void FollowPaints(std::uint32_t window);

  std::shared_ptr<X11Connection> FX;
  std::uint32_t FParent, FEmbedded = 0;
  std::string FClass;         // empty: looking for none
  std::uint32_t FHeldBack = 0;  // the window let escape, until it is mapped
  bool FReclaiming = false;     // the embedded window, withdrawn from a window manager that took it
  bool FLetFirstEscape = false, FLetOneEscape = false;
  bool FFullScreen = false, FStopped = false;
  int FWidth = 0, FHeight = 0;
  // Chromium's paints reach a compositing manager unsynchronized with its frames, since it does
  // not manage Chromium's window: mutter was seen to miss the last of a quick run of paints and
  // to show the one before (the white placeholder) until the next. So once the paints have
  // settled, ours is reported drawn over, and the manager shows what the window holds.
  std::uint32_t FPaints = 0;  // the embedded window's paints, watched
  std::uint32_t FOwnReport = 0;  // the sequence number of our last report
  QTimer FSettled;
};

}  // namespace chromium
