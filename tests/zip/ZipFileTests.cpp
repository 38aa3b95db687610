/*
 * Checks the zip reader TZipFile and the function Crc32Update against archives built on the spot
 * and against independent results from zlib, iconv and the zip tool. A typical test assembles
 * bytes with ZipBuilder, saves them in the fixture's temporary directory or wraps them in a
 * TMemorySource, opens them, and reads entries by their position in the directory. Damage is done
 * by overwriting bytes at offsets that ZipLayout reports, and the tests then compare the exact
 * message and expect the reader to be closed after a failed open. Some tests change or measure
 * state of the whole process, such as the current directory and the open descriptors, so tests
 * within one process must run one after another.
 */
#include <fcntl.h>
#include <iconv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <zlib.h>

#include "platform/zip/Crc32.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/Writer.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using rtl::String;
using zip::TZipFile;

namespace {

std::string AsString(const rtl::TBytes& b) { return std::string(b.begin(), b.end()); }
String U(const std::string& s) { return rtl::Utf8ToString(s); }

class ZipFileTest : public ::testing::Test {
 protected:
  String Save(const Bytes& bytes, const std::string& name = "a.zip") { return U(dir.Write(name, bytes)); }
  // GoogleTest makes a new fixture object for each test, so each test has a directory of its own
  // and file names may repeat between tests.
  TempDir dir;
};

// Runs body with the current directory set to dir, and puts the old one back.
template <class F>
void InDirectory(const std::string& dir, F body) {
  // The current directory belongs to the whole process, so it must be put back even when body
  // throws; otherwise later tests would resolve relative names in the wrong place. A failed ASSERT
  // inside body merely returns from the lambda, and takes the normal way out.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try { body(); } catch (...) { std::filesystem::current_path(old); throw; }
  std::filesystem::current_path(old);
}

}  // namespace

TEST_F(ZipFileTest, ReadsNamesInDirectoryOrderAndEntriesByPosition) {
  const Bytes big = TextLike(200000);
  ZipEntrySpec deflated{.name = "docs/big.html", .data = big, .method = 8};
  // With a data descriptor the sizes and CRC-32 come after the entry's data, so this entry checks
  // that the reader can find its extent without relying on the local header.
  ZipEntrySpec described{.name = "dd.css", .data = ToBytes("body{}"), .method = 8, .dataDescriptor = true};
  const String path = Save(ZipBuilder()
                               .Add("index.html", "<h1>hi</h1>", 0)
                               .Add("docs/", "", 0)
                               .Add(deflated)
                               .Add("empty.txt", "", 0)
                               .Add("empty-deflated.txt", "", 8)
                               .Add(described)
                               .Add("index.html", "second", 0)
                               .Comment("a comment at the end")
                               .Build());
  TZipFile z;
  EXPECT_EQ(z.Mode(), zip::zmClosed);
  z.Open(path, zip::zmRead);
  EXPECT_EQ(z.Mode(), zip::zmRead);
  EXPECT_EQ(z.FileNames().Strings(), (std::vector<String>{u"index.html", u"docs/", u"docs/big.html", u"empty.txt",
                                                 u"empty-deflated.txt", u"dd.css", u"index.html"}));
  EXPECT_EQ(AsString(z.Read(0)), "<h1>hi</h1>");
  // A directory entry is a record like the others: it takes up a position and reads as zero bytes
  // instead of throwing.
  EXPECT_EQ(z.Read(1).size(), 0u);
  const auto got = z.Read(2);
  // Given both ends of both ranges, std::equal also fails when the lengths differ, so a short read
  // cannot pass as a matching prefix.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin(), big.end()));
  EXPECT_EQ(z.Read(3).size(), 0u);
  EXPECT_EQ(z.Read(4).size(), 0u);
  EXPECT_EQ(AsString(z.Read(5)), "body{}");
  // Two entries are named index.html, at positions 0 and 6. Their different contents prove that
  // Read goes by position and that a repeated name neither hides nor replaces the earlier one.
  EXPECT_EQ(AsString(z.Read(6)), "second");
  // Seven entries make 0 to 6 the valid positions, so 7 is the first one past the end and -1 the
  // first one before the start.
  EXPECT_THROW(z.Read(7), rtl::EZipException);
  EXPECT_THROW(z.Read(-1), rtl::EZipException);
  z.Close();
  EXPECT_EQ(z.Mode(), zip::zmClosed);
  EXPECT_TRUE(z.FileNames().empty());
  // Written out as try and catch, not EXPECT_THROW, because the message matters as well as the
  // type: using a closed reader must be told apart from giving a bad position.
  try {
    z.Read(0);
    FAIL();
  } catch (const rtl::EZipException& e) {
    EXPECT_EQ(e.Message(), u"File must be open");
  }
  z.Open(path, zip::zmRead);  // a closed reader opens again
  EXPECT_EQ(z.FileCount(), 7);
}

TEST_F(ZipFileTest, ReadsFromMemoryAsFromAFile) {
  const Bytes text = TextLike(300000);
  const Bytes archive = ZipBuilder()
                            .Add("a.txt", "abc", 0)
                            .Add({.name = "big.html", .data = text, .method = 8})
                            .Add({.name = "small.css", .data = ToBytes("p{}"), .method = 8})
                            .Build();
  TZipFile z;
  z.Open(std::make_unique<zip::TMemorySource>(archive.data(), archive.size()));
  EXPECT_EQ(z.Mode(), zip::zmRead);
  EXPECT_EQ(z.FileNames().Strings(), (std::vector<String>{u"a.txt", u"big.html", u"small.css"}));
  EXPECT_EQ(AsString(z.Read(0)), "abc");
  const auto got = z.Read(1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin(), text.end()));
  EXPECT_EQ(AsString(z.Read(2)), "p{}");

  // Damage reads alike: a cut archive is refused, and the reader is closed after.
  const Bytes cut(archive.begin(), archive.end() - 30);
  // An end record without a comment takes 22 bytes, so cutting 30 removes it whole and 8 bytes of
  // the directory too. The reader is still open on the good archive here, which makes this also a
  // test that a failed Open drops what was open before.
  EXPECT_THROW(z.Open(std::make_unique<zip::TMemorySource>(cut.data(), cut.size())), rtl::EZipException);
  EXPECT_EQ(z.Mode(), zip::zmClosed);
  try {
    // A source of length zero gives the same message as an empty file on disk does in the test of
    // open errors below.
    z.Open(std::make_unique<zip::TMemorySource>(archive.data(), 0));
    ADD_FAILURE() << "opened nothing";
  } catch (const rtl::EZipException& e) {
    EXPECT_EQ(e.Message(), u"Stream read error");
  }
}

TEST_F(ZipFileTest, AnEmptyArchiveHasNoNames) {
  TZipFile z;
  // With no entries added there is no directory to walk, and a count of zero must count as a
  // successful open, not as damage.
  z.Open(Save(ZipBuilder().Build()), zip::zmRead);
  EXPECT_EQ(z.Mode(), zip::zmRead);
  EXPECT_TRUE(z.FileNames().empty());
}

TEST_F(ZipFileTest, OnlyReadingIsOpened) {
  const String path = Save(ZipBuilder().Add("a", "b").Build());
  // The archive itself is valid, so the mode alone is what causes each refusal. A new reader per
  // round keeps one failure from affecting the next.
  for (auto mode : {zip::zmClosed, zip::zmWrite, zip::zmReadWrite}) {
    TZipFile z;
    EXPECT_THROW(z.Open(path, mode), rtl::EZipException);
    EXPECT_EQ(z.Mode(), zip::zmClosed);
  }
}

TEST_F(ZipFileTest, OpenErrorsCarryTheirExactMessagesAndLeaveTheReaderClosed) {
  dir.Write("empty.zip", {});
  dir.Write("text.zip", ToBytes("this is not an archive, just some text that is long enough"));
  Bytes badSig = ZipBuilder().Add("a.txt", "abc").Build();
  ZipLayout lay;
  badSig = ZipBuilder().Add("a.txt", "abc").Build(&lay);
  // Overwrites the first letter of the directory's first signature. The end record stays intact,
  // so the reader gets as far as the directory before it fails, and the message differs from that
  // for text.zip.
  badSig[lay.centralDirectory] = 'X';
  dir.Write("badsig.zip", badSig);
  Bytes shortDir = ZipBuilder().Add("a.txt", "abc").Build(&lay);
  shortDir[lay.end + zip::format::end::DirectorySize.Offset] = 0xFF;  // directory size far past the end record
  dir.Write("shortdir.zip", shortDir);
  std::filesystem::create_directory(dir.File("folder.zip"));
  ASSERT_EQ(mkfifo(dir.File("fifo.zip").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is strict to leave room for the terminating zero that strcpy writes. A long
  // temporary path stops the test here instead of overrunning sun_path.
  ASSERT_LT(dir.File("socket.zip").size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, dir.File("socket.zip").c_str());
  // Binding is what creates the socket's file; no listener is needed, since the reader has to
  // refuse it by its type.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Opening follows the link, so the reader meets the character device behind it while the message
  // still has to name the link's own path.
  std::filesystem::create_symlink("/dev/null", dir.File("device.zip"));

  // Should the open of the pipe wait for a writer, one comes after a while: the test then
  // fails rather than hangs.
  std::atomic<bool> finished{false}, rescued{false};
  // Waits at most 100 times 100 ms, about ten seconds, and looks at finished between naps. Opening
  // the write end releases a reader blocked on the pipe; O_NONBLOCK makes that open fail at once
  // if nobody is reading, so this thread cannot get stuck itself.
  std::thread rescue([&] {
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (finished) return;
    rescued = true;
    ::close(::open(dir.File("fifo.zip").c_str(), O_WRONLY | O_NONBLOCK));
  });

  // The messages are expected to hold the absolute, normalised path. For "./sub/../missing.zip"
  // the directory sub does not exist, yet the name must still fold to the same path as plain
  // "missing.zip".
  const std::string full = std::filesystem::path(dir.Path()).lexically_normal().string();
  // cls names the exception type expected. Paths that cannot be opened as regular files give
  // EFOpenError, while files that open but do not hold a usable archive give EZipException.
  struct Case { const char* name; const char* cls; String message; } cases[] = {
      {"missing.zip", "EFOpenError", U("Cannot open file \"" + full + "/missing.zip\". No such file or directory")},
      {"./sub/../missing.zip", "EFOpenError", U("Cannot open file \"" + full + "/missing.zip\". No such file or directory")},
      {"folder.zip", "EFOpenError", U("Cannot open file \"" + full + "/folder.zip\". Is a directory")},
      {"fifo.zip", "EFOpenError", U("Cannot open file \"" + full + "/fifo.zip\". The file is a named pipe, not a regular file")},
      {"socket.zip", "EFOpenError", U("Cannot open file \"" + full + "/socket.zip\". The file is a socket, not a regular file")},
      {"device.zip", "EFOpenError", U("Cannot open file \"" + full + "/device.zip\". The file is a device, not a regular file")},
      {"empty.zip", "EZipException", u"Stream read error"},
      {"text.zip", "EZipException", u"Error reading zip file"},
      {"shortdir.zip", "EZipException", u"Error reading zip file"},
      {"badsig.zip", "EZipException", u"Invalid Zip Central Header signature"},
  };
  // The names in the table are relative, so they have to be opened with the temporary directory as
  // the current one.
  InDirectory(dir.Path(), [&] {
    for (const auto& c : cases) {
      TZipFile z;
      try {
        z.Open(U(c.name), zip::zmRead);
        ADD_FAILURE() << c.name << " opened";
      } catch (const rtl::EFOpenError& e) {
        EXPECT_STREQ(c.cls, "EFOpenError") << c.name;
        EXPECT_EQ(e.Message(), c.message) << c.name;
      } catch (const rtl::EZipException& e) {
        EXPECT_STREQ(c.cls, "EZipException") << c.name;
        EXPECT_EQ(e.Message(), c.message) << c.name;
      }
      EXPECT_EQ(z.Mode(), zip::zmClosed) << c.name;
    }
  });
  // Set before the join; otherwise the join would sit out the full ten seconds and the rescue
  // would be recorded even when no open had blocked.
  finished = true;
  rescue.join();
  EXPECT_FALSE(rescued) << "opening the pipe waited for a writer";
  ::close(sock);
}

TEST_F(ZipFileTest, ARelativeNameIsTheCurrentDirectorysNotTheProgramsOne) {
  // The archive beside the executable is not the one a relative name opens.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "belmarrow.zip";
  // Stops before anything is written if a file of that name is already there, because the test
  // would overwrite it and then delete it.
  ASSERT_FALSE(std::filesystem::exists(beside)) << beside;
  ZipBuilder().Add("index.html", "beside").WriteTo(beside.string());
  // A destructor removes the planted archive, so it goes away on an early return or an exception
  // too and cannot upset the check above on the next run.
  struct Remove { std::filesystem::path p; ~Remove() { std::filesystem::remove(p); } } remove{beside};
  const std::string full = std::filesystem::path(dir.Path()).lexically_normal().string();
  InDirectory(dir.Path(), [&] {
    TZipFile z;
    try {
      z.Open(u"belmarrow.zip", zip::zmRead);
      ADD_FAILURE() << "opened the archive beside the executable";
    } catch (const rtl::EFOpenError& e) {
      EXPECT_EQ(e.Message(), U("Cannot open file \"" + full + "/belmarrow.zip\". No such file or directory"));
    }
  });
}

TEST_F(ZipFileTest, AFailedOpenLetsGoOfTheFile) {
  const String path = Save(ToBytes("not a zip file, but long enough to look for an end record"));
  // Listing /proc/self/fd needs a descriptor of its own, which is counted too. It is included in
  // both counts, so it cancels out in the comparison.
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = openFds();
  TZipFile z;
  EXPECT_THROW(z.Open(path, zip::zmRead), rtl::EZipException);
  // Counted while z is still alive: the failed Open itself has to release the file, not the
  // destructor later.
  EXPECT_EQ(openFds(), before);
}

TEST_F(ZipFileTest, NamesAsTheToolThatWroteThemMeantThem) {
  // Every byte from 0x20 up, as code page 437, checked against iconv.
  std::string all;
  // The counter is an int because an unsigned char could never reach 0x100, and the loop would not
  // end.
  for (int b = 0x20; b < 0x100; ++b) all.push_back(static_cast<char>(b));
  // UTF-16LE is named with its byte order so that iconv writes no byte order mark, which would put
  // an extra character in front of the expected name.
  iconv_t cd = iconv_open("UTF-16LE", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = all;
  std::u16string cp437(all.size() * 2, u'\0');
  char* ip = in.data();
  char* op = reinterpret_cast<char*>(cp437.data());
  size_t il = in.size(), ol = cp437.size() * 2;
  ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  // Cuts the buffer to what was written. The 224 input bytes get 448 units, or 896 bytes; each
  // becomes one unit, so 448 bytes remain unused and (896 - 448) / 2 = 224 units are kept.
  cp437.resize((cp437.size() * 2 - ol) / 2);
  iconv_close(cd);

  // The first four are "made by" values: the high byte tells the system the entry was written on,
  // and the low byte a version. The last is the general purpose flag that declares a name to be
  // UTF-8.
  constexpr std::uint16_t dos = 0x0014, ntfs = 0x0A14, unix = 0x031E, macos = 0x1314, utf8 = 0x0800;
  const std::string cafe = "caf\xC3\xA9";
  // The literal is split after \xBC because a hex escape takes in as many hex digits as follow,
  // and the b and e of "ber" are hex digits.
  Bytes truncated = UnicodePathExtra("uber.html", "\xC3\xBC" "ber.html");
  truncated.resize(truncated.size() - 3);
  // Byte 2 is the low byte of the field's length, which follows the two-byte id. It now says 64,
  // far beyond the bytes that are left, so the reader must ignore the field and not read past it.
  truncated[2] = 0x40;  // claims more than the record holds
  // Together the rows fix an order of precedence. A flagged name is UTF-8, with U+FFFD for bad
  // bytes, and wins over a Unicode path field. Next comes such a field, if it is whole, of the
  // known version and made for this very raw name. Failing that, names from Unix or macOS are
  // UTF-8 if they are valid as such, and the rest are code page 437: the same bytes C3 A9 give é
  // from Unix but two characters from DOS.
  struct Case { const char* what; std::string raw; std::uint16_t flags, madeBy; Bytes extra; String name; } cases[] = {
      {"every byte, DOS", all, 0, dos, {}, cp437},
      {"flagged UTF-8", "caf\xC3\xA9/\xE2\x82\xAC.html", utf8, dos, {}, u"café/€.html"},
      {"flagged, not UTF-8", "a\xFF.html", utf8, unix, {}, u"a\uFFFD.html"},
      {"UTF-8 bytes from DOS", cafe, 0, dos, {}, u"caf\u251C\u2310"},
      {"UTF-8 bytes from Windows", cafe, 0, ntfs, {}, u"caf\u251C\u2310"},
      {"UTF-8 bytes from Unix", cafe, 0, unix, {}, u"café"},
      {"UTF-8 bytes from macOS", cafe, 0, macos, {}, u"café"},
      {"four-byte UTF-8 from Unix", "\xF0\x9F\x98\x80.txt", 0, unix, {}, u"\U0001F600.txt"},
      {"not UTF-8 from Unix", "\x81 page.html", 0, unix, {}, u"ü page.html"},
      {"overlong from Unix", "\xC0\xAF", 0, unix, {}, u"\u2514\u00BB"},
      {"Unicode path field", "uber.html", 0, dos, UnicodePathExtra("uber.html", "\xC3\xBC" "ber.html"), u"über.html"},
      {"field after another", "uber.html", 0, dos,
       [] { Bytes b = {0x55, 0x54, 1, 0, 7}; const Bytes u = UnicodePathExtra("uber.html", "\xC3\xBC" "ber.html"); b.insert(b.end(), u.begin(), u.end()); return b; }(),
       u"über.html"},
      {"field of a name since changed", "uber.html", 0, dos, UnicodePathExtra("old.html", "\xC3\xBC" "ber.html"), u"uber.html"},
      {"field of another version", "uber.html", 0, dos, UnicodePathExtra("uber.html", "\xC3\xBC" "ber.html", 2), u"uber.html"},
      {"field cut short", "uber.html", 0, dos, truncated, u"uber.html"},
      {"flagged name over its field", "a.html", utf8, dos, UnicodePathExtra("a.html", "b.html"), u"a.html"},
  };
  ZipBuilder b;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each entry gets a length and a letter of its own, so entry 0 holds "a" and entry 2 holds
    // "ccc". Reading from a neighbour's record would show up in the contents.
    b.Add({.name = c.raw, .data = Bytes(i + 1, std::uint8_t('a' + i)), .method = 0, .flags = c.flags, .madeBy = c.madeBy, .extra = c.extra});
  }
  TZipFile z;
  z.Open(Save(b.Build()), zip::zmRead);
  // An ASSERT, since the loop below indexes the names by the table's size and must not run past a
  // shorter list.
  ASSERT_EQ(z.FileCount(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(z.FileNames()[i], cases[i].name) << cases[i].what;
    // Whatever became of its name, the entry is read by its own record.
    EXPECT_EQ(AsString(z.Read(static_cast<int>(i))), std::string(i + 1, static_cast<char>('a' + i))) << cases[i].what;
  }
}

TEST_F(ZipFileTest, NamesOfASitePackedWithZip) {
  // As the README packs a site: Info-ZIP's zip in a UTF-8 locale stores these names as UTF-8
  // bytes without the UTF-8 flag.
  if (std::system("command -v zip >/dev/null") != 0) FAIL() << "zip is not installed (scripts/install-deps.sh installs it)";
  const std::string site = dir.File("site");
  const std::map<std::string, std::string> files = {
      {"index.html", "home"}, {"\xC3\xBC" "ber/\xC3\xBC page.html", "u"}, {"caf\xC3\xA9.css", "c"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xE7\xB4\xA2\xE5\xBC\x95.txt", "j"}};
  for (const auto& [name, content] : files) {
    const auto path = std::filesystem::path(site) / name;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before zip runs.
    std::ofstream(path) << content;
  }
  // Changing into the site first keeps "site/" out of the stored names, and writing the archive
  // one level up keeps it out of its own contents.
  const std::string command = "cd '" + site + "' && LC_ALL=C.UTF-8 zip -q -r ../packed.zip .";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  TZipFile z;
  z.Open(U(dir.File("packed.zip")), zip::zmRead);
  // A map, because the order in which zip walks the directories is not fixed; comparing maps
  // checks names and contents regardless of order.
  std::map<std::string, std::string> read;
  for (int i = 0; i < z.FileCount(); ++i) {
    // Without this check a zip that sets the flag would pass by the easy route, and the guess from
    // the name's bytes and the system would go untested.
    ASSERT_EQ(z.FileInfo(i).Flag & 0x0800, 0) << "zip set the UTF-8 flag; this test no longer tells anything";
    const std::string name = rtl::StringToUtf8(z.FileNames()[static_cast<std::size_t>(i)]);
    // A recursive zip also stores the directories, with names ending in a slash. They have no
    // counterpart in files, so they are left out.
    if (!name.ends_with("/")) read[name] = AsString(z.Read(i));
  }
  EXPECT_EQ(read, files);
}

TEST_F(ZipFileTest, Zip64WithManyEntries) {
  ZipBuilder b;
  // More than the 65535 entries that the ordinary end record's 16-bit count can hold. Cut to 16
  // bits, 70000 would become 4464, so the count checked below has to come from the ZIP64 record.
  const int n = 70000;
  for (int i = 0; i < n; ++i) b.Add("f" + std::to_string(i), std::to_string(i), 0);
  TZipFile z;
  z.Open(Save(b.Build()), zip::zmRead);
  ASSERT_EQ(z.FileCount(), n);
  // Position 65536 is where a 16-bit index would have wrapped round to 0 and returned "f0".
  EXPECT_EQ(z.FileNames()[65536], u"f65536");
  EXPECT_EQ(AsString(z.Read(n - 1)), std::to_string(n - 1));
}

TEST_F(ZipFileTest, Zip64BeyondFourGibibytes) {
  // A sparse file: the second entry's local header lies past 4 GiB, reached through ZIP64
  // extra fields and the ZIP64 end record.
  ZipEntrySpec far{.name = "far/away.txt", .data = TextLike(100000), .method = 8, .zip64 = true};
  ZipEntrySpec described{.name = "far/dd.bin", .data = PseudoRandom(5000), .method = 0, .dataDescriptor = true, .zip64 = true};
  const std::string path = dir.File("big.zip");
  ZipLayout lay;
  // The gap of 5 GiB comes before entry 1 and so pushes both later entries past the 32-bit range.
  // As it is a hole in the file, it takes up next to no disk space.
  ZipBuilder().Add("near.txt", "near").Add(far).Add(described).GapBefore(1, 5ull << 30).WriteTo(path, &lay);
  // Makes sure the layout is what the test needs; with a smaller offset the reads below would pass
  // without using 64-bit offsets.
  ASSERT_GT(lay.localHeaders[1], 0xFFFFFFFFull);
  TZipFile z;
  z.Open(U(path), zip::zmRead);
  ASSERT_EQ(z.FileCount(), 3);
  EXPECT_EQ(AsString(z.Read(0)), "near");
  // Cut to 32 bits, an offset a little over 5 GiB would come out a little over 1 GiB, inside the
  // hole.
  EXPECT_EQ(z.FileInfo(1).LocalHeaderOffset, lay.localHeaders[1]);
  const auto got = z.Read(1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), far.data.begin(), far.data.end()));
  const auto got2 = z.Read(2);
  EXPECT_TRUE(std::equal(got2.begin(), got2.end(), described.data.begin(), described.data.end()));
}

TEST_F(ZipFileTest, OtherReadersShareTheFileButAWriterIsRefused) {
  const String path = Save(ZipBuilder().Add("a.txt", "abc").Build());
  const std::string p8 = rtl::StringToUtf8(path);
  TZipFile first, second;
  first.Open(path, zip::zmRead);
  second.Open(path, zip::zmRead);  // two readers at once
  EXPECT_EQ(AsString(second.Read(0)), "abc");

  // Leases are only granted where the system permits them; elsewhere nothing can tell.
  if (!LeasesPermitted(p8)) GTEST_SKIP() << "file leases are not permitted here";
  TZipFile third;
  {
    // The writer lasts until the closing brace. The open after the block relies on the other
    // process having let go of the file by the time this destructor returns.
    const WriterProcess writer(p8);  // another process, as it would be for a user
    ASSERT_TRUE(writer.Holding());
    try {
      third.Open(path, zip::zmRead);
      ADD_FAILURE() << "opened while another process writes";
    } catch (const rtl::EFOpenError& e) {
      EXPECT_EQ(e.Message(), u"Cannot open file \"" + path + u"\". The file is open for writing in another process");
    }
    EXPECT_EQ(third.Mode(), zip::zmClosed);
  }
  third.Open(path, zip::zmRead);  // the writer has gone
  EXPECT_EQ(third.Mode(), zip::zmRead);
}

TEST(Crc32, AgreesWithZlibForEveryLengthAndAlignment) {
  const Bytes data = PseudoRandom(5000, 9);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    // Goes through each length up to 300, where short blocks and tails matter most, then in steps
    // of 97. Since 97 is one more than a multiple of 16, each step moves the tail on by one byte:
    // 300 leaves 12 over, 397 leaves 13.
    for (std::size_t len = 0; len + offset <= data.size(); len += (len < 300 ? 1 : 97)) {
      const auto expected = static_cast<std::uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(len)));
      ASSERT_EQ(zip::Crc32Update(0, data.data() + offset, len), expected) << "offset " << offset << " len " << len;
    }
  }
  // Continuing a running CRC, as a read in pieces would.
  const auto whole = zip::Crc32Update(0, data.data(), data.size());
  // The CRC of the first 1000 bytes is passed in as the starting value for the rest, and must lead
  // to the same result as a single call.
  EXPECT_EQ(zip::Crc32Update(zip::Crc32Update(0, data.data(), 1000), data.data() + 1000, data.size() - 1000), whole);
}

// A large entry is read in parts (stored: by several threads at once; deflated: inflated and
// checked a piece at a time). Whole, it reads back exactly; one changed byte at the edge of any
// part or piece, or a CRC-32 that belongs to other bytes, fails the check.
TEST(LargeEntry, EveryPartCountsTowardsTheCheck) {
  // This is 9449529 bytes, one more than a multiple of four, so four equal parts cannot cover it
  // and the odd byte at the end must still be read and checked.
  const std::size_t storedSize = (9u << 20) + 12345;  // past the size read in parts, and uneven
  const Bytes stored = PseudoRandom(storedSize, 5);
  const Bytes text = TextLike(1300000, 6);  // inflates to several pieces
  ZipLayout lay;
  const Bytes good = ZipBuilder()
                         .Add({.name = "big.bin", .data = stored, .method = 0})
                         .Add({.name = "big.txt", .data = text, .method = 8})
                         .Build(&lay);
  // The entry's data start after the fixed part of the local header and the seven letters of its
  // name. Renaming the entry or giving it an extra field means changing this sum, or the damage
  // would land on other bytes.
  const std::size_t data = lay.localHeaders[0] + zip::format::local::kLength + 7;  // "big.bin", no extra field
  // Flipping a bit with XOR changes the byte whatever it was, and CRC-32 detects any single
  // changed bit. With quarters of 2362382 bytes, the row for the first quarter hits offset
  // 2362381, the last byte before that edge. The two CRC-32 rows leave the data alone and alter
  // the stored value in the central directory, in its first byte for one entry and its last for
  // the other.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int entry;           // the entry read
    const char* error;   // nullptr: it reads back whole
  } cases[] = {
      {"stored, whole", [](Bytes&) {}, 0, nullptr},
      {"deflated, whole", [](Bytes&) {}, 1, nullptr},
      {"stored, first byte", [&](Bytes& b) { b[data] ^= 1; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"stored, last byte of the first quarter", [&](Bytes& b) { b[data + storedSize / 4 - 1] ^= 1; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"stored, middle", [&](Bytes& b) { b[data + storedSize / 2] ^= 1; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"stored, past three quarters", [&](Bytes& b) { b[data + storedSize / 4 * 3 + 1] ^= 1; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"stored, last byte", [&](Bytes& b) { b[data + storedSize - 1] ^= 1; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"stored, CRC-32 of other bytes",
       [&](Bytes& b) { b[lay.centralHeaders[0] + zip::format::central::Crc32.Offset] ^= 0x80; }, 0, "The zip entry \"big.bin\" fails its CRC-32 check"},
      {"deflated, CRC-32 of other bytes",
       [&](Bytes& b) { b[lay.centralHeaders[1] + zip::format::central::Crc32.Offset + 3] ^= 0x01; }, 1, "The zip entry \"big.txt\" fails its CRC-32 check"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so that changes do not pile up from one row to the next.
    Bytes archive = good;
    c.damage(archive);
    TZipFile z;
    z.Open(std::make_unique<zip::TMemorySource>(archive.data(), archive.size()));
    const Bytes& truth = c.entry == 0 ? stored : text;
    try {
      const auto got = z.Read(c.entry);
      EXPECT_EQ(c.error, nullptr) << c.what << ": read without an error";
      EXPECT_TRUE(std::equal(got.begin(), got.end(), truth.begin(), truth.end())) << c.what << ": wrong bytes";
    } catch (const rtl::EZipException& e) {
      // For the rows that should read whole, error is null and the message is compared with an
      // empty string, so an unexpected exception is reported as a failure.
      EXPECT_STREQ(e.what(), c.error ? c.error : "") << c.what;
    }
  }
}

TEST_F(ZipFileTest, ACentralDirectoryTooLargeToHoldIsRefusedBeforeItIsRead) {
  // A sparse file whose ZIP64 end record declares a directory of all the bytes before it: more
  // than a GiB, most of it a hole.
  ZipEntrySpec entry{.name = "a.txt", .data = ToBytes("a"), .method = 0, .zip64 = true};
  const std::string path = dir.File("huge-directory.zip");
  ZipLayout lay;
  ZipBuilder().Add(entry).GapBefore(0, (1ull << 30) + 4096).Zip64End().WriteTo(path, &lay);
  {
    // The finished file is patched in place, without O_TRUNC, so the hole stays a hole and more
    // than a GiB need not be loaded or rewritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Writes v in little-endian order, low byte first, using as many of the eight bytes as the
    // field is wide. The ASSERT inside returns from the lambda alone; the test itself goes on.
    const auto put = [&](const zip::format::TField& f, std::uint64_t v) {
      std::uint8_t b[8];
      for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      ASSERT_EQ(::pwrite(fd, b, f.Width, static_cast<off_t>(lay.zip64End + f.Offset)), static_cast<ssize_t>(f.Width));
    };
    // Offset 0 and a size equal to the end record's own position describe a directory that ends
    // exactly where that record begins. The numbers therefore agree with the file's layout, and
    // the size limit is what must refuse them.
    put(zip::format::zip64end::DirectorySize, lay.zip64End);
    put(zip::format::zip64end::DirectoryOffset, 0);
    ::close(fd);
  }
  TZipFile z;
  try {
    z.Open(U(path), zip::zmRead);
    ADD_FAILURE() << "opened";
  } catch (const rtl::EZipException& e) {
    // The message has to give the declared size in full. It exceeds 1073741824 by at least the
    // 4096 bytes added to the gap.
    EXPECT_EQ(e.Message(), u"The zip file's central directory takes " + U(std::to_string(lay.zip64End)) +
                               u" bytes, more than the 1073741824 bytes (1 GiB) that can be held in memory");
  }
  EXPECT_EQ(z.Mode(), zip::zmClosed);
}
