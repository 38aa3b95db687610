#include "platform/chromium/ChromiumProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include "platform/chromium/ProfileSettings.h"
#include "platform/chromium/StandInWindow.h"
#include "platform/rtl/EngineLog.h"

namespace chromium {

namespace {
const QString kDisableFeatures = QStringLiteral("--disable-features=");
}  // namespace

QStringList VirtualHostArguments(const QString& host) {
  return {
      // Its pages are a secure context, as they would be from https: service workers,
      // crypto.subtle and the like are there. Every request for it is answered by us or fails.
      QStringLiteral("--unsafely-treat-insecure-origin-as-secure=http://") + host,
      // Its name is never asked of the name server: a request the archive does not answer fails
      // as on any machine without such a host.
      QStringLiteral("--host-resolver-rules=MAP %1 ~NOTFOUND").arg(host),
  };
}

QString FindChromium() {
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser"})
    if (QFileInfo(candidate).isExecutable()) return candidate;
  for (const char* name : {"chromium", "chromium-browser"})
    if (const QString found = QStandardPaths::findExecutable(name); !found.isEmpty()) return found;
  return {};
}

QString BrowserMissing(const QString& executable) {
  if (executable.isEmpty()) {
    if (!FindChromium().isEmpty()) return {};
    return QStringLiteral("The browser engine, Chromium, was not found. Install the package chromium (sudo apt-get install "
                          "chromium), or name the browser to run in the environment variable QUORVANE_BROWSER");
  }
  if (QFileInfo(executable).isExecutable()) return {};
  return QStringLiteral("The browser engine that QUORVANE_BROWSER names, \"%1\", was not found or cannot be run").arg(executable);
}

QString ResolveUserDataFolder(const rtl::String& text) {
  QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
  if (dataHome.isEmpty() || QDir::isRelativePath(dataHome)) dataHome = QDir::homePath() + "/.local/share";
  QString path = QString::fromStdU16String(text);
  path.replace(QStringLiteral("%LOCALAPPDATA%"), dataHome, Qt::CaseInsensitive);
  path.replace('\\', '/');
  if (path.trimmed().isEmpty()) path = QStringLiteral("quorvane.profile");
  if (QDir::isRelativePath(path)) path = dataHome + '/' + path;
  return QDir::cleanPath(path);
}

bool ProfileInUse(const QString& dir) {
  // Chromium's lock is a symbolic link to "host-pid".
  const QFileInfo lock(dir + QStringLiteral("/SingletonLock"));
  if (!lock.isSymLink()) return false;
  const QString name = QFileInfo(lock.symLinkTarget()).fileName();
  const auto dash = name.lastIndexOf('-');
  bool ok = false;
  const qint64 pid = name.mid(dash + 1).toLongLong(&ok);
  if (dash < 0 || !ok || pid <= 0) return false;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return name.left(dash) == QString::fromLocal8Bit(host) && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

ChromiumProcess::ChromiumProcess(QObject* parent) : QObject(parent) {
  connect(&FProcess, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    if (!FShuttingDown) emit Exited(status == QProcess::CrashExit ? -1 : code);
  });
}

ChromiumProcess::~ChromiumProcess() { Shutdown(); }

bool ChromiumProcess::Start(const ChromiumLaunch& launch) {
  const auto failed = [](const QString& why) {
    rtl::ReportEngineError(why.toStdString());
    return false;
  };
  const QString exe = launch.executable.isEmpty() ? FindChromium() : launch.executable;
  if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) {
    return failed(QStringLiteral("Chromium was not found"));
  }
  if (const QString why = MakeProfileFolder(launch.userDataDir); !why.isEmpty()) return failed(why);
  QString profile = launch.userDataDir;
  // A second copy of the program: Chromium would hand our window to the first copy's browser and
  // end, so this one browses with a profile of its own, removed when it ends. The lock on the
  // folder (no file is written for it) is taken at once, before Chromium makes its own.
  FProfileLock = ::open(QFile::encodeName(profile).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool locked = FProfileLock >= 0 && ::flock(FProfileLock, LOCK_EX | LOCK_NB) == 0;
  if (!locked || ProfileInUse(profile)) {
    if (FProfileLock >= 0) ::close(std::exchange(FProfileLock, -1));
    FSpareProfile = std::make_unique<QTemporaryDir>(profile + QStringLiteral(".XXXXXX"));
    if (FSpareProfile->isValid()) profile = FSpareProfile->path();
  }
  ApplyProfileSettings(profile);
  // toChrome: we write, Chromium reads on 3; fromChrome: Chromium writes on 4, we read.
  int toChrome[2], fromChrome[2];
  if (::pipe2(toChrome, O_CLOEXEC) != 0) { return failed(QStringLiteral("Cannot create the DevTools pipe")); }
  if (::pipe2(fromChrome, O_CLOEXEC) != 0) {
    ::close(toChrome[0]); ::close(toChrome[1]);
    return failed(QStringLiteral("Cannot create the DevTools pipe"));
  }
  // Chromium reads one --disable-features, the last: ours and the caller's go into one.
  QStringList disabledFeatures = {
      // "Cast..." in the page's menu: no receiver could reach pages that live in our archive.
      QStringLiteral("MediaRouter"),
      // The network time tracker asks clients2.google.com for the time at start-up.
      QStringLiteral("NetworkTimeServiceQuerying"),
      // A service worker's automatic preload fetches a page it controls beside the worker, around
      // the request interception that serves our pages.
      QStringLiteral("ServiceWorkerAutoPreload"),
  };
  QStringList extra;
  for (const QString& a : launch.extraArguments) {
    if (a.startsWith(kDisableFeatures)) disabledFeatures << a.mid(kDisableFeatures.size()).split(',', Qt::SkipEmptyParts);
    else extra << a;
  }
  QStringList args = {
      QStringLiteral("--remote-debugging-pipe=cbor"), QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
      QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
      // The update client still asks for the on-device models' manifest on demand, whatever the
      // switches and features say; its server is one Chromium never connects to (port 9 is on its
      // list of unsafe ports), so the check fails at once without a name lookup or a connection.
      QStringLiteral("--component-updater=url-source=http://127.0.0.1:9/"),
      // The identity manager asks Google's account server which accounts the profile's cookies
      // hold (ListAccounts), at start-up and again with back-off, as soon as the machine has a
      // route to anywhere; no switch, feature or profile setting turns the question off (sign-in
      // disallowed in the profile leaves it). Its server moves where the update client's went.
      QStringLiteral("--gaia-url=http://127.0.0.1:9/"),
      QStringLiteral("--password-store=basic"),
      kDisableFeatures + disabledFeatures.join(','),
      // Chromium takes all its windows for top-levels at the same place: a page's new window would
      // seem to cover the one that opened it, which would then no longer be painted.
      QStringLiteral("--disable-backgrounding-occluded-windows"),
      // Without it Chromium shows a bar at start-up that calls the switches it has no menu entry
      // for (a virtual host's, --no-sandbox) unsupported; a policy would hide it for every
      // Chromium on the machine.
      QStringLiteral("--test-type"),
      QStringLiteral("--user-data-dir=") + profile,
  };
  if (launch.x11) {
    args << QStringLiteral("--ozone-platform=x11") << QStringLiteral("--class=") + launch.windowClass;
  } else {
    args << OwnWindowArguments();
  }
  // Chromium reads its scale from the X resources alone; ours may come from elsewhere too
  // (QT_SCALE_FACTOR, say), and the page is to be drawn as large as our window is.
  if (launch.scaleFactor > 0) args << QStringLiteral("--force-device-scale-factor=") + QString::number(launch.scaleFactor);
  // The sandbox needs an unprivileged user; Chromium refuses to start as root with it.
  if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
  args << extra;
  // A placeholder page: the real start page is loaded once the request filter is in place.
  if (launch.x11)
    args << QStringLiteral("--app=data:text/html,") + QString::fromUtf8(QUrl::toPercentEncoding(
                                                         QStringLiteral("<title>%1</title><body style=\"background:#fff\"></body>").arg(launch.title.toHtmlEscaped())));
  else
    args << OwnWindowPlaceholder();

  const int readEnd = toChrome[0], writeEnd = fromChrome[1];
  FProcess.setProgram(exe);
  FProcess.setArguments(args);
  // Chromium's own log lines (no session bus, no GPU, ...) are no business of our users.
  FProcess.setStandardOutputFile(QProcess::nullDevice());
  FProcess.setStandardErrorFile(QProcess::nullDevice());
  FProcess.setChildProcessModifier([readEnd, writeEnd] {
    // Async-signal-safe only: move both ends out of the way first, then onto 3 and 4.
    const int r = ::fcntl(readEnd, F_DUPFD, 10), w = ::fcntl(writeEnd, F_DUPFD, 10);
    ::dup2(r, 3);
    ::dup2(w, 4);
    ::close(r);
    ::close(w);
    ::signal(SIGPIPE, SIG_DFL);
  });
  FProcess.start();
  const bool started = FProcess.waitForStarted(10000);
  ::close(toChrome[0]);
  ::close(fromChrome[1]);
  if (!started) {
    ::close(toChrome[1]);
    ::close(fromChrome[0]);
    return failed(QStringLiteral("Chromium could not be started: %1").arg(FProcess.errorString()));
  }
  FClient = std::make_unique<cdp::DevToolsClient>(fromChrome[0], toChrome[1]);
  return true;
}

void ChromiumProcess::Shutdown(int graceMs) {
  if (FProcess.state() != QProcess::NotRunning) {
    FShuttingDown = true;
    // What is still on its way to Chromium (a large body) goes first, as far as the grace allows;
    // the request to close goes behind it either way.
    if (FClient && FClient->IsOpen()) {
      FClient->Drain(graceMs / 2);
      FClient->Send("Browser.close", {});
      FClient->Drain(graceMs / 2);
    }
    if (!FProcess.waitForFinished(graceMs)) {
      FProcess.kill();
      FProcess.waitForFinished(2000);
    }
  }
  FClient.reset();
  FSpareProfile.reset();
  if (FProfileLock >= 0) ::close(std::exchange(FProfileLock, -1));
}

}  // namespace chromium
