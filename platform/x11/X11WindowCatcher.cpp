// The catcher of a foreign client's new windows, one function for each kind of event.
#include "platform/x11/X11WindowCatcher.h"

#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"

namespace x11 {

X11WindowCatcher::X11WindowCatcher(std::shared_ptr<X11Connection> x11, std::string windowClass, std::uint32_t except, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FExcept(except), FClass(std::move(windowClass)) {
  // Never shown: what is mapped inside it stays unseen, and no window manager manages it.
  FHolder = FX->CreateHiddenWindow();
  FX->SelectEvents(FHolder, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);  // when the client maps one
  connect(FX.get(), &X11Connection::Event, this, &X11WindowCatcher::Handle);
  FX->Flush();
}

X11WindowCatcher::~X11WindowCatcher() {
  for (const auto& [window, held] : FHeld) LetGo(window, held.mapped);
  FX->Destroy(FHolder);
}

void X11WindowCatcher::Handle(const xcb_generic_event_t* e) {
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: return Created(As<xcb_create_notify_event_t>(e));
    case XCB_PROPERTY_NOTIFY:
      // Any of the properties the client sets before it maps the window: WM_CLASS may have come
      // before we listened.
      return Consider(As<xcb_property_notify_event_t>(e).window);
    case XCB_REPARENT_NOTIFY: return Reparented(As<xcb_reparent_notify_event_t>(e));
    case XCB_MAP_NOTIFY: return Mapped(As<xcb_map_notify_event_t>(e));
    default: return;
  }
}

void X11WindowCatcher::Created(const xcb_create_notify_event_t& c) {
  if (c.parent != FX->Root() || c.override_redirect || c.window == FExcept) return;
  FX->SelectEvents(c.window, X11Connection::kFollowedEvents);
  Consider(c.window);
}

void X11WindowCatcher::Reparented(const xcb_reparent_notify_event_t& r) {
  // Out of the holder, and not adopted: a window manager acting on a map request that the client
  // made before we took the window.
  const auto it = FHeld.find(r.window);
  if (it == FHeld.end() || r.event != r.window) return;
  if (it->second.reclaim.Reparented(*FX, r.window, r.parent, FHolder)) {
    // The client mapped it: mapped in the holder, it is reported as any other.
    FX->Reparent(r.window, FHolder);
    FX->Map(r.window);
  }
}

void X11WindowCatcher::Mapped(const xcb_map_notify_event_t& m) {
  const auto it = FHeld.find(m.window);
  if (it == FHeld.end()) return;
  if (m.event == m.window) {
    it->second.reclaim.Mapped(*FX, m.window);
  } else if (m.event == FHolder) {
    it->second.mapped = true;
    MappedInHolder(m.window);
  }
}

void X11WindowCatcher::Consider(std::uint32_t window) {
  if (window == FExcept || FHeld.count(window) || FReleased.count(window)) return;
  // Held while it is checked and moved, so that its client cannot map it on the desktop meanwhile.
  X11Connection::ServerGrab grab(*FX);
  const auto state = FX->StateOf(window);
  if (!state || !state->inputOutput) return;
  if (state->parent != FX->Root()) {
    // Inside a window already: one of ours, or the frame of a window manager that acted on the
    // client's map request before we saw the window. That one has given it a WM_STATE, normal
    // or iconic (those in windows of ours have none), and is made to let it go.
    if (state->parent == FHolder || !FX->HasClass(window, FClass) || !Managed(window)) return;
    Hold(window);
    FHeld[window].reclaim.Withdraw(*FX, window);
    return;
  }
  if (state->mapped) {
    FX->SelectEvents(window, 0);  // on the desktop already: no longer ours to take
    return;
  }
  if (!FX->HasClass(window, FClass)) return;
  FX->Reparent(window, FHolder);
  Hold(window);
}

bool X11WindowCatcher::Managed(std::uint32_t window) {
  const std::uint32_t wmState = FX->Atom().wmState;
  const std::vector<std::uint32_t> state = FX->Values(window, wmState, wmState, 1);
  return !state.empty() && (state[0] == 1 || state[0] == 3);  // NormalState, IconicState
}

void X11WindowCatcher::Hold(std::uint32_t window) {
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  connect(timer.get(), &QTimer::timeout, this, [this, window] {
    LetGo(window, FHeld[window].mapped);
    FHeld.erase(window);
    emit LetGoToDesktop(window);
  });
  timer->start(kAdoptWithinMs);
  FHeld[window] = Held{std::move(timer)};
}

void X11WindowCatcher::MappedInHolder(std::uint32_t window) {
  // The client has set all it sets on the window before it maps it: its role tells a window that
  // shows a page ("pop-up", or "browser" with tabs) from the rest (a bubble, say), which go as
  // they came.
  const std::string role = FX->Text(window, FX->Atom().wmWindowRole, XCB_ATOM_STRING);
  if (role != "pop-up" && role != "browser") {
    LetGo(window, true);
    FHeld.erase(window);
    return;
  }
  const QSize size = FX->SizeOf(window);
  const bool tabbed = role == "browser";
  QMetaObject::invokeMethod(this, [this, window, size, tabbed] {
    if (FHeld.count(window)) emit Caught(window, size.width(), size.height(), tabbed);
  }, Qt::QueuedConnection);
}

void X11WindowCatcher::LetGo(std::uint32_t window, bool mapped) {
  // Back on the desktop as its client left it: one it had mapped is mapped anew, so that a
  // window manager manages it; one it never mapped (a window that it keeps unshown) stays
  // unmapped. Either is no longer ours to take.
  FX->SelectEvents(window, 0);
  if (mapped) FX->Unmap(window);
  FX->Reparent(window, FX->Root());
  if (mapped) FX->Map(window);
  FReleased.insert(window);
}

void X11WindowCatcher::LetGoNow(std::uint32_t window) {
  const auto it = FHeld.find(window);
  if (it == FHeld.end()) return;
  LetGo(window, it->second.mapped);
  FHeld.erase(it);
}

void X11WindowCatcher::Release(std::uint32_t window) {
  FHeld.erase(window);
  FReleased.insert(window);
}

}  // namespace x11
