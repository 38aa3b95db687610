#pragma once
// Our one connection to the X server, apart from Qt's: the embedder, the new-window catcher, the
// focus hand-over and the pop-ups share it, and every request of ours to the server goes through
// it. It watches the root window for new top-levels, hands every event to its listeners in the
// order the server sent them, and does what they do to windows (tell their class and state, take
// one into a window of ours, size it, focus it, read and set its properties).
#include <QObject>
#include <QSize>
#include <QSocketNotifier>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace x11 {

class X11Connection : public QObject {
  Q_OBJECT
 public:
  // nullptr when Qt does not run on X11 or the display cannot be reached.
  // Shared: whatever still refers to it (a pop-up or a run on its way out) keeps it open.
  static std::shared_ptr<X11Connection> Open();
  ~X11Connection() override;

  // For a test that acts as another client of the display (a window manager, a foreign window's
  // owner) on a connection of its own.
  xcb_connection_t* Raw() const { return FConn; }
  std::uint32_t Root() const { return FRoot; }
  struct Atoms {
    std::uint32_t netWmState, netWmStateFullScreen, netWmName, utf8String, wmWindowRole, wmState, wmProtocols, wmTakeFocus;
  };
  const Atoms& Atom() const { return FAtoms; }

  // Whether window's WM_CLASS names windowClass (as its instance or its class).
  bool HasClass(std::uint32_t window, const std::string& windowClass);
  // A text property of window, empty when it has none.
  std::string Text(std::uint32_t window, std::uint32_t property, std::uint32_t type);
  // A property of window in 32-bit values (atoms, a state, hints), at most length of them; empty
  // when it has none.
  std::vector<std::uint32_t> Values(std::uint32_t window, std::uint32_t property, std::uint32_t type, std::uint32_t length);
  void SetValues(std::uint32_t window, std::uint32_t property, std::uint32_t type, const std::vector<std::uint32_t>& values);
  void AppendValues(std::uint32_t window, std::uint32_t property, std::uint32_t type, const std::vector<std::uint32_t>& values);

  // A window as the server has it now; none once it is gone.
  struct WindowState {
    bool inputOutput = false;  // one that shows something (not input only)
    bool mapped = false;
    std::uint32_t parent = 0;
  };
  std::optional<WindowState> StateOf(std::uint32_t window);
  // In device pixels; 0 x 0 once the window is gone.
  QSize SizeOf(std::uint32_t window);

  void SelectEvents(std::uint32_t window, std::uint32_t mask);
  // What a foreign window is followed by: its properties, and its structure (mapped, moved into
  // another window, sized, destroyed).
  static constexpr std::uint32_t kFollowedEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // A window of ours, never shown, that no window manager manages: what is mapped inside it stays
  // unseen.
  std::uint32_t CreateHiddenWindow();
  void Destroy(std::uint32_t window);
  // Moves window into parent at its top left, sized width x height (device pixels), and maps it.
  void Embed(std::uint32_t window, std::uint32_t parent, int width, int height);
  // Moves window into parent at its top left as it is, mapped or not.
  void Reparent(std::uint32_t window, std::uint32_t parent);
  void Resize(std::uint32_t window, int width, int height);
  void Map(std::uint32_t window);
  void Unmap(std::uint32_t window);
  // Asks the window manager to put a managed top-level into full screen or take it out (EWMH):
  // the one state added to or removed from the others the window has, so leaving gives the
  // window back as it was (maximized, say).
  void SetFullScreen(std::uint32_t window, bool on);
  void Focus(std::uint32_t window, std::uint32_t time);
  // Button presses in window are held for us (a passive grab, the pointer frozen until the
  // handler lets the press go on with ReplayClick); counted, since an embedder that is let go
  // may still hold them for a window that its successor holds them for too.
  void GrabClicks(std::uint32_t window);
  void UngrabClicks(std::uint32_t window);
  // The held press of time goes on to the window it was meant for.
  void ReplayClick(std::uint32_t time);
  // A key: its keysym and exactly the modifiers held with it (XCB_MOD_MASK_SHIFT, _CONTROL, _1,
  // _4; Caps Lock and Num Lock as they stand).
  struct TKeyPress {
    std::uint32_t keysym;
    std::uint16_t modifiers;
  };
  // Presses of keys while the focus is in window or inside it come to this connection alone, as
  // KeyPress events for window (a passive grab): the window with the focus never sees them. Gives
  // each key's codes, in the order of keys, none where the keyboard has no key for its keysym.
  std::vector<std::vector<std::uint8_t>> GrabKeys(std::uint32_t window, const std::vector<TKeyPress>& keys);
  void UngrabKey(std::uint32_t window, std::uint8_t keycode, std::uint16_t modifiers);
  // The modifiers GrabKeys tells apart.
  static constexpr std::uint16_t kKeyModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

  // Paints, through the DAMAGE extension (none without it: each call does nothing then).
  // WatchPaints gives a handle (0 for none) whose next paint comes as one event, PaintOf tells,
  // and PaintsSeen lets the one after come. ReportPainted tells whoever watches window and its
  // ancestors (a compositing manager) that its area width x height was drawn, drawing nothing;
  // it gives the report's sequence number, which a paint event that the report caused carries
  // (windows in one pixmap hear of it too), 0 when none was sent.
  std::uint32_t WatchPaints(std::uint32_t window);
  void StopWatchingPaints(std::uint32_t handle);
  void PaintsSeen(std::uint32_t handle);
  // The handle the event is a paint for; 0 when it is no paint.
  std::uint32_t PaintOf(const xcb_generic_event_t* e) const;
  std::uint32_t ReportPainted(std::uint32_t window, int width, int height);
  // Sends what was asked for, and reads what came meanwhile.
  void Flush();
  // Returns once the server has handled everything asked for so far on this connection.
  void Sync();
  // Likewise on Qt's own connection: a window that Qt made, and what it set on it, are there for
  // requests of ours that follow.
  static void SyncApplication();
  // Hands what has come to the listeners now; the event loop does so by itself whenever the
  // server sends something.
  void Pump();

  // Holds every other client's requests while it lives: a window checked and moved meanwhile
  // cannot be mapped in between by the client that made it, nor seen by a window manager.
  class ServerGrab {
   public:
    explicit ServerGrab(X11Connection& x) : FX(x) { FX.GrabServer(); }
    ~ServerGrab() { FX.UngrabServer(); }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

   private:
    X11Connection& FX;
  };

 signals:
  // Every event, once, from the event loop; the root window's substructure events included.
  void Event(const xcb_generic_event_t* e);

 private:
  explicit X11Connection(xcb_connection_t* conn);
  void GrabServer();
  void UngrabServer();

  xcb_connection_t* FConn;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::uint32_t FRoot = 0, FRootVisual = 0;
  Atoms FAtoms{};
  bool FPumpQueued = false;
  int FDamageEvent = -1;  // the DAMAGE extension's first event; -1 without it
  std::map<std::uint32_t, int> FClickGrabs;  // by window, how many hold them
};

}  // namespace x11
