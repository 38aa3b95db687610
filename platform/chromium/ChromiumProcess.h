#pragma once
// Chromium as the browser engine: found on the system, started in processes of its own with its
// DevTools pipe on descriptors 3 and 4, and ended again.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "platform/cdp/DevToolsClient.h"
#include "platform/rtl/String.h"

namespace chromium {

struct ChromiumLaunch {
  QString executable;    // empty: the system's Chromium
  QString userDataDir;   // the profile
  QString windowClass;   // WM_CLASS of its window, to find it among all others
  QString title;         // the placeholder page's title
  bool x11 = true;       // false: Chromium's own window, maximized, as the content view
  double scaleFactor = 0;  // device pixels per CSS pixel, as our window has them; 0: Chromium's own
  QStringList extraArguments;
  bool letFirstWindowEscape = false;  // for tests: its window is mapped before it is taken
};

class ChromiumProcess : public QObject {
  Q_OBJECT
 public:
  explicit ChromiumProcess(QObject* parent = nullptr);
  ~ChromiumProcess() override;

  // Starts Chromium; false when it cannot be found or started, the reason told to the engine's
  // error reporter.
  bool Start(const ChromiumLaunch& launch);
  cdp::DevToolsClient* Client() const { return FClient.get(); }
  qint64 Pid() const { return FProcess.processId(); }
  bool Running() const { return FProcess.state() != QProcess::NotRunning; }
  // Asks Chromium to close, waits up to graceMs, then kills it; no Chromium outlives this.
  void Shutdown(int graceMs = 2000);


 signals:
  void Exited(int exitCode);  // on its own, not asked to by Shutdown; -1 when it crashed

 private:
  QProcess FProcess;
  std::unique_ptr<cdp::DevToolsClient> FClient;
  std::unique_ptr<QTemporaryDir> FSpareProfile;  // while another copy of the program uses ours
  int FProfileLock = -1;                         // held on the profile folder while ours runs
  bool FShuttingDown = false;
};

// The switches for a host that only request interception answers: its http pages are a secure
// context, and its name is never looked up. For the launch's extra arguments.
QStringList VirtualHostArguments(const QString& host);
// The binary to run: Debian's real one, not the wrapper script that adds flags of its own.
QString FindChromium();
// Why the browser engine cannot be run, in the user's words: executable is the one the launch
// names (QUORVANE_BROWSER's), empty for the system's Chromium. Empty when it can.
QString BrowserMissing(const QString& executable);
// The profile directory for a user data folder text: %LOCALAPPDATA% becomes the user's data
// directory, backslashes become slashes, and a relative result lies in the data directory too.
QString ResolveUserDataFolder(const rtl::String& text);
// Whether a running Chromium on this machine holds the profile in dir.
bool ProfileInUse(const QString& dir);

}  // namespace chromium
