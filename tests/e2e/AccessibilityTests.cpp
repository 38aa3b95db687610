// The program as a screen reader sees it on the accessibility bus: while the page is shown, the
// program has one window that becomes active, Chromium's, which holds the page. Our content
// window around it is empty to the bus; were it reported active too, after Chromium's in an order
// of chance, the screen reader would stay on it and not hear the page. Run by with-a11y-bus.sh on
// a display with a window manager.
#include <QGuiApplication>
#include <QProcess>

#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/x11/X11Connection.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace testsupport;
using e2e::Command;
using e2e::Hex;
using e2e::WindowNamed;

namespace {

// One event the listener heard: its kind, the sending application, the object's role and name.
struct BusEvent {
  QString kind, application, role, name;
  bool FromPage() const { return application == "Chromium"; }
  std::string Text() const { return QStringList{kind, application, role, name}.join('|').toStdString(); }
};

// The listener on the accessibility bus, its events kept in order.
class Listener {
 public:
  bool Start() {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      while (process.canReadLine()) {
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        if (line == "ready") {
          ready = true;
          continue;
        }
        const QStringList f = line.split('|');
        if (f.size() >= 4) events.push_back({f[0], f[1], f[2], f.mid(3).join('|')});
      }
    });
    process.start("/usr/bin/python3", {QStringLiteral(QUORVANE_A11Y_LISTENER)});
    return process.waitForStarted(10000) && WaitUntil([&] { return ready; });
  }
  ~Listener() {
    process.kill();
    process.waitForFinished(5000);
  }
  // Whether an event since from that matches comes within the limit.
  bool WaitFor(std::size_t from, const std::function<bool(const BusEvent&)>& match, std::chrono::milliseconds limit = kWaitLimit) {
    return WaitUntil([&] {
      for (std::size_t i = from; i < events.size(); ++i)
        if (match(events[i])) return true;
      return false;
    }, limit);
  }
  std::string Since(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < events.size(); ++i) out += "  " + events[i].Text() + "\n";
    return out;
  }

  QProcess process;
  bool ready = false;
  std::vector<BusEvent> events;
};

// A small window of the test's own to switch to: another client, with nothing on the bus.
class OtherWindow {
 public:
  explicit OtherWindow(const char* title) : x(x11::X11Connection::Open()) {
    xcb_connection_t* c = x->Raw();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    id = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 20, 20, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, std::strlen(title), title);
    xcb_map_window(c, id);
    xcb_flush(c);
  }
  std::shared_ptr<x11::X11Connection> x;  // the window goes with it
  xcb_window_t id;
};

class Accessibility : public e2e::ProgramTest {};

TEST_F(Accessibility, EveryActivationOfTheWindowLandsOnThePage) {
  Listener bus;
  ASSERT_TRUE(bus.Start()) << "the listener did not register on the accessibility bus";
  TempDir site;
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(QUORVANE_SAMPLE_SITE, site.File("belmarrow.zip"), error)) << error.message();
  Start(site.Path());
  // The sample's start page, by its title: the placeholder that Chromium shows before it (titled
  // with our caption) takes the focus first, and under load the switches began while the start
  // page was still loading, its links not there yet for Tab.
  const auto pageFocused = [](const BusEvent& e) {
    return e.kind == "focus" && e.FromPage() && e.role == "document web" && e.name == "Belmarrow";
  };
  ASSERT_TRUE(bus.WaitFor(0, pageFocused, 60s)) << "the page never had the focus:\n" << bus.Since(0);
  const qulonglong ours = WindowNamed("Edge Server Belmarrow");
  ASSERT_NE(ours, 0u);
  OtherWindow other("Another window");
  ASSERT_TRUE(WaitUntil([&] { return WindowNamed("Another window") != 0; }));
  // A window manager may give the new window the focus as it maps it (openbox does): the page's
  // leaving is then told before the first switch, which finds the other window active already
  // and changes nothing. The switches start from ours.
  const auto active = [] { return Command("xprop", {"-root", "_NET_ACTIVE_WINDOW"}); };
  Command("wmctrl", {"-i", "-a", Hex(ours)});
  ASSERT_TRUE(WaitUntil([&] { return active().contains(Hex(ours)); })) << active().toStdString();

  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("switch " + std::to_string(round));
    const std::size_t away = bus.events.size();
    Command("wmctrl", {"-i", "-a", Hex(other.id)});
    ASSERT_TRUE(bus.WaitFor(away, [](const BusEvent& e) { return e.kind == "window:deactivate" && e.FromPage(); }))
        << "the page's window was not left:\n" << bus.Since(away);
    const std::size_t back = bus.events.size();
    Command("wmctrl", {"-i", "-a", Hex(ours)});
    ASSERT_TRUE(bus.WaitFor(back, [](const BusEvent& e) { return e.kind == "window:activate" && e.FromPage(); }))
        << "the page's window was not activated:\n" << bus.Since(back);
    // The page takes the focus back (the document, or what had it in the page), as the screen
    // reader announces; then Tab moves it to a link. By then any activation of ours that the
    // switch caused has long been reported too.
    ASSERT_TRUE(bus.WaitFor(back, [](const BusEvent& e) { return e.kind == "focus" && e.FromPage(); }))
        << "the page did not take the focus back:\n" << bus.Since(back);
    const std::size_t tab = bus.events.size();
    Command("xdotool", {"key", "Tab"});
    ASSERT_TRUE(bus.WaitFor(tab, [](const BusEvent& e) { return e.kind == "focus" && e.FromPage() && e.role == "link"; }))
        << "Tab reached no link of the page:\n" << bus.Since(back);
    for (std::size_t i = back; i < bus.events.size(); ++i) {
      const BusEvent& e = bus.events[i];
      EXPECT_FALSE(e.kind == "window:activate" && !e.FromPage()) << "a window beside the page was activated:\n" << bus.Since(back);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // the connection of the test's own window goes by Qt's platform
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
