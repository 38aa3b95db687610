// The real executable under Xvfb with a window manager, as a user starts it: in a directory
// with the archive, and in one without.
#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "tests/e2e/ProgramFixture.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;
using e2e::Command;
using e2e::Hex;
using e2e::WindowList;
using e2e::WindowNamed;
using e2e::WindowsNamed;

namespace {

qulonglong WaitForWindow(const QString& title, std::chrono::milliseconds limit = 60s) {
  qulonglong id = 0;
  WaitUntil([&] { return (id = WindowNamed(title)) != 0; }, limit);
  return id;
}

using Program = e2e::ProgramTest;


}  // namespace

TEST_F(Program, ShowsTheArchivedSiteMaximizedAndEndsWhenClosed) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  QProcess* program = Start(site.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u) << WindowList().toStdString();
  EXPECT_TRUE(WaitUntil([&] {
    const QString state = Command("xprop", {"-id", Hex(window), "_NET_WM_STATE"});
    return state.contains("_NET_WM_STATE_MAXIMIZED_VERT") && state.contains("_NET_WM_STATE_MAXIMIZED_HORZ");
  }, 10s)) << Command("xprop", {"-id", Hex(window), "_NET_WM_STATE"}).toStdString();

  // The embedded browser window, inside ours, takes the page's title once the page is shown.
  EXPECT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains("\"Belmarrow fixture\""); }, 30s))
      << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();
  // And it fills the window with the style sheet's green, once painted.
  const QString info = Command("xwininfo", {"-id", Hex(window)});
  const auto number = [&](const char* key) {
    const auto m = QRegularExpression(QString(key) + ":\\s+(-?\\d+)").match(info);
    return m.captured(1).toInt();
  };
  const int x = number("Absolute upper-left X") + number("Width") * 3 / 4, y = number("Absolute upper-left Y") + number("Height") * 3 / 4;
  QString pixel;
  EXPECT_TRUE(WaitUntil([&] {
    pixel = Command("import", {"-window", "root", "-crop", QString("1x1+%1+%2").arg(x).arg(y), "-depth", "8", "txt:-"});
    return pixel.contains("(0,128,0)");
  }, 20s)) << "on the screen: " << pixel.toStdString() << "in our window's own contents: "
           << Command("import", {"-window", Hex(window), "-crop", "1x1+100+100", "-depth", "8", "txt:-"}).toStdString()
           << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();

  Command("wmctrl", {"-c", "Edge Server Belmarrow"});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code)) << "the program did not end when its window was closed";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(WaitUntil([&] { return Command("pgrep", {"-f", QString::fromStdString(home.Path())}).trimmed().isEmpty(); }, 10s))
      << "a Chromium process outlived the program";
}

TEST_F(Program, ShowsTheSampleSiteItComesWith) {
  // The build's packed sample, or the one QUORVANE_SAMPLE_SITE names (an installed copy's).
  const QString named = qEnvironmentVariable("QUORVANE_SAMPLE_SITE");
  const std::string sample = named.isEmpty() ? std::string(QUORVANE_SAMPLE_SITE) : named.toStdString();
  TempDir site;
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(sample, site.File("belmarrow.zip"), error)) << sample << ": " << error.message();
  QProcess* program = Start(site.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u) << WindowList().toStdString();
  EXPECT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains("\"Belmarrow\""); }, 30s))
      << "the window does not show the sample's start page\n" << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();
  Command("wmctrl", {"-c", "Edge Server Belmarrow"});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code)) << "the program did not end when its window was closed";
  EXPECT_EQ(code, 0);
}

TEST_F(Program, ServesTheNonAsciiNamesOfASitePackedAsTheReadmeSays) {
  // "cd my-site && zip -r ../belmarrow.zip .": Info-ZIP's zip stores these names as UTF-8
  // without the UTF-8 flag. The page fetches each and shows what came back in its title.
  TempDir site;
  const std::string files = site.File("my-site");
  const std::pair<const char*, const char*> entries[] = {
      {"index.html",
       "<title>waiting</title><script>Promise.all(['%C3%BCber/%C3%BC%20page.html', 'caf%C3%A9.css',"
       " '%E6%97%A5%E6%9C%AC/%E7%B4%A2%E5%BC%95.txt'].map(u => fetch(u).then(r => r.ok ? r.text() : 'missing')))"
       ".then(t => document.title = 'packed ' + t.join('+'))</script>"},
      {"\xC3\xBC" "ber/\xC3\xBC page.html", "a"},
      {"caf\xC3\xA9.css", "b"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xE7\xB4\xA2\xE5\xBC\x95.txt", "c"},
  };
  for (const auto& [name, content] : entries) {
    const auto path = std::filesystem::path(files) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  const std::string command = "cd '" + files + "' && LC_ALL=C.UTF-8 zip -q -r ../belmarrow.zip .";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  QProcess* program = Start(site.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u) << WindowList().toStdString();
  EXPECT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains("\"packed a+b+c\""); }, 30s))
      << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();
  Command("wmctrl", {"-c", "Edge Server Belmarrow"});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code));
  EXPECT_EQ(code, 0);
}

TEST_F(Program, TwoCopiesShowTheSameArchive) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  Start(site.Path());
  ASSERT_TRUE(WaitUntil([&] { return WindowList().contains("Edge Server Belmarrow"); }, 60s));
  Start(site.Path());  // the same profile as the first
  // Both windows show the page: two embedded browser windows with its title.
  EXPECT_TRUE(WaitUntil([&] {
    int shown = 0;
    for (const QString& line : WindowList().split('\n'))
      if (line.endsWith("Edge Server Belmarrow")) shown += Command("xwininfo", {"-tree", "-id", line.split(' ').first()}).contains("\"Belmarrow fixture\"");
    return shown == 2;
  }, 60s)) << WindowList().toStdString();
}

TEST_F(Program, WithoutAnArchiveShowsTheErrorBoxThenTheEmptyWindow) {
  // No file under the archive's name; a named pipe there, which nothing ever writes to; and a
  // large archive whose directory is found broken only near its end, while Chromium, started
  // beside the opening, is on its way: the error box comes all the same, and no browser
  // engine is left behind it or in the window.
  const auto brokenLate = [](const std::string& path) {
    ZipBuilder zip;
    for (int i = 0; i < 300000; ++i) zip.Add("page" + std::to_string(i) + ".html", "", 0);
    ZipLayout layout;
    Bytes b = zip.Build(&layout);
    b[layout.centralHeaders.back()] = 'X';
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  struct Case { const char* what; std::function<void(const std::string&)> make; } cases[] = {
      {"no archive", [](const std::string&) {}},
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a directory broken near its end", brokenLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    c.make(place.File("belmarrow.zip"));
    QProcess* program = Start(place.Path());
    const qulonglong box = WaitForWindow("Quorvane", 30s);
    ASSERT_NE(box, 0u) << WindowList().toStdString();
    EXPECT_EQ(WindowNamed("Edge Server Belmarrow"), 0u);  // the error comes first
    EXPECT_EQ(Command("pgrep", {"-P", QString::number(program->processId())}).trimmed().toStdString(), "");
    Command("wmctrl", {"-c", "Quorvane"});
    const qulonglong window = WaitForWindow("Edge Server Belmarrow", 30s);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(WaitUntil([&] { return Command("xprop", {"-id", Hex(window), "_NET_WM_STATE"}).contains("MAXIMIZED_HORZ"); }, 10s));
    EXPECT_EQ(Command("pgrep", {"-P", QString::number(program->processId())}).trimmed().toStdString(), "");
    Command("wmctrl", {"-c", "Edge Server Belmarrow"});
    int code = -1;
    ASSERT_TRUE(Ended(*program, code));
    EXPECT_EQ(code, 0);
  }
}

TEST_F(Program, DamagedPicturesNeitherHoldUpThePageNorDoubleTheirBoxes) {
  // Six pictures the server cannot read: three whose check sum is wrong, three in a method it
  // does not know. The page's title says when it has finished loading.
  std::string html = "<!doctype html><title>loading</title><body onload=\"document.title='loaded'\">";
  testsupport::ZipBuilder zip;
  const QByteArray png = e2e::Png(8, 8, 0xFF0000);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "bad" + std::to_string(i) + ".png";
    html += "<img src=\"" + name + "\">";
    testsupport::ZipEntrySpec e{name, testsupport::Bytes(png.begin(), png.end())};
    if (i % 2) e.crc = 0x12345678;
    else e.method = 12;
    zip.Add(std::move(e));
  }
  zip.Add("index.html", html + "</body>");
  TempDir site;
  zip.WriteTo(site.File("belmarrow.zip"));
  QProcess* program = Start(site.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u);
  ASSERT_NE(WaitForWindow("Quorvane", 60s), 0u) << "no error box";
  EXPECT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains("\"loaded\""); }, 30s))
      << "the page did not finish loading while the box stood";
  EXPECT_FALSE(WindowsNamed("Quorvane").empty());

  // Dismissed as fast as a person presses Enter: one box at a time, none twice.
  std::set<qulonglong> boxes;
  std::size_t together = 0;
  const auto standing = [&] {
    const auto now = WindowsNamed("Quorvane");
    together = std::max(together, now.size());
    return now;
  };
  QElapsedTimer total;
  total.start();
  // The boxes are over once none has come for 3 s: this wait runs out when the test passes.
  std::vector<qulonglong> shown;
  while (total.elapsed() < 60000 && WaitUntil([&] { return !(shown = standing()).empty(); }, 3s)) {
    boxes.insert(shown.begin(), shown.end());
    const qulonglong box = shown.front();
    Command("xdotool", {"windowactivate", "--sync", QString::number(box), "key", "Return"});
    WaitUntil([&] { const auto now = standing(); return std::find(now.begin(), now.end(), box) == now.end(); }, 5s);
  }
  EXPECT_EQ(together, 1u);
  EXPECT_GE(boxes.size(), 1u);
  EXPECT_LE(boxes.size(), 6u);
  ASSERT_EQ(program->state(), QProcess::Running) << "the program did not survive the boxes";
  Command("wmctrl", {"-c", "Edge Server Belmarrow"});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code));
  EXPECT_EQ(code, 0);
}

TEST_F(Program, AnErrorBoxStaysAboveItsWindowWhenThePageIsClickedAndTheWindowClosed) {
  // A damaged picture puts up a box; the user then clicks into the page, which the window
  // manager answers by raising the window, and asks the window to close: the box must still be
  // in front, since the close waits for it.
  testsupport::ZipBuilder zip;
  const QByteArray png = e2e::Png(8, 8, 0xFF0000);
  zip.Add({.name = "bad.png", .data = testsupport::Bytes(png.begin(), png.end()), .crc = 0x12345678});
  zip.Add("index.html", "<!doctype html><title>page</title><img src=bad.png>");
  TempDir site;
  zip.WriteTo(site.File("belmarrow.zip"));
  QProcess* program = Start(site.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u);
  const qulonglong box = WaitForWindow("Quorvane", 60s);
  ASSERT_NE(box, 0u) << "no error box";
  // Bottom to top, as the window manager stacks its clients.
  const auto boxOnTop = [&] {
    const QString stacking = Command("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
    const auto at = [&](qulonglong id) { return stacking.indexOf(QRegularExpression("0x0*" + QString::number(id, 16) + "\\b")); };
    return at(box) > at(window) && at(window) >= 0;
  };
  ASSERT_TRUE(WaitUntil(boxOnTop, 10s)) << Command("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).toStdString();
  const QString geometry = Command("xdotool", {"getwindowgeometry", "--shell", QString::number(window)});
  const auto value = [&](const char* key) { return QRegularExpression(QString("%1=(\\d+)").arg(key)).match(geometry).captured(1).toInt(); };
  Command("xdotool", {"mousemove", QString::number(value("X") + value("WIDTH") / 2), QString::number(value("Y") + value("HEIGHT") / 2), "click", "1"});
  Command("wmctrl", {"-c", "Edge Server Belmarrow"});
  // The click and the close have had their turn once the manager's stacking stays still.
  WaitUntil([] { return false; }, 1s);
  EXPECT_TRUE(boxOnTop()) << "the box went behind its window: " << Command("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).toStdString();
  ASSERT_EQ(program->state(), QProcess::Running) << "the close did not wait for the box";
  Command("xdotool", {"windowactivate", "--sync", QString::number(box), "key", "Return"});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code));
  EXPECT_EQ(code, 0);
}

TEST_F(Program, AnArchiveReplacedWhileAPageReadsItNeitherFloodsBoxesNorKeepsTheWindowOpen) {
  // The page reads 200 small entries over and over. Then another archive with the same names is
  // copied over this one, as a user might rebuild it in place: every entry fails from then on.
  const auto site = [](char fill) {
    testsupport::ZipBuilder zip;
    zip.Add("index.html",
            "<title>waiting</title><script>let ok = 0; (async () => { for (let i = 0; ; i = (i + 1) % 200) {"
            "  try { const r = await fetch('e' + i + '.txt', {cache: 'no-store'}); if (r.ok) { await r.text(); ++ok; } } catch (e) {}"
            "  if (ok == 200) document.title = 'all read';"
            "  await new Promise(go => setTimeout(go, 2)); } })();</script>");
    for (int i = 0; i < 200; ++i)
      zip.Add("e" + std::to_string(i) + ".txt", std::string(1000 + 37 * i + (fill == 'b' ? 500 : 0), fill), i % 2 ? 8 : 0);
    return zip;
  };
  TempDir place;
  site('a').WriteTo(place.File("belmarrow.zip"));
  site('b').WriteTo(place.File("rebuilt.zip"));
  QProcess* program = Start(place.Path());
  const qulonglong window = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains("\"all read\""); }, 30s))
      << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();
  ASSERT_EQ(WindowNamed("Quorvane"), 0u);
  ASSERT_EQ(Command("cp", {place.File("rebuilt.zip").c_str(), place.File("belmarrow.zip").c_str()}), "");

  std::set<qulonglong> boxes;
  const auto standing = [&] {
    const auto now = WindowsNamed("Quorvane");
    boxes.insert(now.begin(), now.end());
    return now.empty() ? 0 : now.front();
  };
  const auto dismiss = [&](qulonglong box) {
    Command("xdotool", {"windowactivate", "--sync", QString::number(box), "key", "Return"});
    return WaitUntil([&] {
      const auto now = WindowsNamed("Quorvane");
      return std::find(now.begin(), now.end(), box) == now.end();
    }, 10s);
  };
  qulonglong box = 0;
  ASSERT_TRUE(WaitUntil([&] { return (box = standing()) != 0; }, 30s)) << "no error box for the replaced archive";
  RunFor(1s);  // failures of other entries come meanwhile and wait behind it
  ASSERT_TRUE(dismiss(box)) << "the box did not go";

  // The window's close request, the first one: where a box has come up again (the failures that
  // waited, counted in one), it is in front, and the window closes once it is dismissed.
  RunFor(500ms);
  box = standing();
  Command("wmctrl", {"-i", "-c", Hex(window)});
  if (box) {
    RunFor(500ms);
    EXPECT_NE(WindowNamed("Edge Server Belmarrow"), 0u) << "closed before the box in front was dismissed";
    ASSERT_TRUE(dismiss(box)) << "the box did not go";
  }
  int code = -1;
  ASSERT_TRUE(Ended(*program, code, 30s)) << "the program did not end at its window's close request\n" << WindowList().toStdString();
  EXPECT_EQ(code, 0);
  EXPECT_LE(boxes.size(), 3u) << "a box for each failing entry";
}

TEST_F(Program, AServiceWorkerRegisteredInOneRunControlsThePageInTheNext) {
  // The profile keeps the worker; the next start's page is controlled by it as it loads, and
  // what the worker passes on is served from the archive.
  testsupport::ZipBuilder zip;
  zip.Add("index.html",
          "<title>waiting</title><script>"
          "if (navigator.serviceWorker.controller) fetch('data.txt').then(r => r.text()).then(t => document.title = 'controlled ' + t);"
          "else navigator.serviceWorker.register('worker.js').then(() => navigator.serviceWorker.ready).then(() => document.title = 'registered');"
          "</script>");
  zip.Add("worker.js",
          "self.addEventListener('install', () => self.skipWaiting());"
          "self.addEventListener('activate', e => e.waitUntil(clients.claim()));"
          "self.addEventListener('fetch', e => e.respondWith(fetch(e.request)));");
  zip.Add("data.txt", "from the archive");
  TempDir site;
  zip.WriteTo(site.File("belmarrow.zip"));
  for (const char* title : {"registered", "controlled from the archive"}) {
    SCOPED_TRACE(title);
    QProcess* program = Start(site.Path());
    const qulonglong window = WaitForWindow("Edge Server Belmarrow");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(window)}).contains(QString("\"%1\"").arg(title)); }, 30s))
        << Command("xwininfo", {"-tree", "-id", Hex(window)}).toStdString();
    Command("wmctrl", {"-c", "Edge Server Belmarrow"});
    int code = -1;
    ASSERT_TRUE(Ended(*program, code));
    EXPECT_EQ(code, 0);
  }
}

namespace {

// The client windows from bottom to top, as the window manager stacks them.
std::vector<qulonglong> Stacking() {
  std::vector<qulonglong> out;
  const QString line = Command("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
  for (const auto& m : QRegularExpression("0x[0-9a-fA-F]+").globalMatch(line)) out.push_back(m.captured(0).toULongLong(nullptr, 16));
  return out;
}

qulonglong ActiveWindow() {
  const auto m = QRegularExpression("0x[0-9a-fA-F]+").match(Command("xprop", {"-root", "_NET_ACTIVE_WINDOW"}));
  return m.hasMatch() ? m.captured(0).toULongLong(nullptr, 16) : 0;
}

// Asks the window manager to bring window to the front with the focus, as a pager does, stamped
// with the server's time now. The window manager counts an activation as the user's latest
// action: one without a time (wmctrl's) as of the moment it handles it, which under load comes
// after the click sent next, and the window that click opens then counts as one that came up
// unbidden: mutter keeps it behind ours, without the focus.
void Activate(qulonglong window) {
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(c.get()), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  // The server's time now: that of a change to a window of our own.
  const xcb_window_t clock = xcb_generate_id(c.get());
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c.get(), 0, clock, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_change_property(c.get(), XCB_PROP_MODE_APPEND, clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c.get());
  xcb_timestamp_t now = XCB_CURRENT_TIME;
  while (now == XCB_CURRENT_TIME) {
    const std::unique_ptr<xcb_generic_event_t, void (*)(void*)> e(xcb_wait_for_event(c.get()), std::free);
    ASSERT_TRUE(e) << "the X connection broke";
    if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) now = reinterpret_cast<const xcb_property_notify_event_t*>(e.get())->time;
  }
  const char name[] = "_NET_ACTIVE_WINDOW";
  const std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
      xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, sizeof name - 1, name), nullptr), std::free);
  ASSERT_TRUE(atom);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = static_cast<xcb_window_t>(window);
  m.type = atom->atom;
  m.data.data32[0] = 2;  // from a pager, which acts for the user
  m.data.data32[1] = now;
  xcb_send_event(c.get(), 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
  xcb_destroy_window(c.get(), clock);
  // Sent before we go: the answer to a request comes after everything asked before it.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

// Whether the keyboard focus is on window or on a window inside it (an embedded browser's).
bool FocusIn(qulonglong window) {
  bool ok = false;
  const qulonglong focused = Command("xdotool", {"getwindowfocus"}).trimmed().toULongLong(&ok);
  if (!ok || focused == 0) return false;
  return focused == window || Command("xwininfo", {"-tree", "-id", Hex(window)}).contains(Hex(focused) + " ");
}

// Brings window to the front with the keyboard focus in it, as a user does before typing.
bool FocusOn(qulonglong window) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Activate(window);
    if (WaitUntil([&] { return ActiveWindow() == window && FocusIn(window); }, 5s)) return true;
  }
  return false;
}

// Keys typed into whatever has the focus, as the keyboard sends them (not sent to a window: that
// would pass by what the server does with a key first).
void Type(const char* keys) { Command("xdotool", {"key", keys}); }

}  // namespace

TEST_F(Program, NewWindowsComeUpInFrontAndCloseAsWindowsDo) {
  // The whole page is a button: its first click opens a pop-up with a size, the next a link's
  // target=_blank window.
  testsupport::ZipBuilder zip;
  zip.Add("index.html",
          "<title>Opener</title><body style='margin:0'><button id=b style='width:100vw;height:100vh' onclick=\""
          "window.clicks = (window.clicks || 0) + 1; document.title = 'Opener, clicked ' + window.clicks;"
          "if (!window.sized || window.sized.closed) { window.sized = window.open('sized.html', 'sized', 'width=420,height=300'); return; }"
          "const a = document.createElement('a'); a.href = 'blank.html'; a.target = '_blank'; document.body.append(a); a.click();"
          "\">open</button>");
  zip.Add("sized.html", "<title>Sized pop-up</title><p>sized</p>");
  zip.Add("blank.html", "<title>Blank window</title><p>blank</p>");
  TempDir site;
  zip.WriteTo(site.File("belmarrow.zip"));
  QProcess* program = Start(site.Path());
  const qulonglong main = WaitForWindow("Edge Server Belmarrow");
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(main)}).contains("\"Opener\""); }, 30s));

  // Opens a window by a click into ours, brought to the front first as a user would. The first
  // click into a page that has just loaded now and then goes astray: the page counts the clicks
  // that reach it in its title, and only a click it did not count is tried again (one more that
  // it counts opens a second window).
  int clicks = 0;
  const auto openByClick = [&](const QString& title) -> qulonglong {
    for (int attempt = 0; attempt < 4; ++attempt) {
      Activate(main);
      WaitUntil([&] { return ActiveWindow() == main && !Stacking().empty() && Stacking().back() == main; }, 5s);
      Command("xdotool", {"mousemove", "--window", QString::number(main), "300", "300", "click", "1"});
      const QString counted = QString("\"Opener, clicked %1\"").arg(clicks + 1);
      if (!WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(main)}).contains(counted); }, 10s)) continue;
      ++clicks;
      qulonglong opened = 0;
      WaitUntil([&] { return (opened = WindowNamed(title)) != 0; });
      return opened;
    }
    return 0;
  };
  const auto describe = [&] {
    std::string s = WindowList().toStdString() + "stacking, bottom first:";
    for (qulonglong w : Stacking()) s += " " + Hex(w).toStdString();
    return s + "; active " + Hex(ActiveWindow()).toStdString();
  };
  std::vector<qulonglong> opened;
  for (const char* title : {"Sized pop-up", "Blank window"}) {
    SCOPED_TRACE(title);
    const qulonglong w = openByClick(title);
    ASSERT_NE(w, 0u) << describe();
    opened.push_back(w);
    // In front, with the focus, and it stays there.
    EXPECT_TRUE(WaitUntil([&] { return !Stacking().empty() && Stacking().back() == w && ActiveWindow() == w; }, 10s)) << describe();
    RunFor(1s);
    EXPECT_TRUE(!Stacking().empty() && Stacking().back() == w && ActiveWindow() == w) << "not kept in front: " << describe();
  }

  // The window manager's close request closes that window alone.
  Command("wmctrl", {"-i", "-c", Hex(opened[0])});
  EXPECT_TRUE(WaitUntil([&] { return WindowNamed("Sized pop-up") == 0; }, 10s)) << "not closed: " << describe();
  EXPECT_NE(WindowNamed("Blank window"), 0u) << describe();
  EXPECT_NE(WindowNamed("Edge Server Belmarrow"), 0u) << describe();
  Command("wmctrl", {"-i", "-c", Hex(opened[1])});
  EXPECT_TRUE(WaitUntil([&] { return WindowNamed("Blank window") == 0; }, 10s)) << "not closed: " << describe();

  // In a pop-up, Chromium's keys for a new window and a new tab open nothing; its key for closing
  // the tab closes that window alone, as its close button does.
  const qulonglong popup = openByClick("Sized pop-up");
  ASSERT_NE(popup, 0u) << describe();
  const QString withPopup = WindowList();
  for (const char* key : {"ctrl+n", "ctrl+t"}) {
    ASSERT_TRUE(FocusOn(popup)) << describe();
    Type(key);
  }
  RunFor(3s);  // Chromium's New Tab page came within a second
  EXPECT_EQ(WindowList().toStdString(), withPopup.toStdString());
  ASSERT_TRUE(FocusOn(popup)) << describe();
  Type("ctrl+w");
  EXPECT_TRUE(WaitUntil([&] { return WindowNamed("Sized pop-up") == 0; }, 10s)) << "not closed: " << describe();
  EXPECT_NE(WindowNamed("Edge Server Belmarrow"), 0u) << describe();
  EXPECT_EQ(program->state(), QProcess::Running);

  // Closing the program's window ends the program with its new windows.
  ASSERT_NE(openByClick("Sized pop-up"), 0u) << describe();
  Command("wmctrl", {"-i", "-c", Hex(main)});
  int code = -1;
  ASSERT_TRUE(Ended(*program, code)) << describe();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WindowNamed("Sized pop-up"), 0u) << describe();
}

TEST_F(Program, ChromiumsKeysForWindowsOfItsOwnOpenNothingAndItsCloseKeysEndTheProgram) {
  // Chromium's own accelerators in its window inside ours: Ctrl+N and Ctrl+T opened its New Tab
  // page in a window; Ctrl+W and Ctrl+F4 closed its page, and the program started it again.
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  for (const char* close : {"ctrl+w", "ctrl+F4"}) {
    SCOPED_TRACE(close);
    QProcess* program = Start(site.Path(), Environment(), true);
    const qulonglong main = WaitForWindow("Edge Server Belmarrow");
    ASSERT_NE(main, 0u) << WindowList().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Command("xwininfo", {"-tree", "-id", Hex(main)}).contains("\"Belmarrow fixture\""); }, 30s));
    const QString before = WindowList();
    for (const char* key : {"ctrl+n", "ctrl+shift+n", "ctrl+t"}) {
      ASSERT_TRUE(FocusOn(main)) << WindowList().toStdString();
      Type(key);
    }
    RunFor(3s);  // Chromium's New Tab page came within a second
    EXPECT_EQ(WindowList().toStdString(), before.toStdString());
    EXPECT_TRUE(Command("xwininfo", {"-tree", "-id", Hex(main)}).contains("\"Belmarrow fixture\""));
    ASSERT_TRUE(FocusOn(main)) << WindowList().toStdString();
    Type(close);
    int code = -1;
    ASSERT_TRUE(Ended(*program, code)) << "the program did not end\n" << WindowList().toStdString();
    EXPECT_EQ(code, 0);
    const QString errors = QString::fromUtf8(program->readAllStandardError());
    EXPECT_FALSE(errors.contains("starting it again")) << errors.toStdString();
  }
}

TEST_F(Program, OnFirstUseSaysWhyItCannotRun) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  {
    SCOPED_TRACE("no display");
    QProcessEnvironment env = Environment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    QProcess* program = Start(site.Path(), env, true);
    int code = -1;
    ASSERT_TRUE(Ended(*program, code));
    EXPECT_EQ(code, 1);
    const QString errors = QString::fromUtf8(program->readAllStandardError());
    EXPECT_TRUE(errors.contains("needs an X11 or Wayland display")) << errors.toStdString();
  }
  {
    // A home folder below a regular file: one that cannot be written, even by root.
    // What the box says is told apart in process (the shell's tests); here the way to it with a
    // display, where Chromium would start beside the archive's opening: the box comes, no Chromium.
    SCOPED_TRACE("a home that cannot be written");
    std::ofstream(home.File("file")) << "not a folder";
    const std::string userHome = home.File("file") + "/home";
    QProcessEnvironment env = Environment();
    env.insert("HOME", QString::fromStdString(userHome));
    env.remove("XDG_DATA_HOME");
    QProcess* program = Start(site.Path(), env, true);
    const qulonglong box = WaitForWindow("Quorvane", 30s);
    ASSERT_NE(box, 0u) << WindowList().toStdString();
    EXPECT_EQ(Command("pgrep", {"-P", QString::number(program->processId())}).trimmed().toStdString(), "");
  }
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
