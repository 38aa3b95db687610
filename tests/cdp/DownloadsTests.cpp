// Where downloads go and what becomes of them, driven by the events Chromium sends.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/Wait.h"
#include "platform/cdp/Downloads.h"

using namespace cdp;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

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

TEST(UserDirs, TheEnvironmentComesFirstThenTheFileThenDownloadsInHome) {
  const QByteArray file = "XDG_DOWNLOAD_DIR=\"$HOME/from-file\"\n";
  const struct { const char* environment; QByteArray userDirs; const char* folder; } cases[] = {
      {"/data/from-env", file, "/data/from-env"},
      {"$HOME/env here/", file, "/home/u/env here"},
      {"", file, "/home/u/from-file"},
      {"relative", file, "/home/u/from-file"},  // as the file's own rule: not absolute, not set
      {"/home/u", file, "/home/u/from-file"},   // home itself is no download folder
      {"", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u/Downloads"},
      {"", "", "/home/u/Downloads"},
      {"/data/from-env", "", "/data/from-env"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DownloadFolderFrom(c.environment, c.userDirs, "/home/u").toStdString(), c.folder) << c.environment << " / " << c.userDirs.toStdString();
}

TEST(Downloads, NamesKeepEveryCharacterAndAreShortenedToFitWithTheirExtension) {
  const QString a300 = QString(300, 'a'), e100 = QString(100, QChar(0xE9)) /* 2 bytes each */;
  const QString kanji = QString::fromUtf8("\xE6\x97\xA5").repeated(100);  // 3 bytes each
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(70);  // 4 bytes, 2 UTF-16 units each
  const QString accent = QString::fromUtf8("e\xCC\x81").repeated(100);  // e and a combining acute: 3 bytes, one character
  const struct { QString name; int number; QString saved; } cases[] = {
      {"%2e%2e%2fx-enc.txt", 0, "%2e%2e%2fx-enc.txt"},
      {"%2e%2e%2fx-enc.txt", 1, "%2e%2e%2fx-enc (1).txt"},
      {"%1%2%3 100%.pdf", 2, "%1%2%3 100% (2).pdf"},
      {"%s%n%%.bin", 3, "%s%n%% (3).bin"},
      {"<b>bold</b> & 'q'.html", 1, "<b>bold</b> & 'q' (1).html"},
      {"no-extension", 1, "no-extension (1)"},
      {"archive.tar.gz", 1, "archive (1).tar.gz"},
      {"data.longextension", 1, "data.longextension (1)"},  // more than 8 after the dot: no extension
      {a300 + ".pdf", 0, QString(251, 'a') + ".pdf"},
      {a300 + ".pdf", 1, QString(247, 'a') + " (1).pdf"},
      {a300 + ".pdf", 12, QString(246, 'a') + " (12).pdf"},
      {a300 + ".tar.gz", 1, QString(244, 'a') + " (1).tar.gz"},
      {a300, 0, QString(255, 'a')},
      {a300, 1, QString(251, 'a') + " (1)"},
      {"b" + e100 + e100 + ".txt", 0, "b" + QString(125, QChar(0xE9)) + ".txt"},  // 1 + 250 + 4 bytes
      {kanji + ".txt", 1, kanji.left(82) + " (1).txt"},                      // 246 + 8 bytes
      {emoji + ".png", 0, emoji.left(2 * 62) + ".png"},                     // 248 + 4 bytes, no pair split
      {accent + ".txt", 0, accent.left(2 * 83) + ".txt"},                   // 249 + 4 bytes, no mark left alone
      {QString(251, 'a') + ".pdf", 0, QString(251, 'a') + ".pdf"},           // 255: fits as it is
  };
  for (const auto& c : cases) {
    const QString saved = NumberedFileName(c.name, c.number, 255);
    EXPECT_EQ(saved.toStdString(), c.saved.toStdString()) << c.name.toStdString() << " (" << c.number << ")";
    EXPECT_LE(saved.toUtf8().size(), 255) << c.name.toStdString();
    EXPECT_EQ(saved.toUtf8().toStdString(), saved.toStdString());  // whole characters: the round trip keeps it
  }
}

TEST(Downloads, ANameTooLongForTheFileSystemIsSavedShortened) {
  QTemporaryDir dir;
  const QString name = "%2e" + QString(300, 'x') + ".txt";
  for (int i = 0; i < 3; ++i) {
    const QString free = FreeFileName(dir.path(), name);
    EXPECT_TRUE(free.startsWith("%2exxx") && free.endsWith(i ? " (" + QString::number(i) + ").txt" : QString("x.txt"))) << free.toStdString();
    QFile f(dir.filePath(free));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << free.toStdString() << ": " << f.errorString().toStdString();
  }
}

TEST(Downloads, ANameThatIsTakenGetsTheNextNumber) {
  QTemporaryDir dir;
  for (const char* taken : {"report.pdf", "report (1).pdf", "notes", "a.tar.gz", "download", ".hidden"}) ASSERT_TRUE(WriteFile(dir.filePath(taken), "x"));
  const struct { const char* suggested; const char* name; } cases[] = {
      {"fresh.txt", "fresh.txt"},           {"report.pdf", "report (2).pdf"}, {"notes", "notes (1)"},
      {"a.tar.gz", "a (1).tar.gz"},         {"../../etc/passwd", "passwd"},   {"sub/dir\\x.bin", "x.bin"},
      {"", "download (1)"},                 {"..", "download (1)"},           {".hidden", ".hidden (1)"},
      {"  spaced.txt ", "spaced.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FreeFileName(dir.path(), c.suggested).toStdString(), c.name) << c.suggested;
}

// What Chromium 156 suggested for a link to each address, answered with the type and no name.
TEST(Downloads, ADownloadNothingNamesIsNamedFromItsAddressAsChromiumNamesIt) {
  const char* zip = "application/zip";
  const struct { const char* url; const char* type; const char* name; } cases[] = {
      {"http://belmarrow/dir/a%20b.zip?x=1#y", zip, "a b.zip"},
      {"http://belmarrow/dir/caf%C3%A9.zip", zip, "caf\u00e9.zip"},
      {"http://belmarrow/dir/pct%25.zip", zip, "pct%.zip"},
      {"http://belmarrow/dir/100%.zip", zip, "100%.zip"},  // no escape: as it stands
      {"http://belmarrow/dir/%zz.zip", zip, "%zz.zip"},
      {"http://belmarrow/dir/a%4.zip", zip, "a%4.zip"},
      {"http://belmarrow/dir/plus+sign.zip", zip, "plus+sign.zip"},
      {"http://belmarrow/dir/a;b=c.zip", zip, "a.zip"},  // the path's parameters are no part of the name
      // Never a way out of the folder, nor a hidden name.
      {"http://belmarrow/dir/a%2Fb.zip", zip, "a_b.zip"},
      {"http://belmarrow/dir/back%5Cslash.zip", zip, "back_slash.zip"},
      {"http://belmarrow/dir/..%2Fx.zip", zip, "_x.zip"},
      {"http://belmarrow/dir/%2E%2E%2Fetc", zip, "_etc.zip"},
      {"http://belmarrow/dir/..%5C..%5Cx.bin", "", "_.._x.bin"},
      {"http://belmarrow/dir/.hidden.zip", zip, "hidden.zip"},
      {"http://belmarrow/dir/trail.zip.", zip, "trail.zip"},
      {"http://belmarrow/dir/...zip", zip, "zip.zip"},
      // What no file name holds, and what may be no character at its ends.
      {"http://belmarrow/dir/a%3Fb%3Ac%2Ad%22e%3Cf%3Eg%7Ch%7Ei.zip", zip, "a_b_c_d_e_f_g_h~i.zip"},
      {"http://belmarrow/dir/%01ctl%7F.zip", zip, "_ctl_.zip"},
      {"http://belmarrow/dir/a%00b.zip", zip, "a_b.zip"},
      {"http://belmarrow/dir/%E2%80%AEevil.zip", zip, "_evil.zip"},  // a right-to-left override
      {"http://belmarrow/dir/%E2%80%8B", zip, "_.zip"},
      {"http://belmarrow/dir/a%EF%B7%90b", zip, "a_b.zip"},  // a non-character
      {"http://belmarrow/dir/%20%20sp%20.zip%20", zip, "_ sp .zip_"},
      {"http://belmarrow/dir/%20.zip", zip, "_.zip"},
      {"http://belmarrow/dir/~tilde.zip", zip, "_tilde.zip"},
      // Nothing of a name left.
      {"http://belmarrow/dir/", zip, "download.zip"},
      {"http://belmarrow/dir/?x=1", zip, "download.zip"},
      {"http://belmarrow/dir/%2F", zip, "download.zip"},
      {"http://belmarrow/dir/-_-", zip, "download.zip"},
      {"http://belmarrow/dir/%FFbad.zip", zip, "download.zip"},  // not UTF-8
      {"http://belmarrow/", "", "download"},
      {"data:application/zip,PK", zip, "download.zip"},
      // The type's extension where the name has none, or where a query may have made the file.
      {"http://belmarrow/dir/noext", zip, "noext.zip"},
      {"http://belmarrow/dir/noext", "application/octet-stream", "noext"},
      {"http://belmarrow/dir/noext", "application/x-msdos-program", "noext"},
      {"http://belmarrow/dir/noext", "text/csv", "noext.csv"},
      {"http://belmarrow/dir/noext", "application/wasm", "noext.wasm"},
      {"http://belmarrow/dir/noext", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "noext.docx"},
      {"http://belmarrow/dir/a.bin", zip, "a.bin"},
      {"http://belmarrow/dir/a.bin?x=1", zip, "a.zip"},
      {"http://belmarrow/dir/a.bin?", zip, "a.zip"},
      {"http://belmarrow/dir/a.ZIP?x", zip, "a.zip"},
      {"http://belmarrow/dir/a.bin?x=1", "application/octet-stream", "a.bin"},
      {"http://belmarrow/dir/a.txt?q", "text/csv", "a.csv"},
      {"http://belmarrow/dir/a.dot?x", "application/msword", "a.dot"},  // one of the type's own
      {"http://belmarrow/dir/a.tgz?x", "application/gzip", "a.tgz"},
      {"http://belmarrow/dir/a.tar.gz?x", "application/gzip", "a.tar.gz"},
      {"http://belmarrow/dir/a.TGZ?x", "application/gzip", "a.gz"},
      {"http://belmarrow/dir/a.tar.gz?x", zip, "a.zip"},  // the double extension goes whole
      {"http://belmarrow/dir/a.b.gz?x", zip, "a.zip"},
      {"http://belmarrow/dir/abcde.gz?x", zip, "abcde.zip"},
      {"http://belmarrow/dir/a..gz?x", zip, "a..zip"},
      {"http://belmarrow/dir/a.tar.gz", zip, "a.tar.gz"},
      {"http://belmarrow/dir/con.zip", zip, "con.zip"},  // names Windows reserves are names here
  };
  for (const auto& c : cases) {
    const QString name = DownloadNameFromUrl(c.url, c.type);
    EXPECT_EQ(name.toStdString(), c.name) << c.url << " (" << c.type << ")";
    EXPECT_EQ(DownloadFileName(name), name) << c.url;  // a name of one part, that stays as it is
  }
}

TEST(Downloads, TheMediaTypeIsWhatComesBeforeItsParametersInLowerCase) {
  const struct { const char* contentType; const char* type; } cases[] = {
      {"application/zip", "application/zip"},
      {"Text/Calendar; charset=utf-8", "text/calendar"},
      {" \tAPPLICATION/ZIP \t;x=y", "application/zip"},
      {"  ", ""},
      {"; charset=utf-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.contentType), c.type) << c.contentType;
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
  ASSERT_TRUE(WriteFile(f.folder + "/report.bin", "older"));
  f.Begin("g1", "report.bin");
  ASSERT_TRUE(WriteFile(f.staging + "/g1", "half"));
  f.State("g1", "inProgress", 4, 8);
  EXPECT_EQ(Entries(f.folder), QStringList({QFileInfo(f.staging).fileName(), "report.bin"}));  // nothing under a final name yet
  ASSERT_TRUE(WriteFile(f.staging + "/g1", "complete"));
  f.State("g1", "completed", 8, 8);
  EXPECT_EQ(ReadFile(f.folder + "/report (1).bin"), "complete");
  EXPECT_EQ(ReadFile(f.folder + "/report.bin"), "older");

  f.Begin("g2", "broken.zip");
  ASSERT_TRUE(WriteFile(f.staging + "/g2.crdownload", "part"));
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
    ASSERT_TRUE(WriteFile(f.staging + "/g1", "partial"));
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
  ASSERT_TRUE(WriteFile(dead + "/guid", "partial"));
  TDownloads downloads(folder);
  Map params;
  ASSERT_TRUE(downloads.Behavior(params));
  EXPECT_FALSE(QFileInfo::exists(dead));
  EXPECT_TRUE(QFileInfo::exists(alive));
  EXPECT_TRUE(QFileInfo::exists(other));
}

namespace {

// A file system of 1 MiB mounted on a folder of its own, for as long as it lives; none where
// mounting is not permitted.
struct SmallDisk {
  QTemporaryDir dir;
  bool mounted = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=1m") == 0;
  ~SmallDisk() {
    if (mounted) ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
  }
};

}  // namespace

TEST(Downloads, ADownloadThatFilledTheDiskSaysSo) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  TDownloads downloads(disk.dir.path() + "/Downloads");
  Recorder rec;
  rec.Attach(downloads);
  Map params;
  ASSERT_TRUE(downloads.Behavior(params));
  const QString staging = QString::fromStdString(Value(params).StringOr("downloadPath"));
  const auto begin = [&](const char* guid) { downloads.WillBegin(Map{{"guid", guid}, {"suggestedFilename", "big.iso"}}); };
  const auto cancel = [&](const char* guid) { downloads.Progressed(Map{{"guid", guid}, {"state", "canceled"}}); };

  // Cancelled with room left; then one whose writing ran into the disk's end, as Chromium's does.
  begin("g1");
  ASSERT_TRUE(WriteFile(staging + "/g1.crdownload", QByteArray(100 * 1024, 'x')));
  cancel("g1");
  begin("g2");
  {
    QFile part(staging + "/g2.crdownload");
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    const QByteArray chunk(64 * 1024, 'x');
    for (int i = 0; i < 64 && part.write(chunk) == chunk.size() && part.flush(); ++i) {
    }
  }
  cancel("g2");
  EXPECT_EQ(rec.finished, QStringList({"failed the download was cancelled or failed", "failed the disk is full"}));
  EXPECT_EQ(Entries(staging), QStringList());  // what it wrote is gone, and with it the disk's fullness
}

// What Chromium 156 did with a plain link to each (a download, or a page shown), where the rule
// may take it for certain; and the types it sniffs or may show, which stay its own.
TEST(Downloads, ChromiumDownloadsTheTypesItNeitherShowsNorSniffs) {
  const struct { const char* type; bool downloads; } cases[] = {
      {"application/zip", true},
      {"application/octet-stream", true},  // sniffed only for extensions and office files, both saved
      {"application/x-msdos-program", true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},  // no +xml, though "xml" is in it
      {"application/wasm", true},
      {"font/woff2", true},
      {"text/csv", true},
      {"text/calendar", true},
      {"application/pdf", false},  // its viewer shows it, even in an app window
      {"text/plain", false},
      {"text/html; charset=utf-8", false},
      {"text/x-unheard-of", false},
      {"image/png", false},
      {"image/tiff", false},  // saved by this Chromium, but another may decode it
      {"video/x-matroska", false},
      {"application/ogg", false},
      {"application/vnd.apple.mpegurl", false},
      {"application/xhtml+xml", false},
      {"application/ld+json", false},
      {"application/xslt+xml", false},
      {"application/javascript", false},
      {"multipart/related", false},
      {"message/rfc822", false},
      {"", false},
      {"octet-stream", false},
      {"unknown/unknown", false},
      {"application/unknown", false},
      {"*/*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChromiumDownloadsType(c.type), c.downloads) << c.type;
}

TEST(Downloads, SurelyADownloadIsALinkWithDownloadOrAMainFrameNavigationToASavedType) {
  const std::pair<std::string, std::string> navigationAccept{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"};
  const HeaderList zip{{"Content-Type", "Application/ZIP; x=1"}}, html{{"content-type", "text/html"}},
      named{{"Content-Type", "application/zip"}, {"Content-Disposition", "attachment; filename=other.zip"}};
  const std::string main = "MAINFRAME";
  auto request = [&](const char* method, HeaderList headers, const char* type, const char* frame) {
    return Request{method, "http://belmarrow/a.zip", std::move(headers), type, frame};
  };
  const struct { const char* what; Request request; HeaderList answer; TSureDownload download; } cases[] = {
      {"a link with download", request("GET", {{"User-Agent", "x"}}, "Document", "SUB"), html, TSureDownload::Announced},
      {"a plain link to a saved type", request("GET", {navigationAccept}, "Document", "MAINFRAME"), zip, TSureDownload::Unannounced},
      {"a plain link to a page", request("GET", {navigationAccept}, "Document", "MAINFRAME"), html, TSureDownload::No},
      {"a plain link to an untyped answer", request("GET", {navigationAccept}, "Document", "MAINFRAME"), {}, TSureDownload::No},
      {"a plain link named by the answer", request("GET", {navigationAccept}, "Document", "MAINFRAME"), named, TSureDownload::No},
      {"a frame within the page", request("GET", {navigationAccept}, "Document", "SUB"), zip, TSureDownload::No},
      {"a fetch()", request("GET", {{"Accept", "*/*"}}, "XHR", "MAINFRAME"), zip, TSureDownload::No},
      {"a fetch() with no Accept", request("GET", {}, "Fetch", "MAINFRAME"), zip, TSureDownload::No},
      {"a form's post", request("POST", {}, "Document", "MAINFRAME"), zip, TSureDownload::No},
      {"a form's post as a navigation", request("POST", {navigationAccept}, "Document", "MAINFRAME"), zip, TSureDownload::No},
      {"a range of a document", request("GET", {{"Range", "bytes=0-"}}, "Document", "MAINFRAME"), zip, TSureDownload::No},
  };
  for (const auto& c : cases) EXPECT_EQ(SurelyADownload(c.request, c.answer, main), c.download) << c.what;
  // Without a page there is no main frame to tell.
  EXPECT_EQ(SurelyADownload(request("GET", {navigationAccept}, "Document", ""), zip, ""), TSureDownload::No);
}

namespace {

// Writes its text at Start, and ends when the test says so.
class FakeOwn : public TOwnDownload {
 public:
  FakeOwn(QByteArray text, int* gone) : FText(std::move(text)), FGone(gone) {}
  ~FakeOwn() override { ++*FGone; }
  void Start(const QString& path) override {
    ASSERT_TRUE(WriteFile(path, FText));
    emit Progress(2, FText.size());
  }
  void End(const QString& error) { emit Done(error); }

 private:
  QByteArray FText;
  int* FGone;
};

}  // namespace

TEST(Downloads, OneWrittenHereIsPairedByItsAddressAndEndsAsItsWriterSays) {
  Fixture f;
  int gone = 0;
  std::vector<FakeOwn*> own;
  auto adopt = [&](const std::string& name, const char* text) {
    auto d = std::make_unique<FakeOwn>(text, &gone);
    own.push_back(d.get());
    f.downloads.Adopt("http://belmarrow/files/" + name, std::move(d));
  };
  adopt("whole.bin", "all of it");
  adopt("damaged.bin", "half");
  adopt("cancelled.bin", "some");
  f.Begin("chromium", "other.bin");  // an address nobody adopted stays Chromium's
  f.Begin("g1", "whole.bin");
  f.Begin("g2", "damaged.bin");
  f.Begin("g3", "cancelled.bin");
  // Chromium's own end of the requests it was refused is not passed on.
  for (const char* g : {"g1", "g2", "g3"}) f.State(g, "canceled");
  EXPECT_EQ(f.rec.finished, QStringList());
  own[0]->End({});
  own[1]->End("The zip entry \"damaged.bin\" is damaged");
  f.downloads.Cancel("g3");
  EXPECT_EQ(f.rec.started, QStringList({"other.bin", "whole.bin", "damaged.bin", "cancelled.bin"}));
  EXPECT_EQ(f.rec.progress, (std::vector<std::pair<qint64, qint64>>{{2, 9}, {2, 4}, {2, 4}}));
  EXPECT_EQ(f.rec.finished, QStringList({"saved whole.bin", "failed The zip entry \"damaged.bin\" is damaged", "failed the download was cancelled"}));
  EXPECT_EQ(ReadFile(f.folder + "/whole.bin"), "all of it");
  EXPECT_EQ(Entries(f.staging), QStringList());
  EXPECT_EQ(f.downloads.WrittenHere(), 1);
  EXPECT_EQ(gone, 3);  // the cancelled one at once, each ended one by the next end or cancel
}

TEST(Downloads, OneThatIsNeverAnnouncedIsDroppedUnstartedAtItsLimit) {
  Fixture f;
  f.downloads.SetAnnouncementLimit(std::chrono::milliseconds(100));
  int gone = 0;
  f.downloads.Adopt("http://belmarrow/files/refused.bin", std::make_unique<FakeOwn>("refused", &gone));
  f.downloads.Adopt("http://belmarrow/files/announced.bin", std::make_unique<FakeOwn>("announced", &gone));
  f.Begin("g1", "announced.bin");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gone == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.rec.started, QStringList({"announced.bin"}));  // the bar never showed the other
  EXPECT_EQ(Entries(f.staging), QStringList({"g1"}));  // the announced one's file alone
  // An announcement after the limit is Chromium's own download, which failed with its request.
  f.Begin("g2", "refused.bin");
  f.State("g2", "canceled");
  EXPECT_EQ(f.rec.finished, QStringList({"failed the download was cancelled or failed"}));
  EXPECT_EQ(gone, 1);
}

TEST(Downloads, OneThatNothingAnnouncesStartsAtOnceNamedAfterItsAddress) {
  Fixture f;
  int gone = 0;
  std::vector<FakeOwn*> own;
  const HeaderList gzip{{"Content-Type", "Application/GZIP"}}, zip{{"Content-Type", "application/zip"}};
  const struct { const char* url; HeaderList answer; } begun[] = {
      {"http://belmarrow/files/Annual%20report.tar.gz?v=2#top", gzip},
      {"http://belmarrow/files/", zip},
      {"http://belmarrow/files/taken.zip", zip},
      {"http://belmarrow/files/untyped", {}},
  };
  ASSERT_TRUE(WriteFile(f.folder + "/taken.zip", "older"));
  for (const auto& b : begun) {
    auto d = std::make_unique<FakeOwn>(b.url, &gone);
    own.push_back(d.get());
    f.downloads.Begin(b.url, b.answer, std::move(d));
  }
  EXPECT_EQ(f.rec.started, QStringList({"Annual report.tar.gz", "download.zip", "taken (1).zip", "untyped"}));
  for (FakeOwn* d : own) d->End({});
  EXPECT_EQ(f.rec.finished, QStringList({"saved Annual report.tar.gz", "saved download.zip", "saved taken (1).zip", "saved untyped"}));
  EXPECT_EQ(ReadFile(f.folder + "/taken.zip"), "older");
  EXPECT_EQ(f.downloads.WrittenHere(), 4);
  EXPECT_EQ(Entries(f.staging), QStringList());
  // An announcement of Chromium's own that gives no name is named the same way.
  f.downloads.WillBegin(Map{{"guid", "g1"}, {"url", "http://belmarrow/dir/a%2Fb%20c.bin?x=1#y"}});
  EXPECT_EQ(f.rec.started.last(), "a_b c.bin");
}

TEST(Downloads, OneBegunWithoutAFolderIsLetGoUnstarted) {
  TDownloads downloads(QTemporaryDir().filePath("never-made"));  // Chromium was never told where
  Recorder rec;
  rec.Attach(downloads);
  int gone = 0;
  downloads.Begin("http://belmarrow/files/a.zip", {}, std::make_unique<FakeOwn>("body", &gone));
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(rec.started, QStringList());
}
