// Where downloads go and what becomes of them, driven by the events Chromium sends.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/cdp/Downloads.h"

using namespace cdp;

namespace {

void Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

QStringList Entries(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name); }

}  // namespace

TEST(UserDirs, TheDownloadFolderIsReadAsXdgUserDirsWritesIt) {
  const struct { const char* text; const char* folder; } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/in coming/\"", "/data/in coming"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a \\\"b\\\"\"  ", "/home/u/a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", "/home/u/two"},  // the last one
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"", ""},  // neither $HOME nor absolute
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", ""},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/off\"", ""},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUserDirsDownload(c.text, "/home/u").toStdString(), c.folder) << c.text;
}

TEST(Downloads, ANameThatIsTakenGetsTheNextNumber) {
  QTemporaryDir dir;
  for (const char* taken : {"report.pdf", "report (1).pdf", "notes", "a.tar.gz", "download", ".hidden"}) Write(dir.filePath(taken), "x");
  const struct { const char* suggested; const char* name; } cases[] = {
      {"fresh.txt", "fresh.txt"},           {"report.pdf", "report (2).pdf"}, {"notes", "notes (1)"},
      {"a.tar.gz", "a (1).tar.gz"},         {"../../etc/passwd", "passwd"},   {"sub/dir\\x.bin", "x.bin"},
      {"", "download (1)"},                 {"..", "download (1)"},           {".hidden", ".hidden (1)"},
      {"  spaced.txt ", "spaced.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FreeFileName(dir.path(), c.suggested).toStdString(), c.name) << c.suggested;
}

namespace {

struct Recorder {
  QStringList started, finished;
  std::vector<std::pair<qint64, qint64>> progress;
  void Attach(TDownloads& d) {
    QObject::connect(&d, &TDownloads::Started, [this](const QString&, const QString& name) { started << name; });
    QObject::connect(&d, &TDownloads::Progress, [this](const QString&, qint64 r, qint64 t) { progress.emplace_back(r, t); });
    QObject::connect(&d, &TDownloads::Finished, [this](const QString&, const QString& path, const QString& error) {
      finished << (error.isEmpty() ? "saved " + QFileInfo(path).fileName() : "failed " + error);
    });
  }
};

// Chromium's part: the staging folder it was told, and the events it sends.
struct Fixture {
  QTemporaryDir home;
  QString folder = home.filePath("Downloads");
  TDownloads downloads{folder};
  Recorder rec;
  QString staging;
  Fixture() {
    rec.Attach(downloads);
    Map params;
    EXPECT_TRUE(downloads.Behavior(params));
    EXPECT_EQ(Value(params).StringOr("behavior"), "allowAndName");
    EXPECT_TRUE(Value(params).Get("eventsEnabled"));
    staging = QString::fromStdString(Value(params).StringOr("downloadPath"));
  }
  void Begin(const std::string& guid, const std::string& name) {
    downloads.WillBegin(Map{{"guid", guid}, {"url", "http://belmarrow/files/" + name}, {"suggestedFilename", name}});
  }
  void State(const std::string& guid, const char* state, int received = 0, int total = 0) {
    downloads.Progressed(Map{{"guid", guid}, {"state", state}, {"receivedBytes", received}, {"totalBytes", total}});
  }
};

}  // namespace

TEST(Downloads, AWholeDownloadGetsItsNameAndAFailedOneLeavesNothing) {
  Fixture f;
  EXPECT_TRUE(f.staging.startsWith(f.folder + "/.")) << f.staging.toStdString();  // hidden, beside the final names
  Write(f.folder + "/report.bin", "older");
  f.Begin("g1", "report.bin");
  Write(f.staging + "/g1", "half");
  f.State("g1", "inProgress", 4, 8);
  EXPECT_EQ(Entries(f.folder), QStringList({QFileInfo(f.staging).fileName(), "report.bin"}));  // nothing under a final name yet
  Write(f.staging + "/g1", "complete");
  f.State("g1", "completed", 8, 8);
  EXPECT_EQ(Read(f.folder + "/report (1).bin"), "complete");
  EXPECT_EQ(Read(f.folder + "/report.bin"), "older");

  f.Begin("g2", "broken.zip");
  Write(f.staging + "/g2.crdownload", "part");
  f.State("g2", "canceled");
  EXPECT_EQ(Entries(f.staging), QStringList());
  EXPECT_FALSE(QFileInfo::exists(f.folder + "/broken.zip"));

  EXPECT_EQ(f.rec.started, QStringList({"report (1).bin", "broken.zip"}));
  EXPECT_EQ(f.rec.progress, (std::vector<std::pair<qint64, qint64>>{{4, 8}}));
  EXPECT_EQ(f.rec.finished, QStringList({"saved report (1).bin", "failed the download was cancelled or failed"}));
  // Events for downloads it never saw begin change nothing.
  f.State("unknown", "completed", 1, 1);
  EXPECT_EQ(f.rec.finished.size(), 2);
}

TEST(Downloads, WhatIsUnfinishedWhenItEndsIsGone) {
  QString folder, staging;
  {
    Fixture f;
    folder = f.folder;
    staging = f.staging;
    f.Begin("g1", "big.iso");
    Write(f.staging + "/g1", "partial");
    f.State("g1", "inProgress", 7, 100);
    f.home.setAutoRemove(false);
  }
  EXPECT_EQ(Entries(folder), QStringList());
  QDir(QFileInfo(folder).path()).removeRecursively();
}

TEST(Downloads, WhatAKilledCopyLeftIsClearedByTheNext) {
  QTemporaryDir home;
  const QString folder = home.filePath("Downloads");
  const QString dead = folder + "/.quorvane-downloads-999999999-abcdef", alive = folder + QString("/.quorvane-downloads-%1-ghijkl").arg(QCoreApplication::applicationPid()),
                other = folder + "/.not-ours";
  for (const QString& d : {dead, alive, other}) ASSERT_TRUE(QDir().mkpath(d));
  Write(dead + "/guid", "partial");
  TDownloads downloads(folder);
  Map params;
  ASSERT_TRUE(downloads.Behavior(params));
  EXPECT_FALSE(QFileInfo::exists(dead));
  EXPECT_TRUE(QFileInfo::exists(alive));
  EXPECT_TRUE(QFileInfo::exists(other));
}
