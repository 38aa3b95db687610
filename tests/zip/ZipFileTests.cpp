#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <zlib.h>

#include "platform/zip/Crc32.h"
#include "platform/zip/ZipFile.h"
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
  TempDir dir;
};

// Runs body with the current directory set to dir, and puts the old one back.
template <class F>
void InDirectory(const std::string& dir, F body) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try { body(); } catch (...) { std::filesystem::current_path(old); throw; }
  std::filesystem::current_path(old);
}

}  // namespace

TEST_F(ZipFileTest, ReadsNamesInDirectoryOrderAndEntriesByPosition) {
  const Bytes big = TextLike(200000);
  ZipEntrySpec deflated{.name = "docs/big.html", .data = big, .method = 8};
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
  EXPECT_EQ(z.FileNames(), (std::vector<String>{u"index.html", u"docs/", u"docs/big.html", u"empty.txt",
                                                 u"empty-deflated.txt", u"dd.css", u"index.html"}));
  EXPECT_EQ(AsString(z.Read(0)), "<h1>hi</h1>");
  EXPECT_EQ(z.Read(1).size(), 0u);
  const auto got = z.Read(2);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin(), big.end()));
  EXPECT_EQ(z.Read(3).size(), 0u);
  EXPECT_EQ(z.Read(4).size(), 0u);
  EXPECT_EQ(AsString(z.Read(5)), "body{}");
  EXPECT_EQ(AsString(z.Read(6)), "second");
  EXPECT_THROW(z.Read(7), rtl::EZipException);
  EXPECT_THROW(z.Read(-1), rtl::EZipException);
  z.Close();
  EXPECT_EQ(z.Mode(), zip::zmClosed);
  EXPECT_TRUE(z.FileNames().empty());
  try {
    z.Read(0);
    FAIL();
  } catch (const rtl::EZipException& e) {
    EXPECT_EQ(e.Message(), u"File must be open");
  }
  z.Open(path, zip::zmRead);  // a closed reader opens again
  EXPECT_EQ(z.FileCount(), 7);
}

TEST_F(ZipFileTest, AnEmptyArchiveHasNoNames) {
  TZipFile z;
  z.Open(Save(ZipBuilder().Build()), zip::zmRead);
  EXPECT_EQ(z.Mode(), zip::zmRead);
  EXPECT_TRUE(z.FileNames().empty());
}

TEST_F(ZipFileTest, OnlyReadingIsOpened) {
  const String path = Save(ZipBuilder().Add("a", "b").Build());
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
  badSig[lay.centralDirectory] = 'X';
  dir.Write("badsig.zip", badSig);
  Bytes shortDir = ZipBuilder().Add("a.txt", "abc").Build(&lay);
  shortDir[lay.end + 12] = 0xFF;  // directory size far past the end record
  dir.Write("shortdir.zip", shortDir);
  std::filesystem::create_directory(dir.File("folder.zip"));

  const std::string full = std::filesystem::path(dir.Path()).lexically_normal().string();
  struct Case { const char* name; const char* cls; String message; } cases[] = {
      {"missing.zip", "EFOpenError", U("Cannot open file \"" + full + "/missing.zip\". No such file or directory")},
      {"./sub/../missing.zip", "EFOpenError", U("Cannot open file \"" + full + "/missing.zip\". No such file or directory")},
      {"folder.zip", "EFOpenError", U("Cannot open file \"" + full + "/folder.zip\". Is a directory")},
      {"empty.zip", "EZipException", u"Stream read error"},
      {"text.zip", "EZipException", u"Error reading zip file"},
      {"shortdir.zip", "EZipException", u"Error reading zip file"},
      {"badsig.zip", "EZipException", u"Invalid Zip Central Header signature"},
  };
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
}

TEST_F(ZipFileTest, AFailedOpenLetsGoOfTheFile) {
  const String path = Save(ToBytes("not a zip file, but long enough to look for an end record"));
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = openFds();
  TZipFile z;
  EXPECT_THROW(z.Open(path, zip::zmRead), rtl::EZipException);
  EXPECT_EQ(openFds(), before);
}

TEST_F(ZipFileTest, NamesAreUtf8WhenFlaggedAndCodePage437Otherwise) {
  // Every byte from 0x20 up, once as code page 437 and its UTF-8 form, checked against iconv.
  std::string all;
  for (int b = 0x20; b < 0x100; ++b) all.push_back(static_cast<char>(b));
  iconv_t cd = iconv_open("UTF-16LE", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = all;
  std::u16string expected(all.size() * 2, u'\0');
  char* ip = in.data();
  char* op = reinterpret_cast<char*>(expected.data());
  size_t il = in.size(), ol = expected.size() * 2;
  ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  expected.resize((expected.size() * 2 - ol) / 2);
  iconv_close(cd);

  ZipEntrySpec cp437{.name = all, .data = {}, .method = 0};
  ZipEntrySpec utf8{.name = "caf\xC3\xA9/\xE2\x82\xAC.html", .data = {}, .method = 0, .flags = 0x0800};
  ZipEntrySpec badUtf8{.name = "a\xFF.html", .data = {}, .method = 0, .flags = 0x0800};
  ZipEntrySpec unflagged{.name = "caf\xC3\xA9", .data = {}, .method = 0};
  TZipFile z;
  z.Open(Save(ZipBuilder().Add(cp437).Add(utf8).Add(badUtf8).Add(unflagged).Build()), zip::zmRead);
  EXPECT_EQ(z.FileNames()[0], expected);
  EXPECT_EQ(z.FileNames()[1], u"café/€.html");
  EXPECT_EQ(z.FileNames()[2], u"a\uFFFD.html");
  EXPECT_EQ(z.FileNames()[3], u"caf\u251C\u2310");
}

TEST_F(ZipFileTest, Zip64WithManyEntries) {
  ZipBuilder b;
  const int n = 70000;
  for (int i = 0; i < n; ++i) b.Add("f" + std::to_string(i), std::to_string(i), 0);
  TZipFile z;
  z.Open(Save(b.Build()), zip::zmRead);
  ASSERT_EQ(z.FileCount(), n);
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
  ZipBuilder().Add("near.txt", "near").Add(far).Add(described).GapBefore(1, 5ull << 30).WriteTo(path, &lay);
  ASSERT_GT(lay.localHeaders[1], 0xFFFFFFFFull);
  TZipFile z;
  z.Open(U(path), zip::zmRead);
  ASSERT_EQ(z.FileCount(), 3);
  EXPECT_EQ(AsString(z.Read(0)), "near");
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
    for (std::size_t len = 0; len + offset <= data.size(); len += (len < 300 ? 1 : 97)) {
      const auto expected = static_cast<std::uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(len)));
      ASSERT_EQ(zip::Crc32Update(0, data.data() + offset, len), expected) << "offset " << offset << " len " << len;
    }
  }
  // Continuing a running CRC, as a read in pieces would.
  const auto whole = zip::Crc32Update(0, data.data(), data.size());
  EXPECT_EQ(zip::Crc32Update(zip::Crc32Update(0, data.data(), 1000), data.data() + 1000, data.size() - 1000), whole);
}
