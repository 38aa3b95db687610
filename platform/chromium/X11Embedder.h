#pragma once
// Takes Chromium's top-level window into one of our windows before any window manager manages
// it, keeps it sized to that window, and moves the keyboard focus to it on a click.
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>

#include <xcb/xcb.h>

namespace chromium {

class X11Embedder : public QObject {
  Q_OBJECT
 public:
  // parent: the X window that receives Chromium's; windowClass: the WM_CLASS to look for;
  // letFirstWindowEscape (for tests): the first window is mapped before it is taken, as a lost
  // race would have it.
  X11Embedder(std::uint32_t parent, std::string windowClass, bool letFirstWindowEscape = false, QObject* owner = nullptr);
  ~X11Embedder() override;

  // Opens a connection of its own and starts watching; false when there is no X11 display.
  bool Arm();
  std::uint32_t EmbeddedWindow() const { return FEmbedded; }
  // Embeds a window of our Chromium that was taken already (X11WindowCatcher), in place of looking
  // for one; after Arm.
  void Adopt(std::uint32_t window);
  // In device pixels.
  void Resize(int width, int height);
  // Puts the X keyboard focus on the embedded window.
  void Focus(std::uint32_t time = 0);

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
  void Pump();
  void PumpLater();
  void Handle(xcb_generic_event_t* e);
  void Consider(std::uint32_t window);
  void Take(std::uint32_t window);
  bool HasClass(std::uint32_t window);
  void SetFullScreen(bool on);

  xcb_connection_t* FConn = nullptr;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::uint32_t FRoot = 0, FParent, FEmbedded = 0;
  std::uint32_t FHeldBack = 0;  // the window let escape, until it is mapped
  bool FLetFirstEscape = false, FLetOneEscape = false;
  std::string FClass;
  std::uint32_t FWmState = 0, FWmStateFullScreen = 0, FNetWmName = 0, FUtf8String = 0;
  void ReportTitle();
  bool FFullScreen = false;
  int FWidth = 0, FHeight = 0;
};

// Makes top (a top-level of ours) "globally active" in the ICCCM sense: the window manager no
// longer gives it the keyboard focus itself but asks with WM_TAKE_FOCUS, which takeFocus answers.
// Installed once per top-level; the hook lives as long as the application.
void InstallFocusHandling(std::uint32_t top, std::function<void(std::uint32_t time)> takeFocus);
void RemoveFocusHandling(std::uint32_t top);

}  // namespace chromium
