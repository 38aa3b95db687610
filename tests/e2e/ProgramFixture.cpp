/*
 * Starts the program as a child process and watches it from outside, through commands such as
 * wmctrl whose printed text is parsed. A test calls Start, looks for windows by title, then asks
 * Ended for the exit code. The processes stay in copies until the test is over, and TearDown kills
 * those still running.
 */
#include "tests/e2e/ProgramFixture.h"

#include <QRegularExpression>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/Wait.h"

namespace e2e {

QString Command(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // A command that cannot start gives the same empty string as one that prints nothing; the exit
  // code is not looked at.
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

QString WindowList(bool withClasses) {
  // wmctrl fails, printing nothing, while the list still names a window that is gone and the
  // window manager has yet to hear of it (a pop-up just closed, under load): that is no list of
  // ours, and it is read again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  QString error;
  do {
    QProcess p;
    p.start("wmctrl", {withClasses ? "-lx" : "-l"});
    if (p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return QString::fromUtf8(p.readAllStandardOutput());
    error = QString::fromUtf8(p.readAllStandardError());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // The test is marked failed but goes on, with an empty list.
  ADD_FAILURE() << "wmctrl failed for 10 s: " << error.toStdString();
  return {};
}

std::vector<qulonglong> WindowsNamed(const QString& title) {
  std::vector<qulonglong> out;
  for (const QString& line : WindowList().split('\n')) {
    const QStringList parts = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    // Id, desktop and host come before the title: "0x03a00007 0 host My Page" gives "My Page" and
    // 0x3a00007. Runs of spaces in a listed title shrink to one.
    if (parts.size() >= 4 && parts.mid(3).join(' ') == title) out.push_back(parts[0].toULongLong(nullptr, 16));
  }
  return out;
}

qulonglong WindowNamed(const QString& title) {
  const std::vector<qulonglong> all = WindowsNamed(title);
  return all.empty() ? 0 : all.front();
}

// No leading zeros, so the text can differ from wmctrl's padded ids: 0x3a00007 against 0x03a00007.
QString Hex(qulonglong id) { return "0x" + QString::number(id, 16); }

QString ProgramTest::Executable() {
  const QString named = qEnvironmentVariable("QUORVANE_PROGRAM");
  return named.isEmpty() ? QStringLiteral(QUORVANE_EXE) : named;
}

QProcessEnvironment ProgramTest::Environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", QString::fromStdString(home.Path()));
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // copy starts.
  std::ofstream(home.File("user-dirs.dirs")) << "XDG_DOWNLOAD_DIR=\"" << home.File("downloads") << "\"\n";
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.Path()));
  env.remove("XDG_DOWNLOAD_DIR");  // it would win over the file above
  return env;
}

QProcess* ProgramTest::Start(const std::string& folder) { return Start(folder, Environment(), false); }

QProcess* ProgramTest::Start(const std::string& folder, const QProcessEnvironment& env, bool keepErrors) {
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(env);
  p->setWorkingDirectory(QString::fromStdString(folder));
  if (keepErrors) p->setStandardOutputFile(QProcess::nullDevice());
  else p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->start(Executable(), {});
  EXPECT_TRUE(p->waitForStarted(10000)) << Executable().toStdString() << ": " << p->errorString().toStdString();
  // The returned pointer stays valid as copies grows: only the unique_ptrs move. A copy that
  // failed to start is kept and returned too.
  copies.push_back(std::move(p));
  return copies.back().get();
}

bool ProgramTest::Ended(QProcess& p, int& code, std::chrono::milliseconds limit) {
  if (!testsupport::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, limit)) return false;
  // On a timeout code keeps the caller's value.
  code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return true;
}

void ProgramTest::TearDown() {
  for (auto& p : copies) {
    if (p->state() == QProcess::NotRunning) continue;
    p->kill();
    p->waitForFinished(5000);
  }
}

}  // namespace e2e
