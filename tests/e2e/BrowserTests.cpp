// The real browser control in a real Chromium under Xvfb: a fixture site served through the
// resource server, with results read from inside the page.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>

#include <csignal>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include "platform/cdp/Downloads.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/DownloadBar.h"
#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/EdgeBrowser.h"
#include "platform/rtl/Exceptions.h"
#include "platform/x11/X11Embedder.h"
#include "platform/zip/ZipFormat.h"
#include "platform/x11/X11WindowCatcher.h"
#include "server/Quorvane.h"
#include "tests/e2e/BrowserFixture.h"
#include "tests/e2e/LoopbackServer.h"
#include "tests/e2e/ProgramFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Whether the Chromium with this process id runs without its sandbox.
bool SandboxOff(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(std::string("--no-sandbox") + '\0') != std::string::npos;
}

void Xdo(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  if (!WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 10s)) ADD_FAILURE() << "xdotool " << args.join(' ').toStdString() << " did not finish";
}

// What a command prints, for a failure's message.
std::string Output(const QString& program, const QStringList& args) { return e2e::Command(program, args).toStdString(); }

// xdotool's move --sync waits for the pointer to move, for good if it is there already.
const QStringList kAway = {"mousemove", "1", "1"};

QString DesktopWindows() { return e2e::Command("wmctrl", {"-lx"}); }

// The fixture site in a browser and a window of each test's own.
class Browser : public e2e::BrowserTest {
 protected:
  // Runs js as from a click: opening a window or going full screen needs a user's gesture.
  void WithGesture(const QString& js) { b->Command("Runtime.evaluate", {{"expression", js.toStdString()}, {"userGesture", true}}, 10s); }

  chromium::PopupWindow* PopupTitled(const QString& title) const {
    for (chromium::PopupWindow* p : browser()->Popups())
      if (p->windowTitle() == title && p->EmbeddedWindow() && p->isVisible()) return p;
    return nullptr;
  }

  static std::string Place(const QWidget* w) {
    const QRect r = w->frameGeometry();
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" + std::to_string(r.y());
  }

  std::string DescribePopups() const {
    std::string all;
    for (chromium::PopupWindow* p : browser()->Popups())
      all += "[" + p->windowTitle().toStdString() + " embedded " + std::to_string(p->EmbeddedWindow()) + (p->isVisible() ? " shown" : " hidden") +
             " at " + Place(p) + "] ";
    return all;
  }

  // The screen position of the element's middle, for xdotool.
  QStringList CenterOf(const char* id) {
    const std::string r = EvalString(QString("(() => { const b = document.getElementById('%1').getBoundingClientRect();"
                                             " return Math.round(b.left + b.width / 2) + ',' + Math.round(b.top + b.height / 2); })()").arg(id));
    const QStringList xy = QString::fromStdString(r).split(',');
    const QPoint p = browser()->mapToGlobal(QPoint(xy.value(0).toInt(), xy.value(1).toInt()));
    return QStringList{QString::number(p.x()), QString::number(p.y())};
  }

  // The first click into a window that the window manager has not focused yet is now and then
  // lost on the way (seen without any focus handling of ours as well): clicks the heading until
  // one has arrived. Each test's window is new, so each test that clicks needs this.
  ::testing::AssertionResult AClickArrives() {
    EvalString("window.downs = 0; document.addEventListener('mousedown', () => window.downs++, true); ''");
    for (int attempt = 0; attempt < 3 && EvalString("String(window.downs)") == "0"; ++attempt) {
      Xdo(kAway);
      Xdo(QStringList{"mousemove", "--sync"} + CenterOf("h") + QStringList{"click", "1"});
      WaitUntil([&] { return EvalString("String(window.downs)") != "0"; }, 2s);
    }
    if (EvalString("String(window.downs)") != "0") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no click reached the page";
  }
};

}  // namespace

TEST_F(Browser, TheStartPageRendersWithItsStyleSheetPictureAndScript) {
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
  EXPECT_EQ(EvalString("document.title"), "Belmarrow fixture");
  EXPECT_EQ(EvalString("getComputedStyle(document.body).backgroundColor"), "rgb(0, 128, 0)");
  EXPECT_EQ(EvalString("String(document.getElementById('logo').complete && document.getElementById('logo').naturalWidth)"), "40");
  EXPECT_EQ(EvalString("String(window.scriptRan)"), "true");
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, ChromiumsWindowFollowsOursWhenResized) {
  for (const QSize size : {QSize(700, 480), QSize(900, 650)}) {
    window()->resize(size);
    const std::string expected = std::to_string(browser()->width()) + "x" + std::to_string(browser()->height());
    EXPECT_TRUE(WaitUntil([&] { return EvalString("innerWidth + 'x' + innerHeight") == expected; }, 10s))
        << EvalString("innerWidth + 'x' + innerHeight") << " for " << expected;
  }
}

TEST_F(Browser, ThePageIsScaledAsOurWindowIs) {
  // Also run with QT_SCALE_FACTOR=2, which Chromium does not know of by itself.
  EXPECT_EQ(EvalString("String(devicePixelRatio)"), QString::number(browser()->devicePixelRatioF()).toStdString());
  // Chromium rounds its window's place out to whole CSS pixels: one more where that place is odd.
  const int width = std::stoi(EvalString("String(innerWidth)"));
  EXPECT_NEAR(width, browser()->width(), browser()->devicePixelRatioF() > 1 ? 1 : 0);
}

// Left by the page itself, or by the user's Esc. Each way in a browser of its own: Chromium
// leaves full screen again when it reads its window's state late, after the page has asked for
// full screen once more, as the state the window manager wrote when it left (a real manager
// writes it the same way); a page that goes back into full screen within milliseconds is no
// case of a user's.
class FullScreen : public Browser, public testing::WithParamInterface<bool> {};

TEST_P(FullScreen, TakesOurWindowAndGivesItBackAsItWas) {
  const bool byEsc = GetParam();
  const char* const way = byEsc ? "Esc" : "exitFullscreen";
  const QSize screen = window()->screen()->size();
  const std::string full = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  window()->showMaximized();
  ASSERT_TRUE(WaitUntil([&] { return window()->isMaximized(); }, 10s));
  WithGesture("document.documentElement.requestFullscreen()");
  EXPECT_TRUE(WaitUntil([&] { return window()->isFullScreen() && EvalString("innerWidth + 'x' + innerHeight") == full; }, 10s))
      << way << ": " << EvalString("innerWidth + 'x' + innerHeight") << " for " << full << ", our window's state "
      << window()->windowState().toInt() << " at " << Place(window()) << ", as the manager has it "
      << Output("xprop", {"-id", QString::number(window()->winId()), "_NET_WM_STATE"});
  EXPECT_EQ(EvalString("String(!!document.fullscreenElement)"), "true");
  if (byEsc) {
    // The key goes to the window with the keyboard focus, which the page has once the window
    // manager has made our full-screen window the active one.
    EXPECT_TRUE(WaitUntil([&] { return EvalString("String(document.hasFocus())") == "true"; }, 10s));
    if (QProcess::execute("xdotool", {"key", "Escape"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  } else {
    WithGesture("document.exitFullscreen()");
  }
  EXPECT_TRUE(WaitUntil([&] { return !window()->isFullScreen() && window()->isMaximized(); }, 10s))
      << way << ": our window's state " << window()->windowState().toInt() << ", the page "
      << EvalString("innerWidth + 'x' + innerHeight + ' ' + !!document.fullscreenElement");
  EXPECT_TRUE(WaitUntil([&] { return EvalString("String(!!document.fullscreenElement)") == "false"; }, 10s))
      << way << ": the page " << EvalString("innerWidth + 'x' + innerHeight") << " in ours at "
      << Place(window()) << "; Chromium's window " << Output("xprop", {"-id", QString::number(browser()->EmbeddedWindow()), "_NET_WM_STATE"})
      << Output("xwininfo", {"-id", QString::number(browser()->EmbeddedWindow())});
  // And the page fills our window again (a CSS pixel more where Chromium rounds a scaled place out).
  const int slack = browser()->devicePixelRatioF() > 1 ? 1 : 0;
  auto fills = [&] {
    const int width = std::stoi(EvalString("String(innerWidth)")), height = std::stoi(EvalString("String(innerHeight)"));
    return std::abs(width - browser()->width()) <= slack && std::abs(height - browser()->height()) <= slack;
  };
  EXPECT_TRUE(WaitUntil(fills, 10s)) << way << ": the page " << EvalString("innerWidth + 'x' + innerHeight") << " in ours of "
                                     << browser()->width() << "x" << browser()->height();
}

INSTANTIATE_TEST_SUITE_P(LeftBy, FullScreen, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Esc" : "ThePage"; });

TEST_F(Browser, APopupsFullScreenIsItsWindowsAndEndsAsItWas) {
  // Sized well below the screen: mutter maximizes a new window nearly the screen's size by itself.
  WithGesture("window.open('/fullscreen.html', 'full', 'width=480,height=360')");
  chromium::PopupWindow* popup = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (popup = PopupTitled("full screen")) != nullptr; }, 20s)) << DescribePopups();
  ASSERT_EQ(popup->windowState(), Qt::WindowNoState);
  // A click on the pop-up's page asks for full screen; the first click into a window not yet
  // focused may be lost, and one more changes nothing once it is full screen.
  const QString id = QString::number(popup->winId());
  for (int attempt = 0; attempt < 3 && !popup->isFullScreen(); ++attempt) {
    Xdo(kAway);
    Xdo({"mousemove", "--sync", "--window", id, QString::number(popup->width() / 2), QString::number(popup->height() / 2), "click", "1"});
    WaitUntil([&] { return popup->isFullScreen(); }, 3s);
  }
  ASSERT_TRUE(popup->isFullScreen()) << "at " << Place(popup);
  EXPECT_TRUE(WaitUntil([&] { return popup->size() == popup->screen()->size(); }, 10s)) << Place(popup);
  // The user's Esc, which the page has once its full-screen window is the active one.
  for (int attempt = 0; attempt < 3 && popup->isFullScreen(); ++attempt) {
    Xdo({"key", "Escape"});
    WaitUntil([&] { return !popup->isFullScreen(); }, 3s);
  }
  // Back as it was: neither full screen nor maximized, smaller than the screen.
  EXPECT_TRUE(WaitUntil([&] { return popup->windowState() == Qt::WindowNoState && popup->width() < popup->screen()->size().width(); }, 10s))
      << Place(popup) << ", state " << popup->windowState().toInt() << ", as the manager has it " << Output("xprop", {"-id", id, "_NET_WM_STATE"});
}

TEST_F(Browser, ADownloadArrivesWholeUnderAFreeNameWithItsProgressShown) {
  const QString folder = browser()->LaunchSettings.DownloadFolder;
  const QByteArray expected = [&] { const Bytes b = e2e::DownloadEntry(); return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())); }();
  auto read = [](const QString& path) { QFile f(path); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); };
  auto visible = [&] { return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name); };
  bool progressShown = false;
  QObject::connect(browser()->Downloads(), &chromium::DownloadBar::VisibilityChanged, browser(), [&] {
    progressShown |= browser()->Downloads()->ShowsProgress() && browser()->Downloads()->Text().contains("report");
  });
  // A link to an entry of a type that the browser saves rather than shows, twice: the second one must
  // not replace the first.
  for (const char* name : {"report.bin", "report (1).bin"}) {
    EvalString("(() => { const a = document.createElement('a'); a.href = '/files/report.bin'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()");
    const QString path = folder + "/" + name;
    EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "Downloaded to " + path; }, 30s))
        << browser()->Downloads()->Text().toStdString();
    EXPECT_TRUE(read(path) == expected) << name << " is not the entry's bytes";
  }
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(visible(), QStringList({"report (1).bin", "report.bin"}));  // nothing else
  for (const QString& staging : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    EXPECT_EQ(QDir(folder + "/" + staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList()) << "left unfinished";
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");  // the page stays
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, ADownloadThatFillsTheDiskSaysSo) {
  // A disk of 1 MiB where the download (3 MiB) is written: it stops at the disk's end.
  const QString folder = browser()->LaunchSettings.DownloadFolder;
  const QStringList staging = QDir(folder).entryList({".quorvane-downloads-*"}, QDir::Dirs | QDir::Hidden);
  ASSERT_EQ(staging.size(), 1) << staging.join(' ').toStdString();
  const QByteArray disk = QFile::encodeName(folder + "/" + staging.front());
  if (::mount("tmpfs", disk.constData(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::unique_ptr<const char, void (*)(const char*)> unmount(disk.constData(), [](const char* at) { ::umount2(at, MNT_DETACH); });
  EvalString("(() => { const a = document.createElement('a'); a.href = '/files/report.bin'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()");
  EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text().endsWith(" was not downloaded: the disk is full"); }, 30s))
      << browser()->Downloads()->Text().toStdString();
  EXPECT_TRUE(browser()->Downloads()->Text().startsWith("report")) << browser()->Downloads()->Text().toStdString();
  EXPECT_EQ(QDir(QString::fromUtf8(disk)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList()) << "left unfinished";
  EXPECT_TRUE(b->errors.empty());
}

// Links to large entries that are downloads, which the program writes into the download folder
// itself: Chromium's request is failed, and of a link with `download` its announcement of the
// download is used; a plain link to a type Chromium saves is only a navigation that was aborted.
class LargeDownload : public Browser {
 protected:
  static constexpr std::size_t kSize = 64u << 20;
  static Bytes Stored() { return PseudoRandom(kSize, 64); }
  // Compressible, so that the entry is really inflated as it is written.
  static Bytes Deflated() {
    Bytes b(kSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11) ^ (i >> 19));
    return b;
  }
  e2e::BrowserSettings Settings() override {
    testsupport::ZipBuilder z = e2e::FixtureSite();
    z.Add({.name = "large/stored.bin", .data = Stored(), .method = 0});
    z.Add({.name = "large/deflated.bin", .data = Deflated(), .method = 8});
    z.Add({.name = "large/damaged.bin", .data = Stored(), .method = 0, .crc = 0x12345678});
    z.Add({.name = "large/deflated.zip", .data = Deflated(), .method = 8});
    return {.site = std::move(z)};
  }
  // download: the link's `download` attribute; none for a plain link.
  void Click(const QString& href, const char* download) {
    const QString attribute = download ? QString("a.download = '%1';").arg(download) : QString();
    EvalString(QString("(() => { const a = document.createElement('a'); a.href = '%1'; %2"
                       " document.body.appendChild(a); a.click(); a.remove(); return ''; })()").arg(href, attribute));
  }
  QString Folder() const { return browser()->LaunchSettings.DownloadFolder; }
  // Every file in the folder and in its staging folder: nothing unfinished is left anywhere.
  QStringList Left() const {
    QStringList all = QDir(Folder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& staging : QDir(Folder()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
      for (const QString& f : QDir(Folder() + "/" + staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) all << staging + "/" + f;
    return all;
  }
};

TEST_F(LargeDownload, ArrivesByteExactWithItsProgressWrittenByTheProgram) {
  const struct { const char* href; const char* download; const char* name; Bytes (*data)(); } cases[] = {
      {"/large/stored.bin", "", "stored.bin", &LargeDownload::Stored},
      {"/large/deflated.bin", "inflated copy.bin", "inflated copy.bin", &LargeDownload::Deflated},
      {"/large/deflated.zip", nullptr, "deflated.zip", &LargeDownload::Deflated},  // a plain link to a type Chromium saves
  };
  for (const auto& c : cases) {
    const int before = browser()->DownloadList()->WrittenHere();
    bool midway = false;
    const QMetaObject::Connection progress = QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Progress, browser(),
                                                              [&](const QString&, qint64 received, qint64 total) { midway |= received > 0 && received < total; });
    bool barShown = false;
    const QMetaObject::Connection bar = QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Started, browser(), [&] {
      barShown |= browser()->Downloads()->ShowsProgress() && browser()->Downloads()->Text() == QString("Downloading ") + c.name;
    });
    Click(c.href, c.download);
    const QString path = Folder() + "/" + c.name;
    EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "Downloaded to " + path; }, 60s))
        << c.href << ": " << browser()->Downloads()->Text().toStdString();
    QObject::disconnect(progress);
    QObject::disconnect(bar);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.name;
    const QByteArray got = f.readAll();
    const Bytes want = c.data();
    EXPECT_TRUE(got.size() == static_cast<qsizetype>(want.size()) && std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(got.constData())))
        << c.name << " is not the entry's bytes (" << got.size() << " bytes)";
    // Written here: Chromium's request was failed, so it never held the body.
    EXPECT_EQ(browser()->DownloadList()->WrittenHere(), before + 1) << c.href;
    EXPECT_TRUE(midway) << c.href << ": no progress between the start and the end";
    EXPECT_TRUE(barShown) << c.href;
  }
  EXPECT_EQ(Left(), QStringList({"deflated.zip", "inflated copy.bin", "stored.bin"}));
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");  // the page stays
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(LargeDownload, ADamagedEntryLeavesNothingAndSaysSo) {
  Click("/large/damaged.bin", "");
  EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text().startsWith("damaged.bin was not downloaded: "); }, 60s))
      << browser()->Downloads()->Text().toStdString();
  EXPECT_TRUE(browser()->Downloads()->Text().contains("damaged")) << browser()->Downloads()->Text().toStdString();
  // Chromium's own word on the request it was refused says nothing afterwards.
  WaitUntil([] { return false; }, 1s);
  // In the archive's words: the download's own read to the end found it, or an earlier read had.
  const QString text = browser()->Downloads()->Text();
  EXPECT_TRUE(text.contains("fails its CRC-32 check") || text.contains("is damaged: it failed its check")) << text.toStdString();
  EXPECT_EQ(Left(), QStringList());
}

TEST_F(LargeDownload, ACancelFromTheBarLeavesNothing) {
  // The user's click as soon as the bar shows the download, while it is being written.
  QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Started, browser(), [&] { browser()->Downloads()->CancelShown(); }, Qt::QueuedConnection);
  Click("/large/deflated.bin", "");
  EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "deflated.bin was not downloaded: the download was cancelled"; }, 60s))
      << browser()->Downloads()->Text().toStdString();
  WaitUntil([] { return false; }, 1s);
  EXPECT_EQ(browser()->Downloads()->Text(), "deflated.bin was not downloaded: the download was cancelled");
  EXPECT_EQ(Left(), QStringList());
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(LargeDownload, SaveLinkAsFromTheContextMenuIsWrittenByTheProgram) {
  // Chromium asks for it as for a link with `download`: a document, no Accept header.
  EvalString("(() => { const a = document.createElement('a'); a.id = 'save'; a.href = '/large/stored.bin'; a.textContent = 'Save me';"
             " a.style = 'position:fixed;left:100px;top:200px;font-size:40px'; document.body.appendChild(a); return ''; })()");
  ASSERT_TRUE(AClickArrives());
  const QString path = Folder() + "/stored.bin";
  bool started = false;
  QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Started, browser(), [&] { started = true; });
  // The menu's "Save link as..." by its key; a key typed before the menu is up only reaches the page.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    Xdo(kAway);
    Xdo(QStringList{"mousemove", "--sync"} + CenterOf("save") + QStringList{"click", "3"});
    WaitUntil([] { return false; }, 1s);
    Xdo({"key", "k"});
    WaitUntil([&] { return started; }, 5s);
  }
  EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "Downloaded to " + path; }, 60s)) << browser()->Downloads()->Text().toStdString();
  EXPECT_EQ(browser()->DownloadList()->WrittenHere(), 1);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray got = f.readAll();
  const Bytes want = Stored();
  EXPECT_TRUE(got.size() == static_cast<qsizetype>(want.size()) && std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(got.constData())))
      << "not the entry's bytes (" << got.size() << " bytes)";
  EXPECT_EQ(Left(), QStringList({"stored.bin"}));
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
}

namespace {

// size zero bytes as a raw deflate stream, built from one compressed piece repeated (a full
// flush makes each piece stand alone), so that a huge entry costs the archive little; crc: theirs.
Bytes DeflatedZeros(std::uint64_t size, std::uint32_t& crc) {
  constexpr std::size_t kPiece = 1u << 20;
  const Bytes zeros(kPiece, 0);
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes piece(deflateBound(&z, kPiece) + 64), end(64);
  z.next_in = const_cast<Bytef*>(zeros.data());
  z.avail_in = kPiece;
  z.next_out = piece.data();
  z.avail_out = static_cast<uInt>(piece.size());
  deflate(&z, Z_FULL_FLUSH);
  piece.resize(piece.size() - z.avail_out);
  z.next_out = end.data();
  z.avail_out = static_cast<uInt>(end.size());
  deflate(&z, Z_FINISH);
  end.resize(end.size() - z.avail_out);
  deflateEnd(&z);
  Bytes raw;
  crc = 0;
  for (std::uint64_t i = 0; i < size / kPiece; ++i) {
    raw.insert(raw.end(), piece.begin(), piece.end());
    crc = static_cast<std::uint32_t>(crc32(crc, zeros.data(), kPiece));
  }
  raw.insert(raw.end(), end.begin(), end.end());
  return raw;
}

// A download that is still being written when its window goes.
class DownloadAtClose : public Browser {
 protected:
  static constexpr std::uint64_t kSize = 2ull << 30;
  e2e::BrowserSettings Settings() override {
    testsupport::ZipBuilder z = e2e::FixtureSite();
    std::uint32_t crc = 0;
    Bytes raw = DeflatedZeros(kSize, crc);
    z.Add({.name = "large/zeros.zip", .method = 8, .crc = crc, .uncompressedSize = kSize, .rawData = std::move(raw)});
    // A folder of the test's, which outlives the browser's own.
    return {.site = std::move(z), .prepare = [this](chromium::TEdgeBrowser& browser) { browser.LaunchSettings.DownloadFolder = QString::fromStdString(downloads.Path()); }};
  }
  testsupport::TempDir downloads;
};

}  // namespace

TEST_F(DownloadAtClose, StopsWithTheWindowAndLeavesNothing) {
  qint64 written = 0, total = 0;
  QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Progress, browser(), [&](const QString&, qint64 w, qint64 t) { written = w, total = t; });
  EvalString("(() => { const a = document.createElement('a'); a.href = '/large/zeros.zip'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()");
  ASSERT_TRUE(WaitUntil([&] { return written > 0; }, 60s)) << browser()->Downloads()->Text().toStdString();
  ASSERT_LT(written, total) << "the download ended before the window went";
  b.reset();  // the window goes, and with it the control, as when the user closes the program's
  QStringList left;
  QDirIterator it(QString::fromStdString(downloads.Path()), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) left << it.next();
  EXPECT_EQ(left, QStringList());
}

namespace {

// Sends the head of one download and then nothing, so that a download of Chromium's own stays
// running until it is cancelled.
constexpr char kStalledDownload[] = R"(
held = []
def answer(c):
    c.recv(65536); held.append(c)
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="stalled.bin"\r\n'
              b'Content-Length: 100000000\r\n\r\n' + b'x' * 65536)
)";

}  // namespace

TEST_F(Browser, TheBarCancelsADownloadOfChromiumsOwn) {
  // Not the archive's: Chromium fetches and writes it, and only its cancel can stop it.
  e2e::LoopbackServer server(kStalledDownload);
  ASSERT_TRUE(server.Up()) << "the loopback server did not start";
  const QString folder = browser()->LaunchSettings.DownloadFolder;
  bool midway = false;
  QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Progress, browser(), [&](const QString&, qint64 received, qint64) { midway |= received > 0; });
  EvalString(QString("(() => { const a = document.createElement('a'); a.href = '%1'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()").arg(server.Url("stalled.bin")));
  ASSERT_TRUE(WaitUntil([&] { return midway && browser()->Downloads()->Text() == "Downloading stalled.bin"; }, 30s))
      << browser()->Downloads()->Text().toStdString();
  EXPECT_EQ(browser()->DownloadList()->WrittenHere(), 0);
  browser()->Downloads()->CancelShown();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "stalled.bin was not downloaded: the download was cancelled or failed"; }, 30s))
      << browser()->Downloads()->Text().toStdString();
  QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QString& staging : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    for (const QString& f : QDir(folder + "/" + staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) left << staging + "/" + f;
  EXPECT_EQ(left, QStringList());
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");  // the page stays
}

namespace {

// Entries that neither a link nor an answer names, each with the type the server gives it.
struct UnnamedCase {
  const char* entry;
  const char* href;  // below /named/, as a link gives it
  const char* type;
  const char* name;
};
constexpr UnnamedCase kUnnamed[] = {
    {"a b.zip", "a%20b.zip?x=1#y", "application/zip", "a b.zip"},
    {"~tilde.zip", "~tilde.zip", "application/zip", "_tilde.zip"},
    {"a:b.zip", "a%3Ab.zip", "application/zip", "a_b.zip"},
    {"noext", "noext", "application/octet-stream", "noext"},
    {"a.xlt", "a.xlt?v=2", "application/vnd.ms-excel", "a.xls"},  // a query: the type's own extension
    {"a.eps2", "a.eps2?x", "application/postscript", "a.ps"},
    {"a.ifb", "a.ifb?q", "text/calendar", "a.ics"},
};

// What Chromium takes for the type (it looks at an office file's first bytes).
QByteArray UnnamedBody(std::string_view type) {
  return (type.find("ms-") != std::string_view::npos ? QByteArray("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) : QByteArray()) + QByteArray(600, '\0');
}

// The same, served by a loopback server with the type as the first two parts of the path.
constexpr char kTypedByPath[] = R"(
def answer(c):
    parts = c.recv(65536).split(b' ')[1].split(b'?')[0].split(b'/')
    kind = parts[1] + b'/' + parts[2]
    body = (b'\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1' if b'ms-' in kind else b'') + b'\0' * 600
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: ' + kind + b'\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body) + body)
    c.close()
)";

class UnnamedDownload : public Browser {
 protected:
  e2e::BrowserSettings Settings() override {
    testsupport::ZipBuilder z = e2e::FixtureSite();
    for (const UnnamedCase& c : kUnnamed) {
      const QByteArray body = UnnamedBody(c.type);
      z.Add({.name = std::string("named/") + c.entry, .data = Bytes(body.begin(), body.end()), .method = 8});
    }
    return {.site = std::move(z)};
  }
  // The name under which a plain link to href is saved; the file is removed, so that the next
  // download of the name gets no number.
  QString SavedName(const QString& href) {
    QString name;
    const QMetaObject::Connection started =
        QObject::connect(browser()->DownloadList(), &cdp::TDownloads::Started, browser(), [&](const QString&, const QString& n) { name = n; });
    EvalString(QString("(() => { const a = document.createElement('a'); a.href = '%1'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()").arg(href));
    const QString folder = browser()->LaunchSettings.DownloadFolder;
    const bool saved = WaitUntil([&] { return !name.isEmpty() && browser()->Downloads()->Text() == "Downloaded to " + folder + "/" + name; }, 30s);
    QObject::disconnect(started);
    if (!saved) return "(not saved: " + browser()->Downloads()->Text() + ")";
    QFile::remove(folder + "/" + name);
    return name;
  }
};

}  // namespace

TEST_F(UnnamedDownload, TheProgramNamesItsOwnAsChromiumNamesItsOwn) {
  e2e::LoopbackServer server(kTypedByPath);
  ASSERT_TRUE(server.Up()) << "the loopback server did not start";
  for (const UnnamedCase& c : kUnnamed) {
    const int before = browser()->DownloadList()->WrittenHere();
    const QString ours = SavedName(QString("/named/") + c.href);
    EXPECT_EQ(browser()->DownloadList()->WrittenHere(), before + 1) << c.href << ": not written by the program";
    const QString chromiums = SavedName(server.Url(QString(c.type) + "/" + c.href));
    EXPECT_EQ(browser()->DownloadList()->WrittenHere(), before + 1) << c.href << ": the loopback server's written by the program";
    EXPECT_EQ(ours.toStdString(), chromiums.toStdString()) << c.href;
    EXPECT_EQ(ours.toStdString(), c.name) << c.href;
  }
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");  // the page stays
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, NewWindowsAreWindowsOfOursServedFromTheArchive) {
  b->seen.uris.clear();
  const struct { const char* how; const char* js; const char* title; } cases[] = {
      {"a link with target=_blank", "(() => { const a = document.createElement('a'); a.href = '/docs/'; a.target = '_blank';"
                                    " document.body.appendChild(a); a.click(); a.remove(); })()", "docs"},
      {"window.open", "window.open('/frame.html')", "framed"},
      {"window.open with a size", "window.open('/data/info.json', 'info', 'width=420,height=300')", "belmarrow/data/info.json"},
  };
  for (const auto& c : cases) {
    WithGesture(c.js);
    chromium::PopupWindow* popup = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return (popup = PopupTitled(c.title)) != nullptr; }, 20s)) << c.how << ": " << DescribePopups();
    if (!popup) continue;
    EXPECT_EQ(popup->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey()) << c.how;
    // Chromium's window without tabs or an address bar, as it marks it.
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "WM_WINDOW_ROLE"});
    xprop.waitForFinished();
    EXPECT_TRUE(QString::fromUtf8(xprop.readAllStandardOutput()).contains("\"pop-up\"")) << c.how;
  }
  EXPECT_EQ(browser()->Popups().size(), 3u);
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/docs/") && b->seen.Saw("http://belmarrow/frame.html"));
  // No browser window of Chromium's own (tabs, an address bar) is on the desktop.
  // It would come with the pop-ups or a moment after them: none may, so this watches a while.
  RunFor(500ms);
  EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << DesktopWindows().toStdString();
  // The page that opened them still paints.
  EXPECT_EQ(EvalString("new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(() => ok(document.visibilityState))))"), "visible");

  // Closing one leaves the others.
  if (chromium::PopupWindow* docs = PopupTitled("docs")) docs->close();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().size() == 2 && !PopupTitled("docs"); }, 10s));
  EXPECT_NE(PopupTitled("framed"), nullptr);
  // A page that closes itself takes its window along.
  WithGesture("window.open('', 'info').close()");
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().size() == 1; }, 10s));
  if (chromium::PopupWindow* framed = PopupTitled("framed")) framed->close();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().empty(); }, 10s));
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, AWindowOfChromiumsThatItNeverShowsIsNeverShown) {
  // Chromium makes windows of its class that it keeps unmapped. The new-window catcher holds each
  // for a while, as it would a page's new window, and must then leave it as it was, unmapped.
  // A client other than the control's own: Qt's connection to the display.
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* c = x11->connection();
  const xcb_window_t embedded = browser()->EmbeddedWindow();
  xcb_get_property_reply_t* classReply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, embedded, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
  ASSERT_NE(classReply, nullptr);
  const std::string instanceAndClass(static_cast<const char*>(xcb_get_property_value(classReply)),
                                     static_cast<std::size_t>(xcb_get_property_value_length(classReply)));
  std::free(classReply);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(instanceAndClass.size()), instanceAndClass.data());
  xcb_flush(c);
  // The catcher holds it this long at most; neither meanwhile nor afterwards may it be mapped.
  RunFor(std::chrono::milliseconds(x11::X11WindowCatcher::kAdoptWithinMs) + 1500ms);
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->map_state, XCB_MAP_STATE_UNMAPPED) << "put on the desktop";
  std::free(a);
  xcb_destroy_window(c, w);
  xcb_flush(c);
}

TEST_F(Browser, WhatChromiumWouldShowInATabbedWindowShowsInAWindowOfOurs) {
  // A link opened in a new tab (a click with Ctrl held), the page's source (Ctrl+U): Chromium
  // would show each in a browser window of its own, with tabs and an address bar.
  if (QProcess::execute("xdotool", {"version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(AClickArrives());
  EvalString("(() => { const a = document.createElement('a'); a.id = 'tablink'; a.href = '/docs/'; a.textContent = 'Docs';"
             " a.style = 'position:fixed;left:40px;top:40px;font-size:40px'; document.body.appendChild(a); return ''; })()");
  const struct { const char* how; QStringList xdo; const char* title; } cases[] = {
      {"a link opened in a new tab", QStringList{"mousemove", "--sync"} + CenterOf("tablink") + QStringList{"keydown", "ctrl", "click", "1", "keyup", "ctrl"}, "docs"},
      {"the page's source", {"key", "ctrl+u"}, "view-source:belmarrow"},
  };
  for (const auto& c : cases) {
    Xdo(kAway);
    // Keys go to the page with the focus: ours, and not the window just opened.
    if (c.xdo.front() == "key") {
      // Brought back as a user would (a task bar, Alt+Tab): a request of the application's own
      // carries the time of the last event Qt read, which may come before the click that opened
      // the new tab, and mutter refuses such a request and leaves the new window on top. The
      // manager raises ours and gives it the focus a moment after it reports it active: a click
      // before then goes to the window still on top. The page has the focus once it is done.
      Xdo({"windowactivate", "--sync", QString::number(window()->winId())});
      WaitUntil([&] { return EvalString("String(document.hasFocus())") == "true"; }, 10s);
      Xdo(QStringList{"mousemove", "--sync"} + CenterOf("h") + QStringList{"click", "1"});
      EXPECT_TRUE(WaitUntil([&] { return EvalString("String(document.hasFocus())") == "true"; }, 10s))
          << c.how << ": ours at " << Place(window()) << (window()->isActiveWindow() ? " active" : " not active") << ", the active one "
          << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none") << "; " << DescribePopups();
    }
    Xdo(c.xdo);
    chromium::PopupWindow* popup = nullptr;
    const auto shown = [&] {
      for (chromium::PopupWindow* p : browser()->Popups())
        if (p->windowTitle().startsWith(c.title) && p->EmbeddedWindow() && p->isVisible()) popup = p;
      return popup != nullptr;
    };
    EXPECT_TRUE(WaitUntil(shown, 20s)) << c.how << ": " << DescribePopups();
    if (!popup) continue;
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "WM_WINDOW_ROLE"});
    xprop.waitForFinished();
    EXPECT_TRUE(QString::fromUtf8(xprop.readAllStandardOutput()).contains("\"pop-up\"")) << c.how;
  }
  // Chromium's own windows are gone: no page is left but ours.
  std::size_t pages = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const e2e::Result r = b->Command("Target.getTargets", {}, 5s);
    const cdp::Value* infos = r.value ? r.value->Get("targetInfos") : nullptr;
    pages = 0;
    if (const cdp::Array* all = infos ? infos->AsArray() : nullptr)
      for (const cdp::Value& info : *all) pages += info.StringOr("type") == "page";
    return pages == 1 + browser()->Popups().size();
  }, 10s)) << pages << " pages for " << DescribePopups();
  EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << DesktopWindows().toStdString();
  Xdo(kAway);
  for (chromium::PopupWindow* p : browser()->Popups()) p->close();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().empty(); }, 10s));
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, TheDeveloperToolsGoToTheDesktopAndTheNextNewWindowIsStillOurs) {
  // F12 opens Chromium's developer tools in a window of its own, for which no page's new window
  // waits. It belongs on the desktop, and the page's next new window in a window of ours: it
  // must neither take the tools' window nor be left to the desktop itself.
  if (QProcess::execute("xdotool", {"version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(AClickArrives());
  const auto chromiumsOnDesktop = [](const QString& title) {
    QStringList found;
    for (const QString& line : DesktopWindows().split('\n'))
      if (line.contains("quorvane-") && line.contains(title)) found << line;
    return found;
  };
  Xdo({"key", "F12"});
  EXPECT_TRUE(WaitUntil([&] { return !chromiumsOnDesktop("DevTools").isEmpty(); }, 20s)) << DesktopWindows().toStdString();

  WithGesture("window.open('/frame.html')");
  chromium::PopupWindow* popup = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return (popup = PopupTitled("framed")) != nullptr; }, 20s)) << DescribePopups();
  if (popup) {
    EXPECT_TRUE(WaitUntil([&] { return e2e::Command("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "_NET_WM_NAME"}).contains("\"framed\""); }, 10s))
        << "the pop-up shows " << Output("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "_NET_WM_NAME"});
  }
  // The page's window, were it left unadopted, would reach the desktop once the catcher gives up.
  RunFor(std::chrono::milliseconds(x11::X11WindowCatcher::kAdoptWithinMs) + 1000ms);
  EXPECT_EQ(chromiumsOnDesktop("DevTools").size(), 1) << DesktopWindows().toStdString();
  EXPECT_EQ(chromiumsOnDesktop("").size(), 1) << DesktopWindows().toStdString();

  e2e::Command("wmctrl", {"-c", "DevTools"});
  EXPECT_TRUE(WaitUntil([&] { return chromiumsOnDesktop("").isEmpty(); }, 10s)) << DesktopWindows().toStdString();
  for (chromium::PopupWindow* p : browser()->Popups()) p->close();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().empty(); }, 10s));
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, ChromiumsNewTabPageIsNeverShown) {
  // What Chromium's keys for a new window or a new tab make, were they to reach it (our windows
  // take them): its New Tab page, a page without an opener, in a browser window of its own.
  const e2e::Result made = b->Command("Target.createTarget", {{"url", "chrome://newtab/"}, {"newWindow", true}});
  ASSERT_TRUE(made.value) << made.error;
  const std::string id = made.value->StringOr("targetId");
  EXPECT_TRUE(WaitUntil([&] { return !b->Command("Target.getTargetInfo", {{"targetId", id}}, 5s).value; }, 10s)) << "the New Tab page stayed";
  // A pop-up of ours for it came within a second.
  EXPECT_FALSE(WaitUntil([&] { return !browser()->Popups().empty(); }, 3s)) << DescribePopups();
  EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << DesktopWindows().toStdString();
  EXPECT_TRUE(b->errors.empty());
}

namespace {

// Answers every request with one zip file, its second half a while after the first, so that
// Chromium is still fetching it after it has announced the download.
constexpr int kSlowZipSize = 300000;
constexpr char kSlowZip[] = R"(
body = bytes(i % 251 for i in range(300000))
def answer(c):
    c.recv(65536)
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body) + body[:100000])
    time.sleep(1.5)
    c.sendall(body[100000:]); c.close()
)";
QByteArray SlowZipBody() {
  QByteArray b(kSlowZipSize, '\0');
  for (int i = 0; i < kSlowZipSize; ++i) b[i] = static_cast<char>(i % 251);
  return b;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray ArchiveDownload() {
  const Bytes b = e2e::DownloadEntry();
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// A script that clicks a link made for it; attributes: what the link carries besides its href.
QString ClickLink(const QString& href, const QString& attributes) {
  return QString("(() => { const a = document.createElement('a'); a.href = '%1'; %2 document.body.appendChild(a); a.click(); a.remove(); })()")
      .arg(href, attributes);
}

}  // namespace

TEST_F(Browser, ANewWindowThatOnlyDownloadsGoesAwayAndItsDownloadArrives) {
  e2e::LoopbackServer server(kSlowZip);
  ASSERT_TRUE(server.Up()) << "the loopback server did not start";
  const QString folder = browser()->LaunchSettings.DownloadFolder;
  // Chromium makes a new page for each that opens a window (a link with `download` it follows
  // where it stands).
  int newPages = 0;
  QObject::connect(browser()->DevTools(), &cdp::DevToolsClient::TargetCreated, browser(), [&](const cdp::TargetInfo& t) { newPages += t.IsPage(); });
  const bool canClick = QProcess::execute("xdotool", {"version"}) == 0;
  if (canClick) {
    ASSERT_TRUE(AClickArrives());
    EvalString("(() => { const a = document.createElement('a'); a.id = 'tablink'; a.href = '/files/report.bin'; a.textContent = 'Report';"
               " a.style = 'position:fixed;left:40px;top:40px;font-size:40px'; document.body.appendChild(a); return ''; })()");
  }
  // js empty: the link above clicked with Ctrl held, which Chromium opens in a browser window of
  // its own (unshown), and closes itself once its download begins: no pop-up of ours may come
  // for it meanwhile.
  const struct { const char* how; QString js; bool opens; QString name; QByteArray bytes; } cases[] = {
      {"window.open of an entry that Chromium saves", "window.open('/files/report.bin')", true, "report.bin", ArchiveDownload()},
      {"a link with target=_blank to it", ClickLink("/files/report.bin", "a.target = '_blank';"), true, "report (1).bin", ArchiveDownload()},
      {"a link with download and target=_blank", ClickLink("/files/report.bin", "a.download = 'named.bin'; a.target = '_blank';"), false, "named.bin",
       ArchiveDownload()},
      {"a link to it opened in a new tab", "", true, "report (2).bin", ArchiveDownload()},
      // Still being fetched when its window goes.
      {"a link with target=_blank to a loopback server's zip", ClickLink(server.Url("site.zip"), "a.target = '_blank';"), true, "site.zip", SlowZipBody()},
  };
  for (const auto& c : cases) {
    newPages = 0;
    if (!c.js.isEmpty()) {
      WithGesture(c.js);
    } else if (canClick) {
      Xdo(kAway);
      Xdo(QStringList{"mousemove", "--sync"} + CenterOf("tablink") + QStringList{"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    } else {
      continue;
    }
    const QString path = folder + "/" + c.name;
    EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "Downloaded to " + path; }, 30s)) << c.how << ": " << browser()->Downloads()->Text().toStdString();
    EXPECT_TRUE(ReadAll(path) == c.bytes) << c.how << ": " << c.name.toStdString() << " is not what was sent";
    EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().empty(); }, 10s)) << c.how << ": " << DescribePopups();
    // Nor did it come later, nor go to the desktop.
    RunFor(std::chrono::milliseconds(x11::X11WindowCatcher::kAdoptWithinMs));
    EXPECT_TRUE(browser()->Popups().empty()) << c.how << ": " << DescribePopups();
    EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << c.how << ": " << DesktopWindows().toStdString();
    if (c.opens) {
      EXPECT_GE(newPages, 1) << c.how;
    }
    for (chromium::PopupWindow* p : browser()->Popups()) p->close();  // so that the next case starts without
    WaitUntil([&] { return browser()->Popups().empty(); }, 10s);
  }
  // The page that opened them stays, shown.
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
  EXPECT_EQ(EvalString("new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(() => ok(document.visibilityState))))"), "visible");
  EXPECT_TRUE(browser()->isVisible());
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, ANewWindowThatShowedSomethingStaysWhenItDownloads) {
  const QString folder = browser()->LaunchSettings.DownloadFolder;
  const struct { const char* how; const char* js; const char* title; const char* name; } cases[] = {
      {"a pop-up that showed a page", "window.w = window.open('/docs/')", "docs", "report.bin"},
      {"a pop-up the page wrote into", "window.w = window.open(''); w.document.write('<title>preparing</title><p>Preparing the report'); w.document.close()",
       "preparing", "report (1).bin"},
  };
  for (const auto& c : cases) {
    WithGesture(c.js);
    chromium::PopupWindow* popup = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (popup = PopupTitled(c.title)) != nullptr; }, 20s)) << c.how << ": " << DescribePopups();
    EvalString("w.location.href = '/files/report.bin'; ''");
    const QString path = folder + "/" + c.name;
    EXPECT_TRUE(WaitUntil([&] { return browser()->Downloads()->Text() == "Downloaded to " + path; }, 30s)) << c.how << ": " << browser()->Downloads()->Text().toStdString();
    RunFor(1s);
    EXPECT_NE(PopupTitled(c.title), nullptr) << c.how << ": " << DescribePopups();
  }
  EXPECT_EQ(browser()->Popups().size(), 2u) << DescribePopups();
  for (chromium::PopupWindow* p : browser()->Popups()) p->close();
  EXPECT_TRUE(WaitUntil([&] { return browser()->Popups().empty(); }, 10s));
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Browser, FetchAndXhrGetTheEntrysBytesAndType) {
  EXPECT_EQ(EvalString("fetch('/data/info.json').then(r => r.headers.get('content-type') + ' ' + r.status + ' ' + r.statusText)"),
            "application/json 200 OK");
  EXPECT_EQ(EvalString("fetch('/data/info.json').then(r => r.json()).then(j => j.name + j.entries)"), "belmarrow3");
  EXPECT_EQ(EvalString("new Promise(ok => { const x = new XMLHttpRequest(); x.open('GET', '/data/info.json');"
                       " x.onload = () => ok(x.getResponseHeader('Content-Type') + ' ' + x.responseText); x.send(); })"),
            "application/json {\"name\": \"belmarrow\", \"entries\": 3}");
}

TEST_F(Browser, DirectoriesGetTheirDefaultDocument) {
  for (const char* path : {"/docs/", "/docs"})
    EXPECT_EQ(EvalString(QString("fetch('%1').then(r => r.text().then(t => r.headers.get('content-type') + ' ' + t))").arg(path)),
              "text/html <title>docs</title><p>documents</p>")
        << path;
}

TEST_F(Browser, AnIframeIsServedToo) {
  EXPECT_EQ(EvalString("new Promise(ok => { const f = document.createElement('iframe'); f.src = 'frame.html';"
                       " f.onload = () => ok(f.contentDocument.getElementById('inner').textContent); document.body.appendChild(f); })"),
            "inside the frame");
}

TEST_F(Browser, AMissingFileIsNotFoundAndAnotherHostIsLeftToTheBrowser) {
  b->seen.uris.clear();
  EXPECT_EQ(EvalString("fetch('/missing.css').then(r => 'answered ' + r.status, e => 'failed ' + e.name)"), "answered 404");
  EXPECT_TRUE(b->seen.Saw("http://belmarrow/missing.css"));
  EXPECT_EQ(EvalString("fetch('http://elsewhere.invalid/x.css').then(r => 'answered', e => 'failed ' + e.name)"), "failed TypeError");
  EXPECT_FALSE(b->seen.Saw("elsewhere"));
}

TEST_F(Browser, AnEmptyEntry) {
  EXPECT_EQ(EvalString("fetch('/empty.txt').then(r => r.arrayBuffer().then(b => r.status + ' ' + b.byteLength + ' ' + r.headers.get('content-type')))"),
            "200 0 text/plain");
}

TEST_F(Browser, ALargeEntryArrivesByteExact) {
  // A page on the virtual host is no secure context, so no crypto.subtle: FNV-1a on both sides.
  const Bytes big = e2e::LargeEntry();
  std::uint32_t h = 2166136261u;
  for (const auto b : big) h = (h ^ b) * 16777619u;
  EXPECT_EQ(EvalString("fetch('/big.bin').then(r => r.arrayBuffer()).then(buf => { const a = new Uint8Array(buf); let h = 2166136261;"
                       " for (let i = 0; i < a.length; i++) h = Math.imul(h ^ a[i], 16777619) >>> 0; return a.length + ' ' + h; })"),
            std::to_string(big.size()) + " " + std::to_string(h));
}

TEST_F(Browser, ARangeGetsExactlyTheBytesAskedFor) {
  auto fnv = [](const Bytes& b, std::size_t from, std::size_t count) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = from; i < from + count; ++i) h = (h ^ b[i]) * 16777619u;
    return h;
  };
  const QByteArray wav = e2e::Wav(3.0);
  const struct Entry { const char* path; Bytes bytes; } entries[] = {
      {"/big.bin", e2e::LargeEntry()},                   // stored
      {"/sound.wav", Bytes(wav.begin(), wav.end())},     // deflated
  };
  for (const auto& e : entries) {
    const std::size_t size = e.bytes.size();
    const struct Case { std::string range; int status; std::size_t first, count; } cases[] = {
        {"bytes=1000-1999", 206, 1000, 1000},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 5000), 206, size - 10, 10},
        {"bytes=-100", 206, size - 100, 100},
        {"bytes=" + std::to_string(size - 7) + "-", 206, size - 7, 7},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
        {"bytes=0-1,5-9", 200, 0, size},
    };
    for (const auto& c : cases) {
      const std::string expected = std::to_string(c.status) + " " + std::to_string(c.count) + " " +
                                   std::to_string(c.status == 416 ? 0 : fnv(e.bytes, c.first, c.count));
      EXPECT_EQ(EvalString(QString("fetch('%1', {headers: {Range: '%2'}}).then(r => r.arrayBuffer().then(buf => {"
                                   " const a = new Uint8Array(buf); let h = 2166136261;"
                                   " for (let i = 0; i < a.length; i++) h = Math.imul(h ^ a[i], 16777619) >>> 0;"
                                   " return r.status + ' ' + a.length + ' ' + (r.status == 416 ? 0 : h); }))")
                               .arg(e.path, QString::fromStdString(c.range))),
                expected)
          << e.path << " " << c.range;
    }
  }
}

// A Chromium that dies, or that stops answering (a command of ours waits past its limit for the
// reply), is started again and shows the page it showed.
TEST_F(Browser, ABrowserThatDiesOrStopsAnsweringComesBackWithThePageItShowed) {
  struct Case {
    const char* what;
    int signal;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"stopped", SIGSTOP}}) {
    browser()->Navigate(u"http://belmarrow/docs/");
    ASSERT_TRUE(WaitUntil([&] { return EvalString("location.href + ' ' + document.title") == "http://belmarrow/docs/ docs"; }, 30s)) << c.what;
    const qint64 first = browser()->BrowserPid();
    b->seen.uris.clear();
    browser()->DevTools()->SetReplyLimit(3s);
    ::kill(static_cast<pid_t>(first), c.signal);
    // A command to wait for: this one fails, or one sent before it does and the run goes with it.
    std::string error;
    if (c.signal == SIGSTOP) browser()->DevTools()->Send("Target.getTargets", {}, {}, nullptr, [&](const cdp::Value*, const std::string& e) { error = e; });
    ASSERT_TRUE(WaitUntil([&] { return browser()->HasWebView() && browser()->BrowserPid() != first; }, 60s)) << c.what;
    if (!error.empty()) {
      EXPECT_EQ(error, "Chromium did not answer Target.getTargets within 3 s");
    }
    // The same page, from the archive again: the server registered its filter anew.
    EXPECT_TRUE(WaitUntil([&] { return EvalString("location.href + ' ' + document.title + ' ' + document.body.textContent") == "http://belmarrow/docs/ docs documents"; }, 30s))
        << c.what << ": " << EvalString("location.href + ' ' + document.title");
    EXPECT_TRUE(b->seen.Saw("http://belmarrow/docs/")) << c.what;
    EXPECT_TRUE(b->errors.empty()) << c.what << ": " << rtl::StringToUtf8(b->errors.front());
    EXPECT_EQ(SandboxOff(browser()->BrowserPid()), ::geteuid() == 0) << "the sandbox is on exactly for an unprivileged user";
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0) << c.what << ": the Chromium that was left is gone";
  }
}

TEST_F(Browser, ASoundPlaysAndSeeks) {
  EXPECT_EQ(EvalString("new Promise((ok, no) => { const a = new Audio('/sound.wav'); a.muted = true;"
                       " a.onerror = () => no(new Error('media error ' + (a.error && a.error.code)));"
                       " a.oncanplay = () => { a.oncanplay = null; a.onseeked = () => ok(Math.round(a.duration) + ' ' + a.seekable.length + ' ' + (a.currentTime >= 2));"
                       " a.currentTime = 2; }; a.play().catch(() => {}); })"),
            "3 1 true");
}

TEST_F(Browser, ClicksAndTypingReachThePage) {
  if (QProcess::execute("xdotool", {"version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(AClickArrives());

  Xdo(QStringList{"mousemove", "--sync"} + CenterOf("field") + QStringList{"click", "1"});
  WaitUntil([&] { return EvalString("document.activeElement.id") == "field"; }, 5s);
  // Chromium counts itself active only while it holds the X keyboard focus; without it a
  // drop-down closes as soon as it opens.
  EXPECT_TRUE(WaitUntil([&] { return EvalString("String(document.hasFocus())") == "true"; }, 5s));
  // Typing reaches the page wherever the pointer is, not only while it is over the browser.
  const QPoint outside = window()->mapToGlobal(QPoint(window()->width() + 40, 10));
  Xdo({"mousemove", "--sync", QString::number(outside.x()), QString::number(outside.y())});
  Xdo({"type", "--delay", "20", "hello"});
  EXPECT_TRUE(WaitUntil([&] { return EvalString("document.getElementById('field').value") == "hello"; }, 10s))
      << EvalString("document.getElementById('field').value");

  // The drop-down opens on a click and takes a choice from the keyboard while it is open.
  EvalString("window.pickOpened = false; document.getElementById('pick').addEventListener('mousedown', () => window.pickOpened = true); ''");
  Xdo(QStringList{"mousemove", "--sync"} + CenterOf("pick") + QStringList{"click", "1"});
  WaitUntil([&] { return EvalString("String(window.pickOpened)") == "true"; }, 5s);
  // Open, and still open a while later: a Chromium that loses the focus closes it at once. (It
  // may take a moment to open on a loaded machine.)
  EXPECT_TRUE(WaitUntil([&] { return EvalString("String(document.getElementById('pick').matches(':open'))") == "true"; }, 5s));
  RunFor(300ms);  // a Chromium without the focus would close it within this
  EXPECT_EQ(EvalString("String(document.getElementById('pick').matches(':open'))"), "true");
  EXPECT_EQ(EvalString("String(document.hasFocus())"), "true");
  Xdo({"key", "--delay", "100", "Down", "Down", "Return"});
  EXPECT_TRUE(WaitUntil([&] { return EvalString("document.getElementById('pick').value") == "three"; }, 10s))
      << EvalString("document.getElementById('pick').value");
  EXPECT_TRUE(WaitUntil([&] { return EvalString("String(document.getElementById('pick').matches(':open'))") == "false"; }, 5s));
}

namespace {

// A module graph of .mjs files with a JSON module, a dynamic import, a module worker, and a
// WebAssembly module (add(a, b)) compiled and instantiated as it streams in.
testsupport::ZipBuilder ModuleSite() {
  testsupport::ZipBuilder z;
  z.Add("index.html", "<title>modules</title><script type=module src=main.mjs></script>");
  z.Add("main.mjs",
        "import { twice } from './lib/twice.mjs';\n"
        "import data from './data.json' with { type: 'json' };\n"
        "window.graph = twice(data.n);\n");
  z.Add("lib/twice.mjs", "export const twice = n => 2 * n;\n");
  z.Add("lib/late.mjs", "export default 'late';\n");
  z.Add("data.json", "{\"n\": 21}");
  z.Add("worker.mjs", "import { twice } from './lib/twice.mjs';\nonmessage = e => postMessage(twice(e.data));\n");
  z.Add("common.cjs", "module.exports = 1;\n");
  const std::uint8_t wasm[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,
                               0x03, 0x02, 0x01, 0x00, 0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00, 0x0a, 0x09, 0x01,
                               0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b};
  z.Add({"add.wasm", testsupport::Bytes(std::begin(wasm), std::end(wasm))});
  return z;
}

class Modules : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override { return {.site = ModuleSite(), .size = {500, 400}}; }
};

}  // namespace

TEST_F(Modules, ModuleScriptsWorkersAndWebAssemblyRunFromTheArchive) {
  const struct { const char* what; const char* js; const char* expected; } cases[] = {
      {"a module graph with a JSON module", "new Promise(ok => { const t = () => window.graph ? ok(String(window.graph)) : setTimeout(t, 50); t(); })", "42"},
      {"a dynamic import", "import('/lib/late.mjs').then(m => m.default)", "late"},
      {"a module worker", "new Promise((ok, no) => { const w = new Worker('/worker.mjs', {type: 'module'});"
                          " w.onmessage = e => ok(String(e.data)); w.onerror = e => no(String(e.message)); w.postMessage(5); })", "10"},
      {"WebAssembly.instantiateStreaming", "WebAssembly.instantiateStreaming(fetch('/add.wasm')).then(r => String(r.instance.exports.add(2, 3)))", "5"},
      {"WebAssembly.compileStreaming", "WebAssembly.compileStreaming(fetch('/add.wasm')).then(m => WebAssembly.instantiate(m))"
                                       ".then(i => String(i.exports.add(40, 2)))", "42"},
      {"the types they came with", "Promise.all(['/main.mjs', '/common.cjs', '/add.wasm'].map(u => fetch(u).then(r => r.headers.get('content-type'))))"
                                   ".then(t => t.join(' '))", "text/javascript text/javascript application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalString(c.js), c.expected) << c.what;
  EXPECT_TRUE(b->errors.empty());
}

namespace {

// Twenty minutes of sound, some 19 MB stored: more than two of the pieces a media element gets
// of a body to its end.
class LongMedia : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override {
    testsupport::ZipBuilder z;
    z.Add("index.html", "<title>long</title>");
    const QByteArray wav = e2e::Wav(1200);
    z.Add({.name = "long.wav", .data = testsupport::Bytes(wav.begin(), wav.end()), .method = 0});
    z.Add({.name = "damaged.wav", .data = testsupport::Bytes(wav.begin(), wav.end()), .method = 0, .crc = 0x12345678});
    // It plays without anyone's click first.
    auto prepare = [](chromium::TEdgeBrowser& b) { b.LaunchSettings.ExtraArguments = {"--autoplay-policy=no-user-gesture-required"}; };
    return {.site = std::move(z), .size = {500, 400}, .prepare = prepare};
  }
};

}  // namespace

TEST_F(LongMedia, AMediaElementSeeksPastThePiecesItIsGiven) {
  EXPECT_EQ(EvalString("new Promise((ok, no) => { const a = new Audio('/long.wav'); a.muted = true; window.a = a;"
                       " a.onerror = () => no(new Error('media error ' + (a.error && a.error.code)));"
                       " a.onloadedmetadata = () => { a.onseeked = () => ok(Math.round(a.duration) + ' ' + (a.currentTime >= 1100)); a.currentTime = 1100; }; })"),
            "1200 true");
  // What is played there came from the body's last piece.
  EXPECT_TRUE(WaitUntil([&] {
    return EvalString("(() => { const b = window.a.buffered; for (let i = 0; i < b.length; ++i) if (b.start(i) <= 1100 && b.end(i) > 1101) return 'yes';"
                      " return 'no'; })()") == "yes";
  }, 20s)) << EvalString("(() => { const b = window.a.buffered, r = []; for (let i = 0; i < b.length; ++i) r.push(b.start(i) + '-' + b.end(i)); return r.join(' '); })()");
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(LongMedia, ADamagedSoundFailsItsElementAtOnce) {
  // Its first piece is read before the entry is found damaged; what it asks for after that is
  // refused. A refusal the element takes for a network fault it retries for half a minute,
  // standing still without an error all that while. Its error says the network (2) once it knew
  // what it plays, that it cannot play it (4) when the refusal came first.
  const auto started = std::chrono::steady_clock::now();
  const std::string failed = EvalString("new Promise(ok => { const a = new Audio('/damaged.wav'); a.muted = true;"
                                        " a.onerror = () => ok('error ' + a.error.code); a.onloadedmetadata = () => { a.currentTime = 600; a.play().catch(() => {}); }; })");
  EXPECT_TRUE(failed == "error 2" || failed == "error 4") << failed;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(b->errors.empty());
  for (const rtl::String& e : b->errors) EXPECT_EQ(rtl::StringToUtf8(e), "The zip entry \"damaged.wav\" is damaged: it failed its check");
}

namespace {

// What a web server's answers let pages rely on: a folder's slash, a missing file's 404, a
// length for every body, XML shown as XML.
testsupport::ZipBuilder AnswersSite() {
  testsupport::ZipBuilder z;
  z.Add("index.html", "<title>answers</title>");
  z.Add("docs/index.html", "<title>docs</title><link rel=stylesheet href=\"style.css\"><p>documents");
  z.Add("docs/style.css", "body { color: rgb(1, 2, 3) }");
  z.Add("feed.xml",
        "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"feed.xsl\"?>\n"
        "<rss version=\"2.0\"><channel><title>Belmarrow news</title><item><title>One</title></item><item><title>Two</title></item></channel></rss>");
  z.Add("feed.xsl",
        "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><html><head><title>feed</title></head><body><h1 id=\"feed-title\"><xsl:value-of select=\"rss/channel/title\"/></h1>"
        "<ul><xsl:for-each select=\"rss/channel/item\"><li><xsl:value-of select=\"title\"/></li></xsl:for-each></ul></body></html>"
        "</xsl:template></xsl:stylesheet>");
  z.Add({.name = "four.bin", .data = testsupport::PseudoRandom(4 << 20, 4), .method = 0});
  return z;
}

class Answers : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override { return {.site = AnswersSite(), .size = {600, 400}}; }
  // Navigates and waits until the page at url has loaded.
  ::testing::AssertionResult Shows(const std::string& navigateTo, const std::string& url) {
    browser()->Navigate(rtl::Utf8ToString(navigateTo));
    if (WaitUntil([&] { return EvalString("location.href + ' ' + document.readyState") == url + " complete"; }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shown instead: " << EvalString("location.href + ' ' + document.readyState + ' ' + document.title");
  }
  std::string Text() { return EvalString("document.body ? document.body.innerText : ''"); }
};

}  // namespace

TEST_F(Answers, AMissingPathIsNotFoundWithAPageThatNamesIt) {
  // fetch() gets an answer, not a network error; the path in it is text, not markup.
  EXPECT_EQ(EvalString("fetch('/data/missing<b>.json').then(r => r.text().then(t => r.status + ' ' + r.statusText + ' ' + r.headers.get('content-type')"
                       " + ' ' + t.includes('/data/missing&lt;b&gt;.json') + ' ' + t.includes('<b>')), e => 'failed ' + e)"),
            "404 Not Found text/html; charset=utf-8 true false");
  // A navigation shows that page, and never Chromium's own error page.
  ASSERT_TRUE(Shows("http://belmarrow/nowhere/page.html", "http://belmarrow/nowhere/page.html"));
  EXPECT_EQ(EvalString("String(performance.getEntriesByType('navigation')[0].responseStatus)"), "404");
  const std::string text = Text();
  EXPECT_NE(text.find("/nowhere/page.html"), std::string::npos) << text;
  EXPECT_EQ(text.find("reached"), std::string::npos) << text;
  EXPECT_TRUE(b->errors.empty());
}

TEST_F(Answers, AFolderWithoutItsSlashIsSentToItAndItsRelativeLinksHold) {
  ASSERT_TRUE(Shows("http://belmarrow/docs", "http://belmarrow/docs/"));
  EXPECT_EQ(EvalString("document.title"), "docs");
  EXPECT_EQ(EvalString("getComputedStyle(document.body).color"), "rgb(1, 2, 3)");
  // The query goes along.
  EXPECT_EQ(EvalString("fetch('/docs?x=1').then(r => r.redirected + ' ' + r.url + ' ' + r.status)"), "true http://belmarrow/docs/?x=1 200");
  EXPECT_EQ(EvalString("fetch('/docs/', {redirect: 'manual'}).then(r => r.type + ' ' + r.status)"), "basic 200");
}

TEST_F(Answers, AnXmlFeedIsShownThroughItsStyleSheet) {
  ASSERT_TRUE(Shows("http://belmarrow/feed.xml", "http://belmarrow/feed.xml"));
  EXPECT_EQ(EvalString("document.getElementById('feed-title') ? document.getElementById('feed-title').textContent : document.documentElement.outerHTML.slice(0, 200)"),
            "Belmarrow news");
  EXPECT_EQ(EvalString("[...document.querySelectorAll('li')].map(li => li.textContent).join(' ')"), "One Two");
  EXPECT_EQ(EvalString("fetch('/feed.xml').then(r => r.headers.get('content-type'))"), "application/xml");
  EXPECT_TRUE(browser()->Downloads()->Text().isEmpty()) << browser()->Downloads()->Text().toStdString();
}

TEST_F(Answers, TheProgressOfALargeBodyKnowsItsTotal) {
  EXPECT_EQ(EvalString("new Promise(ok => { const x = new XMLHttpRequest(); const seen = new Set();"
                       " x.onprogress = e => seen.add(e.lengthComputable + ' ' + e.total);"
                       " x.onload = () => ok([...seen].join(', ') + ' / ' + x.response.byteLength);"
                       " x.open('GET', '/four.bin'); x.responseType = 'arraybuffer'; x.send(); })"),
            "true 4194304 / 4194304");
  EXPECT_EQ(EvalString("fetch('/four.bin').then(r => r.headers.get('content-length'))"), "4194304");
  EXPECT_EQ(EvalString("fetch('/four.bin', {headers: {Range: 'bytes=10-19'}}).then(r => r.status + ' ' + r.headers.get('content-length'))"), "206 10");
  EXPECT_EQ(EvalString("fetch('/nowhere').then(r => r.text().then(t => String(Number(r.headers.get('content-length')) == new TextEncoder().encode(t).length)))"), "true");
}

namespace {

// A browser on the site that one function of the test's builds.
template <testsupport::ZipBuilder (*MakeSite)()>
class OnSite : public e2e::BrowserTest {
 protected:
  e2e::BrowserSettings Settings() override { return {.site = MakeSite(), .size = {600, 400}}; }
};

// A single-page app with a page of its own for what it lacks, as static hosts serve it.
testsupport::ZipBuilder AppWithItsNotFoundPage() {
  testsupport::ZipBuilder z;
  z.Add("index.html", "<title>app</title>");
  z.Add("404.html", "<title>app routes</title><p id=route></p><script>document.getElementById('route').textContent = location.pathname</script>");
  return z;
}
using SiteNotFoundPage = OnSite<AppWithItsNotFoundPage>;

// A site zipped with its folder: nothing at the archive's top but that folder.
testsupport::ZipBuilder SiteZippedWithItsFolder() {
  testsupport::ZipBuilder z;
  z.Add("my-site/index.html", "<title>the site</title>");
  z.Add("my-site/css/style.css", "body {}");
  return z;
}
using SiteInAFolder = OnSite<SiteZippedWithItsFolder>;

}  // namespace

TEST_F(SiteNotFoundPage, IsWhatAMissingPathGetsWith404) {
  browser()->Navigate(u"http://belmarrow/users/42");
  EXPECT_TRUE(WaitUntil([&] { return EvalString("document.title + ' ' + document.getElementById('route').textContent") == "app routes /users/42"; }, 20s))
      << EvalString("location.href + ' ' + document.title");
  EXPECT_EQ(EvalString("String(performance.getEntriesByType('navigation')[0].responseStatus)"), "404");
  EXPECT_EQ(EvalString("fetch('/missing.json').then(r => r.text().then(t => r.status + ' ' + r.headers.get('content-type') + ' ' + t.startsWith('<title>app routes')))"),
            "404 text/html true");
  EXPECT_EQ(EvalString("fetch('/404.html').then(r => String(r.status))"), "200");
}

TEST_F(SiteInAFolder, TheStartPageSaysWhereTheSiteLiesAndHowToZipIt) {
  // The start page loaded (the fixture waited for it): it is ours, and says what to do.
  EXPECT_EQ(EvalString("String(performance.getEntriesByType('navigation')[0].responseStatus)"), "404");
  const std::string text = EvalString("document.body.innerText");
  for (const char* part : {"index.html", "my-site/", "zip -r", "cd my-site"}) EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  EXPECT_EQ(text.find("reached"), std::string::npos) << text;
}

TEST_F(LongMedia, EverySeekLandsWithItsSoundAtHandAndPlayGoesOnAcrossThePieces) {
  // Ten seeks spread over the sound, each to a place not read before: the element has what
  // plays there when it says it has seeked. Then it plays on at 16 times its speed through
  // pieces that each begin where the last ended, past the first few (a quarter MiB is 16 s).
  EXPECT_EQ(EvalString(R"((async () => {
    const a = new Audio('/long.wav'); a.muted = true; window.a = a;
    await new Promise((ok, no) => { a.onloadedmetadata = ok; a.onerror = () => no(new Error('media error ' + (a.error && a.error.code))); });
    const wrong = [];
    for (let i = 0; i < 10; ++i) {
      const to = a.duration * ((i * 7 % 10) + 0.5) / 10;
      await new Promise(ok => { a.onseeked = ok; a.currentTime = to; });
      if (Math.abs(a.currentTime - to) > 1 || a.readyState < 2) wrong.push(to + ': at ' + a.currentTime + ', ready ' + a.readyState);
    }
    return wrong.join('; ') || 'all landed';
  })())"), "all landed");
  EXPECT_EQ(EvalString(R"((async () => {
    const a = window.a, from = a.currentTime;
    a.playbackRate = 16;
    await a.play();
    const until = performance.now() + 40000;
    while (a.currentTime - from < 120 && !a.error && performance.now() < until) await new Promise(ok => setTimeout(ok, 100));
    a.pause();
    return a.currentTime - from >= 120 ? 'played on' : 'stopped after ' + (a.currentTime - from) + ' s' + (a.error ? ', error ' + a.error.code : '');
  })())"), "played on");
  EXPECT_TRUE(b->errors.empty());
}

TEST(BrowserEngine, AMissingChromiumReportsAFailedCreation) {
  struct Recorder {
    std::vector<com::HRESULT> results;
    void OnCreated(webview::TCustomEdgeBrowser*, com::HRESULT r) { results.push_back(r); }
  } rec;
  TempDir dir;
  chromium::TEdgeBrowser b;
  b.LaunchSettings.BrowserExecutable = "/nonexistent/chromium";
  b.SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
  b.OnCreateWebViewCompleted = webview::TWebViewStatusEvent::Of<&Recorder::OnCreated>(&rec);
  std::vector<rtl::String> reported;
  b.OnError = [&](const rtl::String& m) { reported.push_back(m); };
  EXPECT_FALSE(b.Navigate(u"http://belmarrow/"));
  // From inside Navigate, what is missing first, as a browser runtime that is not installed.
  EXPECT_EQ(reported, std::vector<rtl::String>{u"The browser engine that QUORVANE_BROWSER names, \"/nonexistent/chromium\", was not found or cannot be run"});
  EXPECT_EQ(rec.results, std::vector<com::HRESULT>{com::HRESULT_FILE_NOT_FOUND});
  EXPECT_FALSE(b.HasWebView());
}

namespace {

// A control of its own in a window of its own, with what it reports: no archive, and no page
// until the test has settled how Chromium starts.
e2e::BrowserSettings Bare() { return {.site = std::nullopt, .start = std::nullopt, .size = {500, 400}}; }

}  // namespace

TEST(BrowserEngine, AChromiumThatDiesAgainAndAgainIsGivenUpAndReported) {
  // Chromium runs until the marker exists, then every start ends at once. The marker is set
  // only once the web view is up: its creation may itself start over (a window that escaped).
  e2e::SiteBrowser s(Bare());
  const std::string marker = s.dir.File("dying"), script = s.dir.File("chromium.sh");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nif [ -e '" << marker << "' ]; then exit 1; fi\nexec '"
        << chromium::FindChromium().toStdString() << "' \"$@\"\n";
  }
  ::chmod(script.c_str(), 0755);
  s.browser->LaunchSettings.BrowserExecutable = QString::fromStdString(script);
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(WaitUntil([&] { return s.browser->HasWebView(); }, 60s));
  std::ofstream{marker};
  ::kill(static_cast<pid_t>(s.browser->BrowserPid()), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !s.errors.empty(); }, 30s));
  EXPECT_EQ(s.errors, std::vector<rtl::String>{u"The browser engine has ended unexpectedly"});
  EXPECT_FALSE(s.browser->HasWebView());
  EXPECT_EQ(s.created, std::vector<com::HRESULT>{com::S_OK});  // the restarts never came up
  // A navigation afterwards tries again, as after any failure.
  std::remove(marker.c_str());
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(WaitUntil([&] { return s.browser->HasWebView(); }, 60s));
  EXPECT_EQ(s.created, (std::vector<com::HRESULT>{com::S_OK, com::S_OK}));
}

TEST(BrowserEngine, AWindowThatEscapedTheEmbeddingMakesItStartOver) {
  e2e::SiteBrowser s(Bare());
  s.browser->LaunchSettings.LetFirstWindowEscape = true;
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(WaitUntil([&] { return s.browser->HasWebView(); }, 90s));
  // The window let escape makes the engine start over; a Chromium that makes a second window
  // of the class has that one taken in the first run instead.
  EXPECT_TRUE(s.browser->StartsOver() > 0 || s.browser->LetAWindowEscape()) << "no window was let escape";
  EXPECT_EQ(s.created, std::vector<com::HRESULT>{com::S_OK});  // once, for the web view that stayed
  EXPECT_NE(s.browser->EmbeddedWindow(), 0u);
  // No stray browser window is left on the desktop: it would be mapped a moment after the
  // start over, so this watches a while.
  RunFor(1s);
  EXPECT_FALSE(e2e::WindowList(true).contains("quorvane-")) << "a Chromium window is on the desktop";
}

TEST(BrowserEngine, APreparedEngineStartsUnseenAndIsEmbeddedOnceNavigated) {
  // As the program opens a large archive on another thread: our window not shown yet, our event
  // loop running while Chromium starts and makes its window.
  e2e::SiteBrowser s({.start = std::nullopt, .show = false});
  s.browser->PrepareEngine();
  const auto desktop = [](const QStringList& args) {
    QProcess p;
    p.start(args.first(), args.mid(1));
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput());
  };
  ASSERT_TRUE(WaitUntil([&] { return desktop({"xwininfo", "-root", "-tree"}).contains("quorvane-"); }, 60s)) << "Chromium made no window";
  RunFor(2s);  // a window manager would have shown it by now; the engine comes up meanwhile
  EXPECT_FALSE(e2e::WindowList(true).contains("quorvane-")) << "Chromium's window is on the desktop";
  EXPECT_TRUE(s.created.empty());  // nothing is told before the navigation
  EXPECT_FALSE(s.browser->HasWebView());
  s.window->show();
  s.browser->Navigate(u"http://belmarrow/");
  ASSERT_TRUE(WaitUntil([&] { return s.EvalString("document.readyState") == "complete"; }, 60s));
  EXPECT_EQ(s.EvalString("location.href"), "http://belmarrow/");
  EXPECT_EQ(s.browser->StartsOver(), 0);
  EXPECT_EQ(s.created, std::vector<com::HRESULT>{com::S_OK});
  EXPECT_NE(s.browser->EmbeddedWindow(), 0u);
  EXPECT_FALSE(e2e::WindowList(true).contains("quorvane-")) << "Chromium's window is on the desktop";
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(QImage::fromData(e2e::Png(16, 16, 0xcc6633)))));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// An archive of a page and entries a stored and a deflated one of each way of reading (whole
// into memory below 1 MiB, read as sent above), deflated in stored blocks, so that a changed byte
// still inflates and only the check can tell.
constexpr struct ChangedEntry { const char* name; std::uint16_t method; std::size_t size; } kChanged[] = {
    {"s.bin", 0, 3u << 20}, {"d.bin", 8, 3u << 20}, {"small-s.bin", 0, 300000}, {"small-d.bin", 8, 300000}};

Bytes ChangedContent(std::size_t i) { return PseudoRandom(kChanged[i].size, static_cast<std::uint32_t>(40 + i)); }

ZipBuilder ChangingSite() {
  ZipBuilder b;
  b.Add("index.html", "<title>changing</title><h1 id=h>changing</h1>", 0);
  for (std::size_t i = 0; i < std::size(kChanged); ++i) {
    const Bytes data = ChangedContent(i);
    ZipEntrySpec e{.name = kChanged[i].name, .data = data, .method = kChanged[i].method};
    if (e.method == 8) e.rawData = Deflate(data, 0);
    b.Add(std::move(e));
  }
  return b;
}

std::uint32_t Fnv(const Bytes& b, std::size_t from, std::size_t count) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = from; i < from + count; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

using ChangedArchive = OnSite<ChangingSite>;

}  // namespace

// Bytes of a stored and of a deflated entry changed in place (opened for writing, written, never
// cut) while the page reads them, whole and in ranges: nothing changed is ever served, the reads
// after the change fail, and what is reported is the one message of a changed archive.
TEST_F(ChangedArchive, NoChangedByteIsEverServed) {
  struct Read { std::size_t entry; std::size_t first, count; bool whole; };
  std::vector<Read> reads;
  for (std::size_t i = 0; i < std::size(kChanged); ++i) {
    const std::size_t size = kChanged[i].size;
    reads.push_back({i, size / 2 - 1000, 4000, false});  // across the changed byte
    reads.push_back({i, 1000, 2000, false});
  }
  // The whole reads last in a round: a whole read that fails its check has the entry refused
  // from then on, which would hide a range served after the change.
  for (std::size_t i = 0; i < std::size(kChanged); ++i) reads.push_back({i, 0, kChanged[i].size, true});
  // What each read gives of the entries as they were built.
  std::map<std::string, std::string> good;
  QStringList list;
  for (const Read& r : reads) {
    const Bytes data = ChangedContent(r.entry);
    const std::string range = r.whole ? "" : "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.first + r.count - 1);
    const std::string key = std::string("/") + kChanged[r.entry].name + " " + range;
    good[key] = std::to_string(r.whole ? 200 : 206) + " " + std::to_string(r.count) + " " + std::to_string(Fnv(data, r.first, r.count));
    list << QString("['/%1', '%2']").arg(kChanged[r.entry].name, QString::fromStdString(range));
  }
  // The page reads every one in turn, over and over, until told to stop, each read reaching the
  // server (no-store), and logs what it got.
  EvalString(QString("window.log = []; window.stop = false; window.rounds = 0;"
                     " (async () => { const reads = [%1];"
                     "  while (!window.stop) { for (const [u, range] of reads) {"
                     "   try { const r = await fetch(u, {cache: 'no-store', headers: range ? {Range: range} : {}});"
                     "    const a = new Uint8Array(await r.arrayBuffer()); let h = 2166136261;"
                     "    for (let i = 0; i < a.length; i++) h = Math.imul(h ^ a[i], 16777619) >>> 0;"
                     "    log.push(u + ' ' + range + '|' + r.status + ' ' + a.length + ' ' + h); }"
                     "   catch (e) { log.push(u + ' ' + range + '|failed'); } }"
                     "  window.rounds++; } window.stopped = true; })(); ''")
                 .arg(list.join(',')));
  ASSERT_TRUE(WaitUntil([&] { return EvalString("String(window.rounds)") == "2"; }, 60s));

  // One byte in the middle of each entry changed, as an editor saving in place would.
  ZipLayout layout;
  ChangingSite().Build(&layout);
  {
    const std::string path = b->dir.File("belmarrow.zip");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < std::size(kChanged); ++i) {
      // Where the content's middle byte lies in the entry's data: for the deflated ones, inside
      // a stored block.
      const Bytes data = ChangedContent(i), raw = kChanged[i].method == 8 ? Deflate(data, 0) : data;
      const auto middle = data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2);
      const std::size_t inRaw = static_cast<std::size_t>(std::search(raw.begin(), raw.end(), middle, middle + 32) - raw.begin());
      ASSERT_LT(inRaw, raw.size());
      const std::uint64_t at = layout.localHeaders[i + 1] + zip::format::local::kLength + std::strlen(kChanged[i].name) + inRaw;
      const std::uint8_t flipped = static_cast<std::uint8_t>(*middle ^ 0x5A);
      ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
    }
    ::close(fd);
  }
  const std::string atChange = EvalString("String(window.log.length)");
  ASSERT_TRUE(WaitUntil([&] { return std::stoi(EvalString("String(window.rounds)")) >= 5; }, 60s));
  EvalString("window.stop = true; ''");
  ASSERT_TRUE(WaitUntil([&] { return EvalString("String(window.stopped)") == "true"; }, 60s));

  const std::string all = EvalString("window.log.join('\\n')");
  std::size_t failedAfter = 0, lines = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line); ++lines) {
    const auto bar = line.find('|');
    const std::string key = line.substr(0, bar), got = line.substr(bar + 1);
    if (got == "failed") {
      if (lines >= static_cast<std::size_t>(std::stoi(atChange))) ++failedAfter;
      continue;
    }
    EXPECT_EQ(got, good[key]) << key << ": served changed, read " << lines;
  }
  // Every read of the last round came after the change was known: all of them failed.
  EXPECT_GE(failedAfter, reads.size()) << all;
  ASSERT_FALSE(b->errors.empty());
  const rtl::String message = u"The archive \"" + rtl::Utf8ToString(b->dir.File("belmarrow.zip")) +
                              u"\" was changed while it was shown; close the program and start it again to show the new one";
  for (const auto& e : b->errors) EXPECT_EQ(rtl::StringToUtf8(e), rtl::StringToUtf8(message));
}
