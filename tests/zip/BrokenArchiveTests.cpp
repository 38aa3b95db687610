// Damaged and hostile archives: each must end in an EZipException with a clear message, never
// in a crash, a hang, silently wrong bytes or an allocation of what an entry only claims.
#include <functional>

#include <gtest/gtest.h>

#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using zip::TZipFile;

namespace {

namespace central = zip::format::central;
namespace end = zip::format::end;
namespace zip64locator = zip::format::zip64locator;
using zip::format::TField;

// Writes v into field f of the record that starts at record.
void Put(Bytes& b, std::uint64_t record, const TField& f, std::uint64_t v) {
  for (std::size_t i = 0; i < f.Width; ++i) b[record + f.Offset + i] = std::uint8_t(v >> (8 * i));
}

struct Outcome {
  bool opened = false;
  std::string error;  // empty when everything was read
  int failedIndex = -1;
};

// Opens the archive and reads every entry; every entry that reads must give its true bytes.
Outcome Attempt(const TempDir& dir, const Bytes& archive, const std::vector<Bytes>& truth) {
  const std::string path = dir.Write("broken.zip", archive);
  Outcome o;
  TZipFile z;
  try {
    z.Open(rtl::Utf8ToString(path), zip::zmRead);
  } catch (const rtl::EZipException& e) {
    o.error = e.what();
    EXPECT_EQ(z.Mode(), zip::zmClosed);
    return o;
  }
  o.opened = true;
  for (int i = 0; i < z.FileCount(); ++i) {
    try {
      const auto got = z.Read(i);
      if (static_cast<std::size_t>(i) < truth.size()) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), truth[i].begin(), truth[i].end())) << "entry " << i << " read wrong bytes";
      }
    } catch (const rtl::EZipException& e) {
      if (o.error.empty()) { o.error = e.what(); o.failedIndex = i; }
    }
  }
  return o;
}

class BrokenArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    truth = {ToBytes("hello"), TextLike(5000), PseudoRandom(3000)};
    good = ZipBuilder()
               .Add({.name = "a.txt", .data = truth[0], .method = 0})
               .Add({.name = "b.html", .data = truth[1], .method = 8})
               .Add({.name = "c.bin", .data = truth[2], .method = 8})
               .Build(&lay);
  }
  TempDir dir;
  std::vector<Bytes> truth;
  Bytes good;
  ZipLayout lay;
};

}  // namespace

TEST_F(BrokenArchive, TheUndamagedArchiveReadsWhole) {
  const Outcome o = Attempt(dir, good, truth);
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.error, "");
}

TEST_F(BrokenArchive, TruncatedAtEveryStructuralBoundary) {
  std::vector<std::uint64_t> cuts = {0, 1, 4, 21};
  for (auto at : lay.localHeaders) for (int d : {0, 1, 4, 29, 30, 31}) cuts.push_back(at + d);
  for (auto at : lay.centralHeaders) for (int d : {0, 1, 4, 45, 46, 47}) cuts.push_back(at + d);
  for (int d : {0, 1, 4, 12, 16, 20, 21}) cuts.push_back(lay.end + d);
  for (const auto cut : cuts) {
    if (cut >= good.size()) continue;
    const Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    const Outcome o = Attempt(dir, b, truth);
    EXPECT_FALSE(o.opened) << "cut at " << cut;
    EXPECT_EQ(o.error, cut == 0 ? "Stream read error" : "Error reading zip file") << "cut at " << cut;
  }
}

TEST_F(BrokenArchive, EachDamageGivesItsMessage) {
  const auto cd = [&](int entry) { return lay.centralHeaders[entry]; };
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool opens;
    const char* message;  // the whole message, or the start of it
    int failedIndex;
  } cases[] = {
      {"central record signature", [&] { Bytes b = good; b[cd(1)] = 'Q'; return b; }, false, "Invalid Zip Central Header signature", -1},
      {"more entries claimed than held", [&] { Bytes b = good; Put(b, lay.end, end::Entries, 5); Put(b, lay.end, end::DiskEntries, 5); return b; }, false, "Invalid Zip Central Header signature", -1},
      {"directory offset past the end", [&] { Bytes b = good; Put(b, lay.end, end::DirectoryOffset, 0x7FFFFFF0); return b; }, false, "Error reading zip file", -1},
      {"name running past the directory", [&] { Bytes b = good; Put(b, cd(2), central::NameLength, 0xFFF0); return b; }, false, "Error reading zip file", -1},
      {"saturated size without ZIP64 field", [&] { Bytes b = good; Put(b, cd(1), central::UncompressedSize, 0xFFFFFFFF); return b; }, false, "Error reading zip file", -1},
      {"end record signature", [&] { Bytes b = good; b[lay.end] = 'Q'; return b; }, false, "Error reading zip file", -1},
      {"local header signature", [&] { Bytes b = good; b[lay.localHeaders[1]] = 'Q'; return b; }, true, "The zip entry \"b.html\" has a damaged local header", 1},
      {"local header offset past the end", [&] { Bytes b = good; Put(b, cd(2), central::LocalHeaderOffset, 0x7FFFFFF0); return b; }, true, "The zip entry \"c.bin\" has a damaged local header", 2},
      {"compressed size past the end", [&] { Bytes b = good; Put(b, cd(2), central::CompressedSize, 0x7FFFFFF0); return b; }, true, "The zip entry \"c.bin\" lies outside the archive's data", 2},
      {"entries sharing one local header", [&] { Bytes b = good; Put(b, cd(2), central::LocalHeaderOffset, std::uint32_t(lay.localHeaders[1])); return b; }, true, "The zip entry \"b.html\" overlaps another entry", 1},
      {"data running into the next entry", [&] { Bytes b = good; Put(b, cd(0), central::CompressedSize, 200); Put(b, cd(0), central::UncompressedSize, 200); return b; }, true, "The zip entry \"a.txt\" overlaps another entry", 0},
      {"huge declared deflate size", [&] { Bytes b = good; Put(b, cd(1), central::UncompressedSize, 0xFFFFFFF0); return b; }, true, "The zip entry \"b.html\" declares a size its compressed data cannot produce", 1},
      {"stored sizes that disagree", [&] { Bytes b = good; Put(b, cd(0), central::UncompressedSize, 6); return b; }, true, "The zip entry \"a.txt\" does not have the size its directory record declares", 0},
      {"deflate size declared too small", [&] { Bytes b = good; Put(b, cd(1), central::UncompressedSize, 4999); return b; }, true, "The zip entry \"b.html\" does not have the size its directory record declares", 1},
      {"deflate size declared too large", [&] { Bytes b = good; Put(b, cd(1), central::UncompressedSize, 5001); return b; }, true, "The zip entry \"b.html\" does not have the size its directory record declares", 1},
      {"unsupported method", [&] { Bytes b = good; Put(b, cd(2), central::Method, 12); return b; }, true, "The zip entry \"c.bin\" uses compression method 12, which is not supported", 2},
      {"encrypted flag", [&] { Bytes b = good; Put(b, cd(0), central::Flag, 1); return b; }, true, "The zip entry \"a.txt\" is encrypted, which is not supported", 0},
      {"wrong CRC", [&] { Bytes b = good; b[cd(2) + central::Crc32.Offset] ^= 1; return b; }, true, "The zip entry \"c.bin\" fails its CRC-32 check", 2},
      {"stored bytes changed", [&] { Bytes b = good; b[lay.localHeaders[0] + zip::format::local::kLength + 5] ^= 0x20; return b; }, true, "The zip entry \"a.txt\" fails its CRC-32 check", 0},
      {"corrupt deflate data", [&] { return ZipBuilder().Add({.name = "x.js", .data = ToBytes("abc"), .method = 8, .rawData = Bytes{0xFF, 0xFF, 0xFF, 0xFF}}).Build(); }, true, "The zip entry \"x.js\" has corrupt compressed data", 0},
      {"deflate stream cut short", [&] {
         Bytes d = Deflate(TextLike(40000));
         d.resize(d.size() / 2);
         return ZipBuilder().Add({.name = "half.js", .data = TextLike(40000), .method = 8, .rawData = d}).Build(); }, true, "The zip entry \"half.js\" has corrupt compressed data", 0},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> t = truth;
    const Outcome o = Attempt(dir, c.make(), t);
    EXPECT_EQ(o.opened, c.opens) << c.what;
    EXPECT_EQ(o.error, c.message) << c.what;
    EXPECT_EQ(o.failedIndex, c.failedIndex) << c.what;
  }
}

TEST_F(BrokenArchive, AZip64LocatorPointingNowhere) {
  ZipLayout z;
  Bytes b = ZipBuilder().Add("a", "b").Zip64End().Build(&z);
  b[z.zip64End] = 'Q';
  EXPECT_EQ(Attempt(dir, b, {}).error, "Error reading zip file");
  b = ZipBuilder().Add("a", "b").Zip64End().Build(&z);
  Put(b, z.end - zip64locator::kLength, zip64locator::EndOffset, 0x7FFFFFF0);
  EXPECT_EQ(Attempt(dir, b, {}).error, "Error reading zip file");
}

TEST_F(BrokenArchive, ARepeatedDataBombIsRefused) {
  // Many records sharing one highly compressed local entry, as overlapping bombs do.
  const Bytes zeros(8 << 20, 0);
  ZipLayout z;
  ZipBuilder b;
  b.Add({.name = "zeros", .data = zeros, .method = 8});
  for (int i = 0; i < 50; ++i) b.Add({.name = "again" + std::to_string(i), .data = zeros, .method = 8, .localHeaderOffset = 0});
  const Outcome o = Attempt(dir, b.Build(&z), {});
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.error, "The zip entry \"zeros\" overlaps another entry");
}
