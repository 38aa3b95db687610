// The embedding of a foreign top-level window into ours, one function for each kind of event.
#include "platform/x11/X11Embedder.h"

#include <algorithm>
#include <utility>

#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"

namespace x11 {

X11Embedder::X11Embedder(std::shared_ptr<X11Connection> x11, std::uint32_t parent, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FParent(parent), FPaints(*FX) {
  connect(FX.get(), &X11Connection::Event, this, &X11Embedder::Handle);
  // Reported on our window, not on the embedded one: the report does not come back as a paint.
  connect(&FPaints, &PaintSettling::Settled, this, [this] {
    if (FEmbedded) FPaints.Report(FParent, FSize);
  });
  // A click inside our window first moves the focus to the embedded one, then goes on to it
  // (replayed): the embedded client counts itself active only while it holds the X focus.
  FX->GrabClicks(FParent);
}

X11Embedder::~X11Embedder() { Stop(); }

void X11Embedder::Stop() {
  if (std::exchange(FStopped, true)) return;
  disconnect(FX.get(), nullptr, this, nullptr);
  FPaints.Stop();
  FX->UngrabClicks(FParent);
}

void X11Embedder::Watch(std::string windowClass, bool letFirstWindowEscape) {
  FClass = std::move(windowClass);
  FEscape.letFirst = letFirstWindowEscape;
}

void X11Embedder::Handle(const xcb_generic_event_t* e) {
  if (FPaints.Heard(e)) return;
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: return Created(As<xcb_create_notify_event_t>(e));
    case XCB_PROPERTY_NOTIFY: return PropertyChanged(As<xcb_property_notify_event_t>(e));
    case XCB_CONFIGURE_NOTIFY: return Configured(As<xcb_configure_notify_event_t>(e));
    case XCB_MAP_NOTIFY: return Mapped(As<xcb_map_notify_event_t>(e));
    case XCB_REPARENT_NOTIFY: return Reparented(As<xcb_reparent_notify_event_t>(e));
    case XCB_DESTROY_NOTIFY: return Destroyed(As<xcb_destroy_notify_event_t>(e));
    case XCB_CLIENT_MESSAGE: return MessageReceived(As<xcb_client_message_event_t>(e));
    case XCB_BUTTON_PRESS: return Pressed(As<xcb_button_press_event_t>(e));
    default: return;
  }
}

void X11Embedder::Created(const xcb_create_notify_event_t& c) {
  if (FEmbedded || FClass.empty() || c.parent != FX->Root() || c.override_redirect) return;
  FX->SelectEvents(c.window, X11Connection::kFollowedEvents);
  Consider(c.window);
}

void X11Embedder::PropertyChanged(const xcb_property_notify_event_t& p) {
  if (!FEmbedded && !FClass.empty() && p.atom == XCB_ATOM_WM_CLASS) Consider(p.window);
  if (FEmbedded && p.window == FEmbedded && p.atom == FX->Atom().netWmName) ReportTitle();
}

void X11Embedder::Configured(const xcb_configure_notify_event_t& c) {
  // The embedded client takes itself for a top-level and may move or size its window (a
  // placement it remembers, say): it stays where it fills ours.
  if (FEmbedded && c.window == FEmbedded &&
      (c.x != 0 || c.y != 0 || c.width != std::max(FSize.width(), 1) || c.height != std::max(FSize.height(), 1)))
    Resize(FSize.width(), FSize.height());
}

void X11Embedder::Mapped(const xcb_map_notify_event_t& m) {
  if (FEmbedded && m.window == FEmbedded && m.event == FEmbedded) FReclaim.Mapped(*FX, FEmbedded);
  if (FEscape.heldBack && m.window == FEscape.heldBack) {
    FEscape.heldBack = 0;
    Take(m.window);
  }
}

void X11Embedder::Reparented(const xcb_reparent_notify_event_t& r) {
  if (!FEmbedded || r.window != FEmbedded || r.event != FEmbedded) return;
  if (FReclaim.Reparented(*FX, FEmbedded, r.parent, FParent)) FX->Embed(FEmbedded, FParent, FSize.width(), FSize.height());
}

void X11Embedder::Destroyed(const xcb_destroy_notify_event_t& d) {
  if (!FEmbedded || d.window != FEmbedded) return;
  FEmbedded = 0;
  FPaints.Forget();
  emit Gone();
}

void X11Embedder::MessageReceived(const xcb_client_message_event_t& cm) {
  // Sent to the root window, where a window manager would see it; none manages the embedded one.
  const auto& atom = FX->Atom();
  if (!FEmbedded || cm.window != FEmbedded || cm.type != atom.netWmState || cm.format != 32) return;
  if (cm.data.data32[1] != atom.netWmStateFullScreen && cm.data.data32[2] != atom.netWmStateFullScreen) return;
  const std::uint32_t action = cm.data.data32[0];  // 0 remove, 1 add, 2 toggle
  SetFullScreen(action == 2 ? !FFullScreen : action == 1);
}

void X11Embedder::Pressed(const xcb_button_press_event_t& b) {
  if (b.event != FParent) return;
  if (FEmbedded) Focus(b.time);
  FX->ReplayClick(b.time);
}

void X11Embedder::Consider(std::uint32_t window) {
  // The server is held while the window is checked and moved, so that its client cannot map it
  // in between and a window manager never sees it.
  X11Connection::ServerGrab grab(*FX);
  if (!FX->HasClass(window, FClass)) return;
  if (FEscape.letFirst) {
    FEscape.letFirst = false;
    FEscape.letOne = true;
    FEscape.heldBack = window;
  } else if (window != FEscape.heldBack) {
    Take(window);
  }
}

void X11Embedder::Take(std::uint32_t window) {
  const auto state = FX->StateOf(window);
  if (!state || !state->inputOutput) return;
  if (state->mapped) {
    // Mapped already: a window manager manages it, and some (mutter) take it back after a
    // reparent. Leave it; the owner starts over with a window that is still unmapped.
    QMetaObject::invokeMethod(this, [this] { emit Escaped(); }, Qt::QueuedConnection);
    return;
  }
  Embed(window);
  QMetaObject::invokeMethod(this, [this, window] { if (FEmbedded == window) emit Embedded(window); }, Qt::QueuedConnection);
}

void X11Embedder::Adopt(std::uint32_t window) {
  if (FEmbedded) return;
  FX->SelectEvents(window, X11Connection::kFollowedEvents);
  Embed(window);
  QMetaObject::invokeMethod(this, [this, window] {
    if (FEmbedded != window) return;
    ReportTitle();
    emit Embedded(window);
  }, Qt::QueuedConnection);
}

void X11Embedder::Embed(std::uint32_t window) {
  FEmbedded = window;
  FX->Embed(window, FParent, FSize.width(), FSize.height());
  FPaints.Follow(window);
}

void X11Embedder::SetFullScreen(bool on) {
  FFullScreen = on;
  // The state a window manager would record on the window, which its client reads back.
  const auto& atom = FX->Atom();
  FX->SetValues(FEmbedded, atom.netWmState, XCB_ATOM_ATOM, on ? std::vector<std::uint32_t>{atom.netWmStateFullScreen} : std::vector<std::uint32_t>{});
  emit FullScreenRequested(on);
}

void X11Embedder::ReportTitle() {
  const QString title = QString::fromStdString(FX->Text(FEmbedded, FX->Atom().netWmName, FX->Atom().utf8String));
  if (!title.isEmpty()) emit TitleChanged(title);
}

void X11Embedder::Resize(int width, int height) {
  FSize = QSize(width, height);
  if (FEmbedded) FX->Resize(FEmbedded, width, height);
}

void X11Embedder::Focus(std::uint32_t time) {
  if (FEmbedded) FX->Focus(FEmbedded, time);
}

}  // namespace x11
