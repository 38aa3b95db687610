#include "platform/chromium/X11Embedder.h"

#include "platform/chromium/X11Connection.h"
#include "platform/chromium/XcbReply.h"

namespace chromium {

X11Embedder::X11Embedder(std::shared_ptr<X11Connection> x11, std::uint32_t parent, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FParent(parent) {
  connect(FX.get(), &X11Connection::Event, this, &X11Embedder::Handle);
  FSettled.setSingleShot(true);
  FSettled.setInterval(100);
  // Reported on our window, not on Chromium's: the report does not come back as a paint.
  connect(&FSettled, &QTimer::timeout, this, [this] {
    if (FEmbedded) FOwnReport = FX->ReportPainted(FParent, FWidth, FHeight);
  });
  // A click inside our window first moves the focus to Chromium, then goes on to it (replayed):
  // Chromium counts itself active only while it holds the X focus.
  FX->GrabClicks(FParent);
}

X11Embedder::~X11Embedder() { Stop(); }

void X11Embedder::Stop() {
  if (std::exchange(FStopped, true)) return;
  disconnect(FX.get(), nullptr, this, nullptr);
  FSettled.stop();
  FX->StopWatchingPaints(std::exchange(FPaints, 0));
  FX->UngrabClicks(FParent);
}

void X11Embedder::Watch(std::string windowClass, bool letFirstWindowEscape) {
  FClass = std::move(windowClass);
  FLetFirstEscape = letFirstWindowEscape;
}

void X11Embedder::Handle(const xcb_generic_event_t* e) {
  if (FPaints && FX->PaintOf(e) == FPaints) {
    FX->PaintsSeen(FPaints);
    // Our own report, heard on Chromium's window where both lie in one pixmap, is no paint.
    if (e->full_sequence != FOwnReport) FSettled.start();
    return;
  }
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: {
      auto* c = reinterpret_cast<const xcb_create_notify_event_t*>(e);
      if (FEmbedded || FClass.empty() || c->parent != FX->Root() || c->override_redirect) return;
      FX->SelectEvents(c->window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
      Consider(c->window);
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (!FEmbedded && !FClass.empty() && p->atom == XCB_ATOM_WM_CLASS) Consider(p->window);
      if (FEmbedded && p->window == FEmbedded && p->atom == FX->Atom().netWmName) ReportTitle();
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      // Chromium takes itself for a top-level and may move or size its window (a placement it
      // remembers, say): it stays where it fills ours.
      auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
      if (FEmbedded && c->window == FEmbedded && (c->x != 0 || c->y != 0 || c->width != std::max(FWidth, 1) || c->height != std::max(FHeight, 1)))
        Resize(FWidth, FHeight);
      return;
    }
    case XCB_MAP_NOTIFY: {
      auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e);
      // Framed while unmapped, then mapped by the window manager: withdrawn now.
      if (FReclaiming && m->window == FEmbedded && m->event == FEmbedded) FX->Unmap(FEmbedded);
      if (FHeldBack && m->window == FHeldBack) {
        FHeldBack = 0;
        Take(m->window);
      }
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      // Chromium may ask for its window to be mapped while it is still on the root window, and a
      // window manager may act on that request after we took the window: mutter frames it all
      // the same, out of ours, onto the desktop. Withdrawn (unmapped), it is let go by the
      // manager, which puts it back on the root window, from where it is taken in again.
      auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
      if (!FEmbedded || r->window != FEmbedded || r->event != FEmbedded) return;
      if (r->parent == FX->Root() && FReclaiming) {
        FReclaiming = false;
        FX->Embed(FEmbedded, FParent, FWidth, FHeight);
      } else if (r->parent != FParent && r->parent != FX->Root()) {
        FReclaiming = true;
        FX->Unmap(FEmbedded);
      }
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
      if (FEmbedded && d->window == FEmbedded) {
        FEmbedded = 0;
        FSettled.stop();
        FPaints = 0;  // gone with the window
        emit Gone();
      }
      return;
    }
    case XCB_CLIENT_MESSAGE: {
      // Sent to the root window, where a window manager would see it; none manages Chromium's.
      auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(e);
      const auto& atom = FX->Atom();
      if (!FEmbedded || cm->window != FEmbedded || cm->type != atom.netWmState || cm->format != 32) return;
      if (cm->data.data32[1] != atom.netWmStateFullScreen && cm->data.data32[2] != atom.netWmStateFullScreen) return;
      const std::uint32_t action = cm->data.data32[0];  // 0 remove, 1 add, 2 toggle
      SetFullScreen(action == 2 ? !FFullScreen : action == 1);
      return;
    }
    case XCB_BUTTON_PRESS: {
      auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
      if (b->event != FParent) return;
      if (FEmbedded) Focus(b->time);
      xcb_allow_events(FX->Raw(), XCB_ALLOW_REPLAY_POINTER, b->time);
      FX->Flush();
      return;
    }
    default:
      return;
  }
}

void X11Embedder::Consider(std::uint32_t window) {
  // The server is held while the window is checked and moved, so that Chromium cannot map it
  // in between and a window manager never sees it.
  X11Connection::ServerGrab grab(*FX);
  if (!FX->HasClass(window, FClass)) return;
  if (FLetFirstEscape) {
    FLetFirstEscape = false;
    FLetOneEscape = true;
    FHeldBack = window;
  } else if (window != FHeldBack) {
    Take(window);
  }
}

void X11Embedder::Take(std::uint32_t window) {
  Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(FX->Raw(), xcb_get_window_attributes(FX->Raw(), window), nullptr)};
  if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return;
  if (a->map_state != XCB_MAP_STATE_UNMAPPED) {
    // Mapped already: a window manager manages it, and some (mutter) take it back after a
    // reparent. Leave it; the owner starts over with a window that is still unmapped.
    QMetaObject::invokeMethod(this, [this] { emit Escaped(); }, Qt::QueuedConnection);
    return;
  }
  FEmbedded = window;
  FX->Embed(window, FParent, FWidth, FHeight);
  FollowPaints(window);
  QMetaObject::invokeMethod(this, [this, window] { if (FEmbedded == window) emit Embedded(window); }, Qt::QueuedConnection);
}

void X11Embedder::Adopt(std::uint32_t window) {
  if (FEmbedded) return;
  FX->SelectEvents(window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  FEmbedded = window;
  FX->Embed(window, FParent, FWidth, FHeight);
  FollowPaints(window);
  QMetaObject::invokeMethod(this, [this, window] {
    if (FEmbedded != window) return;
    ReportTitle();
    emit Embedded(window);
  }, Qt::QueuedConnection);
}

void X11Embedder::SetFullScreen(bool on) {
  FFullScreen = on;
  // The state a window manager would record on the window, which Chromium reads back.
  const std::uint32_t fullScreen = FX->Atom().netWmStateFullScreen;
  xcb_change_property(FX->Raw(), XCB_PROP_MODE_REPLACE, FEmbedded, FX->Atom().netWmState, XCB_ATOM_ATOM, 32, on ? 1 : 0, &fullScreen);
  FX->Flush();
  emit FullScreenRequested(on);
}

void X11Embedder::ReportTitle() {
  const QString title = QString::fromStdString(FX->Text(FEmbedded, FX->Atom().netWmName, FX->Atom().utf8String));
  if (!title.isEmpty()) emit TitleChanged(title);
}

void X11Embedder::FollowPaints(std::uint32_t window) {
  FX->StopWatchingPaints(std::exchange(FPaints, 0));
  FPaints = FX->WatchPaints(window);
}

void X11Embedder::Resize(int width, int height) {
  FWidth = width;
  FHeight = height;
  if (FEmbedded) FX->Resize(FEmbedded, width, height);
}

void X11Embedder::Focus(std::uint32_t time) {
  if (FEmbedded) FX->Focus(FEmbedded, time);
}

}  // namespace chromium
