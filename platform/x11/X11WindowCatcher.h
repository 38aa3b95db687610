#pragma once
// Takes the further top-level windows of a foreign client's class (the embedded client's new
// windows) before any window manager sees them, and keeps them unshown until a window of ours
// adopts one. One that nobody adopts in time is let go to the desktop as its client made it.
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <xcb/xcb.h>

#include "platform/x11/WindowReclaim.h"

namespace x11 {

class X11Connection;

class X11WindowCatcher : public QObject {
  Q_OBJECT
 public:
  // windowClass: the WM_CLASS of the client's windows; except: the one already embedded.
  X11WindowCatcher(std::shared_ptr<X11Connection> x11, std::string windowClass, std::uint32_t except, QObject* owner = nullptr);
  ~X11WindowCatcher() override;

  // The catcher forgets the window: a window of ours adopted it (X11Embedder::Adopt), or it is
  // never to be shown and stays in the unshown holder until its client destroys it.
  void Release(std::uint32_t window);
  // A window caught that is no window of ours to adopt goes to the desktop at once.
  void LetGoNow(std::uint32_t window);

  static constexpr int kAdoptWithinMs = 3000;

 signals:
  // A window was caught, with its size in device pixels as its client made it; tabbed: its role
  // is that of a browser window (tabs, an address bar) rather than a pop-up.
  void Caught(std::uint32_t window, int width, int height, bool tabbed);
  // One that was caught went to the desktop unadopted: no window of ours may adopt it now.
  void LetGoToDesktop(std::uint32_t window);

 private:
  void Handle(const xcb_generic_event_t* e);
  void Created(const xcb_create_notify_event_t& e);
  void Reparented(const xcb_reparent_notify_event_t& e);
  void Mapped(const xcb_map_notify_event_t& e);
  void Consider(std::uint32_t window);
  void Hold(std::uint32_t window);
  bool Managed(std::uint32_t window);
  void MappedInHolder(std::uint32_t window);
  void LetGo(std::uint32_t window, bool mapped);

  std::shared_ptr<X11Connection> FX;
  std::uint32_t FHolder = 0, FExcept;
  std::string FClass;
  struct Held {
    std::unique_ptr<QTimer> timer;  // lets it go unless a window of ours adopts it in time
    bool mapped = false;            // by its client, inside the holder
    WindowReclaim reclaim{};        // from a window manager that framed it
  };
  std::map<std::uint32_t, Held> FHeld;
  std::set<std::uint32_t> FReleased;  // given to a window of ours: never considered again
};

}  // namespace x11
