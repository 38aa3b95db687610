#pragma once
// Takes a foreign top-level window (the embedded client's) into one of our windows before any
// window manager manages it, keeps it sized to that window, passes on what it asks of a window
// manager (its title, full screen), and moves the keyboard focus to it on a click.
#include <QObject>
#include <QSize>

#include <cstdint>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "platform/x11/PaintSettling.h"
#include "platform/x11/WindowReclaim.h"

namespace x11 {

class X11Connection;

class X11Embedder : public QObject {
  Q_OBJECT
 public:
  // parent: the X window that receives the foreign one, on the shared connection x11.
  X11Embedder(std::shared_ptr<X11Connection> x11, std::uint32_t parent, QObject* owner = nullptr);
  ~X11Embedder() override;

  // Looks for the first window whose WM_CLASS is windowClass and takes it as it is created;
  // letFirstWindowEscape (for tests): that window is mapped before it is taken, as a lost race
  // would have it.
  void Watch(std::string windowClass, bool letFirstWindowEscape = false);
  // Embeds a window that was taken already (X11WindowCatcher), in place of looking for one.
  void Adopt(std::uint32_t window);
  std::uint32_t EmbeddedWindow() const { return FEmbedded; }
  // In device pixels; kept for a window embedded later.
  void Resize(int width, int height);
  // Puts the X keyboard focus on the embedded window.
  void Focus(std::uint32_t time = 0);

  // From now on it neither takes, follows nor focuses any window.
  void Stop();

  // Whether a window was let go because the escape test's switch asked for it.
  bool LetOneEscape() const { return FEscape.letOne; }

 signals:
  void Embedded(std::uint32_t window);
  void Gone();  // the embedded window was destroyed
  // The window was mapped before we could take it: a window manager may hold it and not let go,
  // so the owner starts over.
  void Escaped();
  // The embedded client asks for its window to be full screen (true) or no longer (false), as
  // it would ask a window manager.
  void FullScreenRequested(bool on);
  // The embedded window's title changed.
  void TitleChanged(const QString& title);

 private:
  void Handle(const xcb_generic_event_t* e);
  void Created(const xcb_create_notify_event_t& e);
  void PropertyChanged(const xcb_property_notify_event_t& e);
  void Configured(const xcb_configure_notify_event_t& e);
  void Mapped(const xcb_map_notify_event_t& e);
  void Reparented(const xcb_reparent_notify_event_t& e);
  void Destroyed(const xcb_destroy_notify_event_t& e);
  void MessageReceived(const xcb_client_message_event_t& e);
  void Pressed(const xcb_button_press_event_t& e);

  void Consider(std::uint32_t window);
  void Take(std::uint32_t window);
  void Embed(std::uint32_t window);
  void SetFullScreen(bool on);
  void ReportTitle();

  std::shared_ptr<X11Connection> FX;
  std::uint32_t FParent, FEmbedded = 0;
  std::string FClass;  // empty: looking for none
  QSize FSize{0, 0};
  // The escape test's switch: the first window of the class is let escape (held back until it
  // is mapped, then taken too late).
  struct {
    bool letFirst = false, letOne = false;
    std::uint32_t heldBack = 0;
  } FEscape;
  WindowReclaim FReclaim;  // of the embedded window
  bool FFullScreen = false, FStopped = false;
  PaintSettling FPaints;
};

}  // namespace x11
