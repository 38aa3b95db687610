// The one X11 connection of ours: opening it, its events, and every request it makes.
#include "platform/x11/X11Connection.h"

#include <QGuiApplication>
#include <QPointer>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include "platform/x11/XcbReply.h"

namespace x11 {

std::shared_ptr<X11Connection> X11Connection::Open() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return nullptr;
  }
  return std::shared_ptr<X11Connection>(new X11Connection(conn));
}

X11Connection::X11Connection(xcb_connection_t* conn) : FConn(conn) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
  FRoot = screen->root;
  FRootVisual = screen->root_visual;
  FAtoms = {InternAtom(FConn, "_NET_WM_STATE"), InternAtom(FConn, "_NET_WM_STATE_FULLSCREEN"), InternAtom(FConn, "_NET_WM_NAME"),
            InternAtom(FConn, "UTF8_STRING"), InternAtom(FConn, "WM_WINDOW_ROLE"), InternAtom(FConn, "WM_STATE"),
            InternAtom(FConn, "WM_PROTOCOLS"), InternAtom(FConn, "WM_TAKE_FOCUS")};
  // Reporting a paint needs DAMAGE 1.1 and the regions of XFixes 2.
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(FConn, &xcb_damage_id);
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(FConn, &xcb_xfixes_id);
  if (damage && damage->present && xfixes && xfixes->present) {
    Freed<xcb_xfixes_query_version_reply_t> fv{xcb_xfixes_query_version_reply(FConn, xcb_xfixes_query_version(FConn, 2, 0), nullptr)};
    Freed<xcb_damage_query_version_reply_t> dv{xcb_damage_query_version_reply(FConn, xcb_damage_query_version(FConn, 1, 1), nullptr)};
    if (fv && fv->major_version >= 2 && dv && (dv->major_version > 1 || (dv->major_version == 1 && dv->minor_version >= 1)))
      FDamageEvent = damage->first_event;
  }
  // New top-levels are told apart as they are created.
  SelectEvents(FRoot, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
  FNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(FConn), QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, &X11Connection::Pump);
  Flush();
}

X11Connection::~X11Connection() {
  FNotifier.reset();
  xcb_disconnect(FConn);
}

void X11Connection::Pump() {
  FPumpQueued = false;
  QPointer<X11Connection> alive(this);
  while (xcb_generic_event_t* e = xcb_poll_for_event(FConn)) {
    emit Event(e);
    std::free(e);
    if (!alive) return;
  }
  xcb_flush(FConn);
}

void X11Connection::Flush() {
  xcb_flush(FConn);
  // Writing and waiting for replies may make xcb read what the server sent meanwhile into its
  // queue, where the socket notifier no longer sees it: a click would wait there, frozen by a
  // grab of ours.
  if (std::exchange(FPumpQueued, true)) return;
  QMetaObject::invokeMethod(this, &X11Connection::Pump, Qt::QueuedConnection);
}

bool X11Connection::HasClass(std::uint32_t window, const std::string& windowClass) {
  return ClassListHas(Text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING), windowClass);
}

std::string X11Connection::Text(std::uint32_t window, std::uint32_t property, std::uint32_t type) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, window, property, type, 0, 1024), nullptr)};
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
}

std::uint32_t X11Connection::WatchPaints(std::uint32_t window) {
  if (FDamageEvent < 0) return 0;
  const std::uint32_t handle = xcb_generate_id(FConn);
  xcb_damage_create(FConn, handle, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  Flush();
  return handle;
}

void X11Connection::StopWatchingPaints(std::uint32_t handle) {
  if (!handle) return;
  xcb_damage_destroy(FConn, handle);
  Flush();
}

void X11Connection::PaintsSeen(std::uint32_t handle) {
  if (!handle) return;
  xcb_damage_subtract(FConn, handle, XCB_NONE, XCB_NONE);
  Flush();
}

std::uint32_t X11Connection::PaintOf(const xcb_generic_event_t* e) const {
  if (FDamageEvent < 0 || (e->response_type & 0x7F) != FDamageEvent + XCB_DAMAGE_NOTIFY) return 0;
  return reinterpret_cast<const xcb_damage_notify_event_t*>(e)->damage;
}

std::uint32_t X11Connection::ReportPainted(std::uint32_t window, int width, int height) {
  if (FDamageEvent < 0) return 0;
  const xcb_rectangle_t area{0, 0, static_cast<std::uint16_t>(std::clamp(width, 1, 65535)), static_cast<std::uint16_t>(std::clamp(height, 1, 65535))};
  const xcb_xfixes_region_t region = xcb_generate_id(FConn);
  xcb_xfixes_create_region(FConn, region, 1, &area);
  const xcb_void_cookie_t report = xcb_damage_add(FConn, window, region);
  // A request after it, so that a paint of another client's handled after the report carries
  // a later number.
  xcb_xfixes_destroy_region(FConn, region);
  Flush();
  return report.sequence;
}

std::vector<std::uint32_t> X11Connection::Values(std::uint32_t window, std::uint32_t property, std::uint32_t type, std::uint32_t length) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, window, property, type, 0, length), nullptr)};
  if (!r || r->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(r.p) / 4);
}

void X11Connection::SetValues(std::uint32_t window, std::uint32_t property, std::uint32_t type, const std::vector<std::uint32_t>& values) {
  xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, window, property, type, 32, static_cast<std::uint32_t>(values.size()), values.data());
  Flush();
}

void X11Connection::AppendValues(std::uint32_t window, std::uint32_t property, std::uint32_t type, const std::vector<std::uint32_t>& values) {
  xcb_change_property(FConn, XCB_PROP_MODE_APPEND, window, property, type, 32, static_cast<std::uint32_t>(values.size()), values.data());
  Flush();
}

std::optional<X11Connection::WindowState> X11Connection::StateOf(std::uint32_t window) {
  // Both asked before either answer is waited for.
  const xcb_get_window_attributes_cookie_t attributes = xcb_get_window_attributes(FConn, window);
  const xcb_query_tree_cookie_t tree = xcb_query_tree(FConn, window);
  Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(FConn, attributes, nullptr)};
  Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(FConn, tree, nullptr)};
  if (!a || !t) return std::nullopt;
  return WindowState{a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT, a->map_state != XCB_MAP_STATE_UNMAPPED, t->parent};
}

QSize X11Connection::SizeOf(std::uint32_t window) {
  Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(FConn, xcb_get_geometry(FConn, window), nullptr)};
  return g ? QSize(g->width, g->height) : QSize(0, 0);
}

std::uint32_t X11Connection::CreateHiddenWindow() {
  const std::uint32_t window = xcb_generate_id(FConn);
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(FConn, XCB_COPY_FROM_PARENT, window, FRoot, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, FRootVisual, XCB_CW_OVERRIDE_REDIRECT,
                    &overrideRedirect);
  Flush();
  return window;
}

void X11Connection::Destroy(std::uint32_t window) {
  xcb_destroy_window(FConn, window);
  Flush();
}

void X11Connection::Reparent(std::uint32_t window, std::uint32_t parent) {
  xcb_reparent_window(FConn, window, parent, 0, 0);
  Flush();
}

void X11Connection::Map(std::uint32_t window) {
  xcb_map_window(FConn, window);
  Flush();
}

void X11Connection::ReplayClick(std::uint32_t time) {
  xcb_allow_events(FConn, XCB_ALLOW_REPLAY_POINTER, time);
  Flush();
}

void X11Connection::Sync() {
  Flush();  // and the events read while the answer is awaited are handed on
  std::free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
}

void X11Connection::SyncApplication() {
  auto* qt = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!qt) return;
  xcb_connection_t* c = qt->connection();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11Connection::GrabServer() { xcb_grab_server(FConn); }

void X11Connection::UngrabServer() {
  xcb_ungrab_server(FConn);
  Flush();
}

void X11Connection::SelectEvents(std::uint32_t window, std::uint32_t mask) { xcb_change_window_attributes(FConn, window, XCB_CW_EVENT_MASK, &mask); }

void X11Connection::Embed(std::uint32_t window, std::uint32_t parent, int width, int height) {
  xcb_reparent_window(FConn, window, parent, 0, 0);
  const std::uint32_t geometry[] = {0, 0, static_cast<std::uint32_t>(std::max(width, 1)), static_cast<std::uint32_t>(std::max(height, 1)), 0};
  xcb_configure_window(FConn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH, geometry);
  xcb_map_window(FConn, window);
  Flush();
}

void X11Connection::SetFullScreen(std::uint32_t window, bool on) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window;
  m.type = FAtoms.netWmState;
  m.data.data32[0] = on ? 1 : 0;  // add, remove
  m.data.data32[1] = FAtoms.netWmStateFullScreen;
  m.data.data32[3] = 1;  // from an application
  xcb_send_event(FConn, 0, FRoot, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
  Flush();
}

void X11Connection::Unmap(std::uint32_t window) {
  xcb_unmap_window(FConn, window);
  Flush();
}

void X11Connection::Resize(std::uint32_t window, int width, int height) {
  const std::uint32_t geometry[] = {0, 0, static_cast<std::uint32_t>(std::max(width, 1)), static_cast<std::uint32_t>(std::max(height, 1))};
  xcb_configure_window(FConn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, geometry);
  Flush();
}

void X11Connection::Focus(std::uint32_t window, std::uint32_t time) {
  xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_PARENT, window, time ? time : XCB_CURRENT_TIME);
  Flush();
}

}  // namespace x11

namespace x11 {

void X11Connection::GrabClicks(std::uint32_t window) {
  if (FClickGrabs[window]++ > 0) return;
  xcb_grab_button(FConn, 0, window, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                  XCB_BUTTON_INDEX_ANY, XCB_MOD_MASK_ANY);
  Flush();
}

void X11Connection::UngrabClicks(std::uint32_t window) {
  const auto it = FClickGrabs.find(window);
  if (it == FClickGrabs.end() || --it->second > 0) return;
  FClickGrabs.erase(it);
  xcb_ungrab_button(FConn, XCB_BUTTON_INDEX_ANY, window, XCB_MOD_MASK_ANY);
  Flush();
}

}  // namespace x11

namespace x11 {

namespace {

// Caps Lock and Num Lock (by convention the second modifier) in each of the ways they may stand.
constexpr std::uint16_t kLocks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

}  // namespace

std::vector<std::vector<std::uint8_t>> X11Connection::GrabKeys(std::uint32_t window, const std::vector<TKeyPress>& keys) {
  const xcb_setup_t* setup = xcb_get_setup(FConn);
  const std::uint8_t first = setup->min_keycode, last = setup->max_keycode;
  Freed<xcb_get_keyboard_mapping_reply_t> map{
      xcb_get_keyboard_mapping_reply(FConn, xcb_get_keyboard_mapping(FConn, first, static_cast<std::uint8_t>(last - first + 1)), nullptr)};
  std::vector<std::vector<std::uint8_t>> codes(keys.size());
  if (!map) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
  const int perCode = map->keysyms_per_keycode;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (int code = first; code <= last; ++code) {
      // The key's symbols without and with Shift.
      const xcb_keysym_t* own = syms + (code - first) * perCode;
      if (!(own[0] == keys[k].keysym || (perCode > 1 && own[1] == keys[k].keysym))) continue;
      codes[k].push_back(static_cast<std::uint8_t>(code));
      for (const std::uint16_t locks : kLocks)
        xcb_grab_key(FConn, 0, window, static_cast<std::uint16_t>(keys[k].modifiers | locks), static_cast<xcb_keycode_t>(code),
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
  }
  Flush();
  return codes;
}

void X11Connection::UngrabKey(std::uint32_t window, std::uint8_t keycode, std::uint16_t modifiers) {
  for (const std::uint16_t locks : kLocks) xcb_ungrab_key(FConn, keycode, window, static_cast<std::uint16_t>(modifiers | locks));
  Flush();
}

}  // namespace x11
