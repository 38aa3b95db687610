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
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"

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

std::vector<Toplevel> Chromiums() {
  std::vector<Toplevel> found;
  for (const Toplevel& t : Toplevels())
    if (t.IsChromiums() && !t.destroyed) found.push_back(t);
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

// ---- The browser control with the resource server, in this process.

struct Shared {
  TempDir dir;
  std::unique_ptr<QWidget> window;
  chromium::TEdgeBrowser* browser = nullptr;
  zip::TZipFile zip;
  std::unique_ptr<server::TQuorvane> server;
  std::vector<rtl::String> errors;
  std::vector<bool> standIn;
  int closed = 0;
};
Shared* S = nullptr;

e2e::Result Send(const std::string& method, cdp::Map params = {}) { return e2e::Command(S->browser, method, std::move(params)); }
std::string EvalString(const QString& js) { return e2e::EvalString(S->browser, js); }

std::string TargetTitle() {
  const e2e::Result r = Send("Target.getTargetInfo");
  const cdp::Value* info = r.value ? r.value->Get("targetInfo") : nullptr;
  return info ? info->StringOr("title") : "error: " + r.error;
}

class OwnWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    S = new Shared;
    e2e::FixtureSite().WriteTo(S->dir.File("belmarrow.zip"));
    S->zip.Open(rtl::Utf8ToString(S->dir.File("belmarrow.zip")), zip::zmRead);
    // Never shown: Chromium's window stands for it.
    S->window = std::make_unique<QWidget>();
    S->window->setWindowTitle(kCaption);
    S->browser = new chromium::TEdgeBrowser(S->window.get());
    S->browser->SetUserDataFolder(rtl::Utf8ToString(S->dir.File("profile")));
    S->browser->OnError = [](const rtl::String& m) { S->errors.push_back(m); };
    QObject::connect(S->browser, &chromium::TEdgeBrowser::StandInChanged, [](bool on) { S->standIn.push_back(on); });
    QObject::connect(S->browser, &chromium::TEdgeBrowser::StandInClosed, [] { ++S->closed; });
    S->server = std::make_unique<server::TQuorvane>(&S->zip, S->browser, u"*://belmarrow/*");
    S->browser->Navigate(u"http://belmarrow/");
    e2e::WaitUntil([] { return S->browser->HasWebView(); }, 60s);
  }
  static void TearDownTestSuite() {
    S->server.reset();
    S->window.reset();
    delete S;
    S = nullptr;
  }
  void SetUp() override {
    if (S->closed) return;
    ASSERT_TRUE(S->browser->HasWebView()) << "the web view was not created";
    ASSERT_TRUE(e2e::WaitUntil([] { return EvalString("document.readyState + ' ' + location.host") == "complete belmarrow"; }, 30s))
        << EvalString("location.href");
  }
};

TEST_F(OwnWindow, ServesTheStartPageFromTheArchiveInChromiumsMaximizedWindow) {
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
  EXPECT_TRUE(S->browser->StandingIn());
  EXPECT_EQ(S->standIn, std::vector<bool>{true});
  EXPECT_EQ(EvalString("getComputedStyle(document.body).backgroundColor"), "rgb(0, 128, 0)");  // the archive's style sheet
  EXPECT_EQ(EvalString("document.getElementById('h').textContent"), "Fixture");
  EXPECT_EQ(EvalString("String(document.getElementById('logo').naturalWidth)"), "40");
  const auto windows = Chromiums();
  ASSERT_EQ(windows.size(), 1u) << Describe(Toplevels());
  EXPECT_TRUE(windows[0].maximized);
  EXPECT_EQ(windows[0].appId.toStdString(), ClaimedAppId().toStdString());  // the program's name and icon
  EXPECT_TRUE(S->errors.empty());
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
    EXPECT_TRUE(e2e::WaitUntil([&] { return EvalString("document.readyState + ' ' + location.href") == "complete " + step.href; }, 20s)) << step.what;
    EXPECT_EQ(EvalString("document.title"), kCaption.toStdString()) << step.what;
    EXPECT_TRUE(e2e::WaitUntil([] { return TargetTitle() == kCaption.toStdString(); }, 5s)) << step.what << ": " << TargetTitle();
  }
  e2e::WaitUntil([] { return false; }, 500ms);  // Chromium passes titles on to its window in batches
  const auto windows = Chromiums();
  ASSERT_EQ(windows.size(), 1u) << Describe(Toplevels());
  const QStringList titles = TitlesSinceThePage(windows[0]);
  for (const QString& t : titles) EXPECT_TRUE(CaptionOrAddress(t)) << t.toStdString() << "\n" << Describe(windows);
  ASSERT_FALSE(titles.isEmpty()) << Describe(windows);
  EXPECT_EQ(titles.back().toStdString(), kCaption.toStdString()) << Describe(windows);
}

// Last: it ends the suite's Chromium.
TEST_F(OwnWindow, ClosingChromiumsWindowClosesOursWithoutAnError) {
  const e2e::Result info = Send("Target.getTargetInfo");
  const cdp::Value* target = info.value ? info.value->Get("targetInfo") : nullptr;
  ASSERT_TRUE(target) << info.error;
  const qint64 pid = S->browser->BrowserPid();
  Send("Target.closeTarget", {{"targetId", target->StringOr("targetId")}});
  ASSERT_TRUE(e2e::WaitUntil([] { return S->closed == 1; }, 20s)) << "no close reported";
  EXPECT_FALSE(S->browser->HasWebView());
  EXPECT_EQ(S->standIn, std::vector<bool>{true});  // nothing to show in its place
  EXPECT_TRUE(S->errors.empty()) << rtl::StringToUtf8(S->errors.front());
  EXPECT_TRUE(e2e::WaitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 10s)) << "Chromium outlived its window";
  EXPECT_TRUE(e2e::WaitUntil([] { return Chromiums().empty(); }, 10s)) << Describe(Toplevels());
}

// ---- The program, as a user starts it.

class Program : public ::testing::Test {
 protected:
  QProcess* Start(const std::string& directory) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", QString::fromStdString(profile.Path()));  // the profile stays out of the user's
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(QString::fromStdString(directory));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QUORVANE_EXE, {});
    EXPECT_TRUE(process->waitForStarted(10000));
    processes.push_back(std::move(process));
    return processes.back().get();
  }
  static bool Ended(QProcess& p, int& code, std::chrono::milliseconds limit = 20s) {
    if (!e2e::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, limit)) return false;
    code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return true;
  }
  // Toplevels of the program's own (Qt's) with that title.
  static int OursTitled(const QString& title) {
    int n = 0;
    for (const Toplevel& t : Toplevels()) n += t.appId == "quorvane" && t.titles.contains(title);
    return n;
  }
  void TearDown() override {
    for (auto& p : processes) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(5000);
    }
  }
  TempDir profile;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(Program, ShowsOnlyChromiumsWindowCaptionedAsOursAndEndsWithIt) {
  TempDir site;
  e2e::FixtureSite().WriteTo(site.File("belmarrow.zip"));
  const std::size_t before = Chromiums().size();
  const int contentWindows = OursTitled(kCaption), boxes = OursTitled("Quorvane");
  QProcess* program = Start(site.Path());
  ASSERT_TRUE(e2e::WaitUntil([&] {
    const auto w = Chromiums();
    return w.size() == before + 1 && !TitlesSinceThePage(w.back()).isEmpty();
  }, 60s)) << Describe(Toplevels());
  e2e::WaitUntil([] { return false; }, 2s);  // the start page and whatever title it would set
  const Toplevel window = Chromiums().back();
  EXPECT_TRUE(window.maximized);
  EXPECT_EQ(window.appId.toStdString(), ClaimedAppId().toStdString());
  for (const QString& t : TitlesSinceThePage(window)) EXPECT_TRUE(CaptionOrAddress(t)) << t.toStdString() << "\n" << Describe({window});
  EXPECT_EQ(window.titles.back().toStdString(), kCaption.toStdString()) << Describe({window});
  EXPECT_EQ(OursTitled(kCaption), contentWindows) << "an empty content window beside Chromium's:\n" << Describe(Toplevels());

  // Chromium's window ends (as when the session ends): the program ends as when it is closed.
  const QString pid = [&] {
    QProcess pgrep;
    // The browser process: the one process with the profile that holds the pipe.
    pgrep.start("pgrep", {"-f", "remote-debugging-pipe.*" + QString::fromStdString(profile.Path())});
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
  ASSERT_TRUE(e2e::WaitUntil([&] { return Chromiums().size() == before + 1; }, 60s)) << Describe(Toplevels());
  Start(site.Path());
  EXPECT_TRUE(e2e::WaitUntil([&] {
    const auto w = Chromiums();
    return w.size() == before + 2 && w[w.size() - 2].client != w.back().client &&
           !TitlesSinceThePage(w.back()).isEmpty() && TitlesSinceThePage(w.back()).back() == kCaption;
  }, 60s)) << Describe(Toplevels());
}

TEST_F(Program, WithoutAnArchiveTheErrorBoxComesFirst) {
  TempDir empty;
  const int boxes = OursTitled("Quorvane");
  Start(empty.Path());
  EXPECT_TRUE(e2e::WaitUntil([&] { return OursTitled("Quorvane") == boxes + 1; }, 30s)) << Describe(Toplevels());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
