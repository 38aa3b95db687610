// A Wayland session with no X11 display (weston's headless backend): Chromium's own window
// stands for the content window. The windows are read from weston's log of every client's
// requests, the page through the DevTools session.
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>

#include "platform/chromium/EdgeBrowser.h"
#include "server/Quorvane.h"
#include "tests/e2e/BrowserFixture.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const QString kCaption = QStringLiteral("Edge Server Belmarrow");

// One xdg_toplevel as a client asked for it, in the order of its requests.
struct Toplevel {
  QString client, appId;
  QStringList titles;
  bool maximized = false, destroyed = false;
  bool IsChromiums() const { return appId.startsWith("chrome-"); }
};

std::vector<Toplevel> Toplevels() {
  QFile log(qEnvironmentVariable("WESTON_PROTOCOL_LOG"));
  std::vector<Toplevel> all;
  if (!log.open(QIODevice::ReadOnly)) return all;
  static const QRegularExpression request(R"(client (\S+) rq (?:xdg_surface@\d+\.get_toplevel\(new id xdg_toplevel@(\d+)\)|xdg_toplevel@(\d+)\.(\w+)\((.*)\)$))");
  std::map<QString, std::size_t> live;  // client and object id: the toplevel it names now
  for (const QByteArray& raw : log.readAll().split('\n')) {
    if (!raw.contains("xdg_")) continue;
    const QString line = QString::fromUtf8(raw);
    const auto m = request.match(line);
    if (!m.hasMatch()) continue;
    if (!m.captured(2).isEmpty()) {
      live[m.captured(1) + '@' + m.captured(2)] = all.size();
      all.emplace_back().client = m.captured(1);
      continue;
    }
    const auto it = live.find(m.captured(1) + '@' + m.captured(3));
    if (it == live.end()) continue;
    Toplevel& t = all[it->second];
    const QString what = m.captured(4), text = m.captured(5).mid(1).chopped(1);
    if (what == "set_title") t.titles << text;
    else if (what == "set_app_id") t.appId = text;
    else if (what == "set_maximized") t.maximized = true;
    else if (what == "destroy") t.destroyed = true;
  }
  return all;
}

// Chromium's toplevels that are not destroyed, of those asked for from the first'th on.
std::vector<Toplevel> Chromiums(std::size_t first = 0) {
  std::vector<Toplevel> found;
  const std::vector<Toplevel> all = Toplevels();
  for (std::size_t i = first; i < all.size(); ++i)
    if (all[i].IsChromiums() && !all[i].destroyed) found.push_back(all[i]);
  return found;
}

std::string Describe(const std::vector<Toplevel>& all) {
  std::string s;
  for (const Toplevel& t : all)
    s += (t.client + " " + t.appId.left(40) + (t.maximized ? " maximized" : "") + (t.destroyed ? " destroyed" : "") + ": " +
          t.titles.join(" | ").left(300) + "\n").toStdString();
  return s;
}

// The application id that the program's desktop entry claims for Chromium's window.
QString ClaimedAppId() {
  QFile entry(QUORVANE_DESKTOP_ENTRY);
  if (!entry.open(QIODevice::ReadOnly)) return "(no desktop entry)";
  for (const QByteArray& line : entry.readAll().split('\n'))
    if (line.startsWith("StartupWMClass=")) return QString::fromUtf8(line.mid(15)).trimmed();
  return "(none claimed)";
}

// What Chromium's window was called once it had more than the placeholder's address.
QStringList TitlesSinceThePage(const Toplevel& t) {
  const auto first = std::find_if(t.titles.begin(), t.titles.end(), [](const QString& s) { return !s.startsWith("_text/html"); });
  return QStringList(first, t.titles.end());
}

// The caption, or, for a moment while a page is on its way, the page's address, which is what
// Chromium names its window after until the page has a title (the placeholder's too, before the
// caption is pinned on it); never a title of the page's own.
bool CaptionOrAddress(const QString& title) {
  return title == kCaption || title.startsWith("belmarrow/") || title == "belmarrow" || title == "data:text/html;quorvane,";
}

// The titles that broke the pin. A title of the page's own (from the parser or a script) is
// passed on by Blink at once, and the pin sets the caption back a microtask later; Chromium
// passes on to its window only the later of the two, nearly always, as it batches title changes,
// but now and then both (seen under load: the page's title 41 ms before the caption, one frame
// drawn between). That much is Chromium's; the pin's part is that the caption follows at once.
QStringList UnpinnedTitles(const QStringList& titles) {
  QStringList unpinned;
  for (qsizetype i = 0; i < titles.size(); ++i)
    if (!CaptionOrAddress(titles[i]) && (i + 1 == titles.size() || titles[i + 1] != kCaption)) unpinned << titles[i];
  return unpinned;
}

// ---- The browser control with the resource server, in this process.

// Our window is never shown: Chromium's stands for it. Each test has a Chromium of its own and
// looks only at the toplevels asked for since its fixture began.
class OwnWindow : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override {
    first = Toplevels().size();
    return {.caption = kCaption, .show = false, .prepare = [this](chromium::TEdgeBrowser& b) {
              QObject::connect(&b, &chromium::TEdgeBrowser::StandInChanged, &b, [this](bool on) { standIn.push_back(on); });
              QObject::connect(&b, &chromium::TEdgeBrowser::StandInClosed, &b, [this] { ++closed; });
            }};
  }
  std::vector<Toplevel> Ours() const { return Chromiums(first); }
  e2e::Result Send(const std::string& method, cdp::Map params = {}) { return b->Command(method, std::move(params)); }
  std::string TargetTitle() {
    const e2e::Result r = Send("Target.getTargetInfo");
    const cdp::Value* info = r.value ? r.value->Get("targetInfo") : nullptr;
    return info ? info->StringOr("title") : "error: " + r.error;
  }

  std::size_t first = 0;
  std::vector<bool> standIn;
  int closed = 0;
};

TEST_F(OwnWindow, ServesTheStartPageFromTheArchiveInChromiumsMaximizedWindow) {
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
  EXPECT_TRUE(browser()->StandingIn());
  EXPECT_EQ(standIn, std::vector<bool>{true});
  EXPECT_EQ(EvalString("getComputedStyle(document.body).backgroundColor"), "rgb(0, 128, 0)");  // the archive's style sheet
  EXPECT_EQ(EvalString("document.getElementById('h').textContent"), "Fixture");
  EXPECT_EQ(EvalString("String(document.getElementById('logo').naturalWidth)"), "40");
  const auto windows = Ours();
  ASSERT_EQ(windows.size(), 1u) << Describe(Toplevels());
  EXPECT_TRUE(windows[0].maximized);
  EXPECT_EQ(windows[0].appId.toStdString(), ClaimedAppId().toStdString());  // the program's name and icon
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(OwnWindow, TheCaptionHoldsFromTheFirstPageOn) {
  // The start page, a title set by script, and a page of another title.
  struct Step { const char* what; QString js; std::string href; } steps[] = {
      {"the start page", "", "http://belmarrow/"},
      {"a title set by script", "document.title = 'changed by script'", "http://belmarrow/"},
      {"the next page", "location.href = '/docs/'", "http://belmarrow/docs/"},
  };
  for (const Step& step : steps) {
    if (!step.js.isEmpty()) EvalString(step.js);
    EXPECT_TRUE(WaitUntil([&] { return EvalString("document.readyState + ' ' + location.href") == "complete " + step.href; }, 20s)) << step.what;
    EXPECT_EQ(EvalString("document.title"), kCaption.toStdString()) << step.what;
    EXPECT_TRUE(WaitUntil([&] { return TargetTitle() == kCaption.toStdString(); }, 5s)) << step.what << ": " << TargetTitle();
  }
  // The caption arrives, and then no title of the page's own may stay, which this watches for a
  // while.
  EXPECT_TRUE(WaitUntil([&] {
    const auto w = Ours();
    return w.size() == 1 && !w[0].titles.isEmpty() && w[0].titles.back() == kCaption;
  }, 5s)) << Describe(Toplevels());
  RunFor(500ms);
  const auto windows = Ours();
  ASSERT_EQ(windows.size(), 1u) << Describe(Toplevels());
  const QStringList titles = TitlesSinceThePage(windows[0]);
  EXPECT_TRUE(UnpinnedTitles(titles).isEmpty()) << Describe(windows);
  ASSERT_FALSE(titles.isEmpty()) << Describe(windows);
  EXPECT_EQ(titles.back().toStdString(), kCaption.toStdString()) << Describe(windows);
}

TEST_F(OwnWindow, ClosingChromiumsWindowClosesOursWithoutAnError) {
  const e2e::Result info = Send("Target.getTargetInfo");
  const cdp::Value* target = info.value ? info.value->Get("targetInfo") : nullptr;
  ASSERT_TRUE(target) << info.error;
  const qint64 pid = browser()->BrowserPid();
  Send("Target.closeTarget", {{"targetId", target->StringOr("targetId")}});
  ASSERT_TRUE(WaitUntil([&] { return closed == 1; }, 20s)) << "no close reported";
  EXPECT_FALSE(browser()->HasWebView());
  EXPECT_EQ(standIn, std::vector<bool>{true});  // nothing to show in its place
  EXPECT_TRUE(b->errors.empty()) << rtl::StringToUtf8(b->errors.front());
  // Its window goes with the process that drew it. Chromium destroys its toplevel before it ends
  // only now and then (a Chromium just started, closed at once, ends first), and weston logs no
  // client's end, so the log shows a toplevel destroyed or one whose client is gone.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 10s)) << "Chromium outlived its window";
}

TEST_F(OwnWindow, ChromiumsNewTabPageIsClosedAsItComes) {
  // What Chromium's keys for a new window and a new tab make in its own window: a page at its New
  // Tab page, without an opener, in a window of its own (weston's headless session takes no
  // typed keys).
  const e2e::Result made = Send("Target.createTarget", {{"url", "chrome://newtab/"}, {"newWindow", true}});
  ASSERT_TRUE(made.value) << made.error;
  const std::string id = made.value->StringOr("targetId");
  EXPECT_TRUE(WaitUntil([&] { return !Send("Target.getTargetInfo", {{"targetId", id}}).value; }, 10s)) << "the New Tab page stayed";
  EXPECT_TRUE(WaitUntil([&] { return Ours().size() == 1; }, 10s)) << Describe(Toplevels());
  EXPECT_TRUE(browser()->HasWebView());
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
}

// ---- The program, as a user starts it.

class Program : public e2e::ProgramTest {
 protected:
  // Toplevels of the program's own (Qt's) with that title.
  static int OursTitled(const QString& title) {
    int n = 0;
    for (const Toplevel& t : Toplevels()) n += t.appId == "quorvane" && t.titles.contains(title);
    return n;
  }
};

TEST_F(Program, ShowsOnlyChromiumsWindowCaptionedAsOursAndEndsWithIt) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  const std::size_t before = Chromiums().size();
  const int contentWindows = OursTitled(kCaption), boxes = OursTitled("Quorvane");
  QProcess* program = Start(site.Path());
  ASSERT_TRUE(WaitUntil([&] {
    const auto w = Chromiums();
    return w.size() == before + 1 && !TitlesSinceThePage(w.back()).isEmpty();
  }, 60s)) << Describe(Toplevels());
  // The caption arrives, and then no title of the start page's own may stay, which this watches
  // for a while.
  EXPECT_TRUE(WaitUntil([&] {
    const auto w = Chromiums();
    return !w.empty() && !w.back().titles.isEmpty() && w.back().titles.back() == kCaption;
  }, 20s)) << Describe(Toplevels());
  RunFor(1s);
  const Toplevel window = Chromiums().back();
  EXPECT_TRUE(window.maximized);
  EXPECT_EQ(window.appId.toStdString(), ClaimedAppId().toStdString());
  EXPECT_TRUE(UnpinnedTitles(TitlesSinceThePage(window)).isEmpty()) << Describe({window});
  EXPECT_EQ(window.titles.back().toStdString(), kCaption.toStdString()) << Describe({window});
  EXPECT_EQ(OursTitled(kCaption), contentWindows) << "an empty content window beside Chromium's:\n" << Describe(Toplevels());

  // Chromium's window ends (as when the session ends): the program ends as when it is closed.
  const QString pid = [&] {
    QProcess pgrep;
    // The browser process: the one process with the profile that holds the pipe.
    pgrep.start("pgrep", {"-f", "remote-debugging-pipe.*" + QString::fromStdString(home.Path())});
    pgrep.waitForFinished(5000);
    return QString::fromUtf8(pgrep.readAllStandardOutput()).trimmed();
  }();
  ASSERT_FALSE(pid.isEmpty());
  ::kill(pid.toInt(), SIGTERM);
  int code = -1;
  ASSERT_TRUE(Ended(*program, code)) << "the program did not end with Chromium's window\n" << Describe(Toplevels());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(OursTitled(kCaption), contentWindows) << Describe(Toplevels());
  EXPECT_EQ(OursTitled("Quorvane"), boxes) << "an error box was shown";
}

TEST_F(Program, TwoCopiesShowTheSameArchive) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  const std::size_t before = Chromiums().size();
  Start(site.Path());
  ASSERT_TRUE(WaitUntil([&] { return Chromiums().size() == before + 1; }, 60s)) << Describe(Toplevels());
  Start(site.Path());
  EXPECT_TRUE(WaitUntil([&] {
    const auto w = Chromiums();
    return w.size() == before + 2 && w[w.size() - 2].client != w.back().client &&
           !TitlesSinceThePage(w.back()).isEmpty() && TitlesSinceThePage(w.back()).back() == kCaption;
  }, 60s)) << Describe(Toplevels());
}

TEST_F(Program, WithoutAnArchiveTheErrorBoxComesFirst) {
  TempDir empty;
  const int boxes = OursTitled("Quorvane");
  Start(empty.Path());
  EXPECT_TRUE(WaitUntil([&] { return OursTitled("Quorvane") == boxes + 1; }, 30s)) << Describe(Toplevels());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
