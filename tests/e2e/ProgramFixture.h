#pragma once
// The program as a user starts it: in a folder of the test's choosing, with a profile, a
// configuration and a download folder of the test's own; every copy still running when the test
// ends is killed.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace e2e {

// What a command prints on its standard output.
QString Command(const QString& program, const QStringList& args);
// The window manager's list of client windows, as wmctrl -l prints it (-lx: with their classes).
QString WindowList(bool withClasses = false);
// The ids of the client windows titled exactly title, as the window manager lists them.
std::vector<qulonglong> WindowsNamed(const QString& title);
// The first of them; 0 for none.
qulonglong WindowNamed(const QString& title);
QString Hex(qulonglong id);

class ProgramTest : public ::testing::Test {
 public:
  // The program to run: the build's, or the one QUORVANE_PROGRAM names (an installed copy; a bare
  // name is looked up on PATH, as a user's shell would).
  static QString Executable();

 protected:
  // The environment each copy gets: the user's, with the profile and downloads kept in home.
  QProcessEnvironment Environment() const;
  // Starts a copy in folder; copies started one after the other share home.
  QProcess* Start(const std::string& folder);
  // Likewise with env in place of Environment(); keepErrors: what it prints on its standard error
  // is kept for readAllStandardError instead of passed on.
  QProcess* Start(const std::string& folder, const QProcessEnvironment& env, bool keepErrors);
  // Whether p ended within the limit, and with which code (-1 for a crash).
  static bool Ended(QProcess& p, int& code, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void TearDown() override;

  testsupport::TempDir home;
  std::vector<std::unique_ptr<QProcess>> copies;
};

}  // namespace e2e
