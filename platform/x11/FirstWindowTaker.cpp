#include "platform/x11/FirstWindowTaker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/x11/XcbReply.h"

namespace x11 {

FirstWindowTaker::FirstWindowTaker(std::string windowClass, std::uint32_t parent) : FClass(std::move(windowClass)), FParent(parent) {
  FConn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(FConn)) return;
  FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
  // Selected, and known to be, before the client is started: no window of it comes before.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (xcb_generic_error_t* error = xcb_request_check(FConn, xcb_change_window_attributes_checked(FConn, FRoot, XCB_CW_EVENT_MASK, &mask))) {
    std::free(error);
    return;
  }
  FWake = ::eventfd(0, EFD_CLOEXEC);
  if (FWake < 0) return;
  FThread = std::thread([this] { Run(); });
}

FirstWindowTaker::~FirstWindowTaker() {
  Stop();
  if (FWake >= 0) ::close(FWake);
  xcb_disconnect(FConn);
}

std::uint32_t FirstWindowTaker::Stop() {
  if (FThread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(FWake, &one, sizeof one);
    FThread.join();
  }
  return FTaken.load();
}

void FirstWindowTaker::Run() {
  pollfd fds[] = {{xcb_get_file_descriptor(FConn), POLLIN, 0}, {FWake, POLLIN, 0}};
  while (!xcb_connection_has_error(FConn)) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
      Handle(e);
      std::free(e);
    }
    xcb_flush(FConn);
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

void FirstWindowTaker::Handle(const xcb_generic_event_t* e) {
  if (FTaken.load()) return;
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY: {
      const auto& c = *reinterpret_cast<const xcb_create_notify_event_t*>(e);
      if (c.parent != FRoot || c.override_redirect) return;
      // Its class may be set after it is created, and always before it is mapped.
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(FConn, c.window, XCB_CW_EVENT_MASK, &mask);
      return Consider(c.window);
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& p = *reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p.atom == XCB_ATOM_WM_CLASS) Consider(p.window);
      return;
    }
    default:
      return;
  }
}

void FirstWindowTaker::Consider(xcb_window_t window) {
  // The server is held while the window is checked and moved, so that its client cannot map it
  // in between and a window manager never sees it.
  xcb_grab_server(FConn);
  if (HasClass(window)) {
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, window), nullptr)};
    // One mapped already is a window manager's: left to the embedder, which starts over.
    if (a && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && a->map_state == XCB_MAP_STATE_UNMAPPED) {
      xcb_reparent_window(FConn, window, FParent, 0, 0);
      FTaken.store(window);
    }
  }
  xcb_ungrab_server(FConn);
  xcb_flush(FConn);
}

bool FirstWindowTaker::HasClass(xcb_window_t window) {
  Freed<xcb_get_property_reply_t> r{
      xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024), nullptr)};
  return r && ClassListHas({static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(xcb_get_property_value_length(r.p))}, FClass);
}

}  // namespace x11
