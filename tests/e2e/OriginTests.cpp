// The virtual host as an origin in a real Chromium: a secure context with the platform's secure
// features, service workers served from the archive, and no name lookup; and a whole program
// session in a network of its own whose name server hears no question.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/EdgeBrowser.h"
#include "platform/rtl/String.h"
#include "tests/e2e/BrowserFixture.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// A worker for /app/: it answers /from-worker itself, passes /passed.txt on with fetch(), and
// enables navigation preload, answering the navigation to /app/preloaded.html with the preload
// where the browser offers one, else with fetch(); /app/preload-seen tells what it was offered.
constexpr char kWorker[] = R"(
let preloadSeen = 'nothing yet';
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil((async () => {
  if (self.registration.navigationPreload) await self.registration.navigationPreload.enable();
  await self.clients.claim();
})()));
self.addEventListener('fetch', e => {
  const path = new URL(e.request.url).pathname;
  if (path === '/from-worker') e.respondWith(new Response('answered by the worker'));
  else if (path === '/passed.txt') e.respondWith(fetch(e.request));
  else if (path === '/app/preload-seen') e.respondWith(new Response(preloadSeen));
  else if (path === '/app/preloaded.html')
    e.respondWith(Promise.resolve(e.preloadResponse).then(
        r => { preloadSeen = String(r); return r || fetch(e.request); },
        err => { preloadSeen = 'a failure'; return new Response('<title>preload failed</title>', {headers: {'Content-Type': 'text/html'}}); }));
});
)";

ZipBuilder OriginSite() {
  ZipBuilder z;
  z.Add("index.html", "<title>origin fixture</title><p>start</p>");
  z.Add("sw.js", kWorker);
  z.Add("passed.txt", "served from the archive");
  z.Add("app/controlled.html", "<title>controlled</title><p>controlled page</p>");
  z.Add("app/preloaded.html", "<title>preloaded from the archive</title>");
  return z;
}

// The control as the program sets it up: the virtual host's switches, the origin's site.
class Origin : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override {
    e2e::BrowserSettings s;
    s.site = OriginSite();
    s.size = QSize(800, 600);
    s.prepare = [](chromium::TEdgeBrowser& b) { b.LaunchSettings.ExtraArguments << chromium::VirtualHostArguments("belmarrow"); };
    return s;
  }
  bool Shows(const std::string& url, const std::string& title) {
    return WaitUntil([&] { return EvalString("location.href + ' ' + document.readyState + ' ' + document.title") == url + " complete " + title; });
  }
  // Registers the worker for /app/ and shows a page it controls.
  ::testing::AssertionResult ControlledPageShown() {
    const std::string state = EvalString(
        "navigator.serviceWorker.register('/sw.js', {scope: '/app/'})"
        ".then(r => new Promise(ok => { const w = r.installing || r.waiting || r.active;"
        " if (w.state === 'activated') ok(w.state); w.onstatechange = () => w.state === 'activated' && ok(w.state); }))");
    if (state != "activated") return ::testing::AssertionFailure() << "the worker was not activated: " << state;
    browser()->Navigate(u"http://belmarrow/app/controlled.html");
    if (!Shows("http://belmarrow/app/controlled.html", "controlled")) return ::testing::AssertionFailure() << "no controlled page: " << EvalString("location.href");
    return ::testing::AssertionSuccess();
  }
  // Whether the page is controlled by a worker whose own answer and pass-through fetch arrive.
  std::string WorkerAnswers() {
    return EvalString("Promise.all([fetch('/from-worker'), fetch('/passed.txt')].map(p => p.then(r => r.text())))"
                      ".then(t => String(!!navigator.serviceWorker.controller) + ' ' + t.join(' / '))");
  }
  static constexpr char kAnswered[] = "true answered by the worker / served from the archive";
  // JavaScript evaluated in a world of the page's own that no script of ours reaches: the
  // platform's methods, and what the browser itself holds.
  std::string InWorldOfItsOwn(const std::string& js) {
    const e2e::Result tree = b->Command("Page.getFrameTree");
    const cdp::Value* frame = tree.value && tree.value->Get("frameTree") ? tree.value->Get("frameTree")->Get("frame") : nullptr;
    if (!frame) return "no frame tree: " + tree.error;
    const e2e::Result world = b->Command("Page.createIsolatedWorld", {{"frameId", frame->StringOr("id")}, {"worldName", "unpatched"}});
    std::int64_t context = 0;
    if (!world.value || !world.value->Get("executionContextId") || !world.value->Get("executionContextId")->Int(context)) return "no world: " + world.error;
    const e2e::Result r = b->Command("Runtime.evaluate", {{"expression", js}, {"contextId", context}, {"returnByValue", true}, {"awaitPromise", true}});
    const cdp::Value* value = r.value && r.value->Get("result") ? r.value->Get("result")->Get("value") : nullptr;
    return value && value->String() ? *value->String() : "no string: " + r.error + (r.value ? cdp::ToJson(*r.value) : "");
  }
  // Whether navigation preload is on for /app/, as the browser holds it.
  std::string PreloadHeld() { return InWorldOfItsOwn(std::string(kRegistration) + ".then(r => r.navigationPreload.getState()).then(s => String(s.enabled))"); }
  static constexpr char kRegistration[] = "navigator.serviceWorker.getRegistration('/app/')";
  // Shows /app/preloaded.html (query tells the navigations apart) and says what the worker was
  // offered for it.
  ::testing::AssertionResult PreloadedPageShown(const std::string& query) {
    const std::string url = "http://belmarrow/app/preloaded.html" + query;
    b->seen.uris.clear();
    browser()->Navigate(rtl::Utf8ToString(url));
    // A preload the worker took would have found no such host and failed.
    if (!Shows(url, "preloaded from the archive")) return ::testing::AssertionFailure() << "shown instead: " << EvalString("document.title");
    if (!b->seen.Saw(url)) return ::testing::AssertionFailure() << "the worker's fetch() never reached the server";
    const std::string offered = EvalString("fetch('/app/preload-seen').then(r => r.text())");
    if (offered != "undefined") return ::testing::AssertionFailure() << "the worker was offered " << offered;
    return ::testing::AssertionSuccess();
  }
};

}  // namespace

TEST_F(Origin, TheVirtualHostIsASecureContextWithItsFeatures) {
  const struct {
    const char* what;
    const char* js;
    const char* expected;
  } cases[] = {
      {"secure context", "String(window.isSecureContext)", "true"},
      {"service workers", "typeof navigator.serviceWorker", "object"},
      {"crypto.subtle digests", "crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'))"
                                ".then(b => [...new Uint8Array(b)].slice(0, 4).map(x => x.toString(16).padStart(2, '0')).join(''))",
       "ba7816bf"},
      {"crypto.randomUUID", "String(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(crypto.randomUUID()))", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalString(c.js), c.expected) << c.what;
}

TEST_F(Origin, ARequestTheArchiveDoesNotAnswerIsNotFound) {
  EXPECT_EQ(EvalString("fetch('/not-in-the-archive.txt').then(r => 'answered ' + r.status, e => e.name)"), "answered 404");
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/not-in-the-archive.txt"));
}

TEST_F(Origin, AServiceWorkerFromTheArchiveAnswersAndPassesRequestsOn) {
  ASSERT_TRUE(ControlledPageShown());
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/sw.js"));
  b->seen.uris.clear();
  EXPECT_EQ(WorkerAnswers(), kAnswered);
  // The worker's own answer never reaches the server; its pass-through fetch does.
  EXPECT_FALSE(b->seen.Saw("http://belmarrow/from-worker"));
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/passed.txt"));

  // Reloaded, the page is controlled again and the worker still answers.
  b->seen.uris.clear();
  ASSERT_TRUE(b->Command("Page.reload").error.empty());
  ASSERT_TRUE(WaitUntil([&] { return EvalString("String(performance.getEntriesByType('navigation')[0].type)") == "reload"; }));
  ASSERT_TRUE(Shows("http://belmarrow/app/controlled.html", "controlled"));
  EXPECT_EQ(WorkerAnswers(), kAnswered);
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/app/controlled.html"));
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/passed.txt"));
  EXPECT_TRUE(b->errors.empty());
}

// Chromium fetches a navigation preload with a loader that request interception never sees: the
// preload stays off, whoever asks for it, and the worker's fallback is served.
TEST_F(Origin, NavigationPreloadStaysOffAndTheWorkersFallbackIsServedFromTheArchive) {
  ASSERT_TRUE(ControlledPageShown());
  // The worker enabled it as it was activated.
  EXPECT_EQ(PreloadHeld(), "false");
  EXPECT_TRUE(PreloadedPageShown(""));
  EXPECT_EQ(EvalString("String(!!navigator.serviceWorker.controller)"), "true");
  // The page asks for it too, and is told what holds.
  EXPECT_EQ(EvalString(QString::fromStdString(std::string(kRegistration) +
                                              ".then(r => r.navigationPreload.enable().then(() => r.navigationPreload.getState())).then(s => String(s.enabled))")),
            "false");
  EXPECT_EQ(PreloadHeld(), "false");
  EXPECT_TRUE(PreloadedPageShown("?again"));
}

TEST_F(Origin, APreloadEnabledAroundUsIsSwitchedOffAndItsPageStillServed) {
  ASSERT_TRUE(ControlledPageShown());
  // Enabled where no script of ours runs: a window we never reached, or an earlier run without us
  // that left it in the profile, which the worker finds as it starts again.
  const struct {
    const char* what;
    bool stopWorkers;
  } cases[] = {
      {"while the worker runs", false},
      {"when a stopped worker starts again", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(InWorldOfItsOwn(std::string(kRegistration) + ".then(r => r.navigationPreload.enable()).then(() => 'enabled')"), "enabled");
    ASSERT_EQ(PreloadHeld(), "true");
    if (c.stopWorkers) {
      ASSERT_TRUE(b->Command("ServiceWorker.enable").error.empty());
      ASSERT_TRUE(b->Command("ServiceWorker.stopAllWorkers").error.empty());
    }
    // The preload goes out and fails; the worker is offered none and falls back.
    EXPECT_TRUE(PreloadedPageShown(std::string("?") + (c.stopWorkers ? "restarted" : "running")));
    EXPECT_TRUE(WaitUntil([&] { return PreloadHeld() == "false"; })) << PreloadHeld();
  }
}

TEST_F(Origin, AKilledBrowserComesBackWithTheWorkerStillInCharge) {
  ASSERT_TRUE(ControlledPageShown());
  const qint64 first = browser()->BrowserPid();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return browser()->HasWebView() && browser()->BrowserPid() != first; }, 60s));
  // The profile kept the registration: the page shown again is controlled at once.
  ASSERT_TRUE(Shows("http://belmarrow/app/controlled.html", "controlled"));
  EXPECT_EQ(WorkerAnswers(), kAnswered);
}

namespace {

// Three pages, each following its link once loaded, with a picture the archive lacks: a session
// of a start page and two links, and a request that names no entry. The third page is a button
// that opens a new window.
ZipBuilder SessionSite() {
  ZipBuilder z;
  const auto page = [](const std::string& title, const std::string& next) {
    return "<title>" + title + "</title><img src=\"missing.png\"><link rel=stylesheet href=\"style.css\">" +
           (next.empty() ? std::string() : "<a id=next href=\"" + next + "\">next</a><script>onload = () => document.getElementById('next').click()</script>");
  };
  z.Add("index.html", page("first", "second.html"));
  z.Add("second.html", page("second", "third.html"));
  z.Add("third.html", page("third page", "") + "<body style='margin:0'><button style='width:100vw;height:100vh'"
                      " onclick=\"window.open('fourth.html', 'fourth', 'width=400,height=300')\">open</button>");
  z.Add("fourth.html", page("fourth page", ""));
  z.Add("style.css", "body { background: #fff }");
  return z;
}

QString Output(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

using OwnNetwork = e2e::ProgramTest;

}  // namespace

TEST_F(OwnNetwork, AWholeSessionAsksTheNameServerNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  TempDir site;
  SessionSite().WriteTo(site.File("belmarrow.zip"));
  const std::string questions = home.File("questions.txt");
  QProcess program;
  program.setProcessEnvironment(Environment());
  program.setWorkingDirectory(QString::fromStdString(site.Path()));
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  // One question of our own first, that the recorder is seen to hear; then the program.
  program.start(QUORVANE_OWN_NETWORK, {QString::fromStdString(questions), "sh", "-c", "getent hosts recorder-probe; exec \"$0\"", Executable()});
  ASSERT_TRUE(program.waitForStarted(10000));
  QElapsedTimer session;
  session.start();
  const bool reached = WaitUntil([] { return Output("xwininfo", {"-root", "-tree"}).contains("\"third page\""); }, 90s);
  // A click opens a new window; the first click into a window now and then goes astray.
  bool opened = false;
  for (int attempt = 0; reached && attempt < 4 && !opened; ++attempt) {
    const QString main = QString::number(e2e::WindowNamed("Edge Server Belmarrow"));
    Output("xdotool", {"mousemove", "--window", main, "300", "300", "click", "1"});
    opened = WaitUntil([] { return e2e::WindowNamed("fourth page") != 0; }, 5s);
  }
  // Chromium asked its first questions within a second of a start, and again with back-off.
  RunFor(std::chrono::milliseconds(std::max<qint64>(0, 15000 - session.elapsed())));
  Output("wmctrl", {"-c", "Edge Server Belmarrow"});
  const bool ended = WaitUntil([&] { return program.state() == QProcess::NotRunning; }, 30s);
  if (!ended) {
    program.kill();
    program.waitForFinished(5000);
  }
  ASSERT_TRUE(reached) << "the session did not reach its third page: " << Output("xwininfo", {"-root", "-tree"}).toStdString();
  EXPECT_TRUE(opened) << "no new window came: " << Output("wmctrl", {"-l"}).toStdString();
  EXPECT_TRUE(ended) << "the program did not end when its window was closed";
  EXPECT_EQ(program.exitCode(), 0);
  std::ifstream in(questions);
  std::stringstream all;
  all << in.rdbuf();
  std::string asked = all.str();
  const std::string probe = "recorder-probe 1\n";
  ASSERT_NE(asked.find(probe), std::string::npos) << "the name server heard nothing, not even the probe: " << asked;
  for (std::size_t at; (at = asked.find("recorder-probe ")) != std::string::npos;) asked.erase(at, asked.find('\n', at) + 1 - at);
  EXPECT_EQ(asked, "") << "the session asked the name server";
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
