// An archive whose file is written while it is open: from the write on, nothing of it is read,
// whole or in parts, whichever way the write is seen (the file's lease, or its status where no
// lease is permitted); and a whole read checks its CRC-32 every time, whatever was found before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "platform/zip/WriteLease.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/VerdictWait.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using zip::TZipFile;

namespace {

struct Fixture {
  TempDir dir;
  std::string path = dir.File("site.zip");
  // Bytes that deflate cannot shrink, deflated in stored blocks: a changed byte still inflates, to
  // a changed byte, and only the CRC-32 tells.
  Bytes stored = PseudoRandom(300000, 1), deflated = PseudoRandom(300000, 2);
  ZipLayout layout;
  Fixture() {
    ZipBuilder()
        .Add({.name = "s.bin", .data = stored, .method = 0})
        .Add({.name = "d.bin", .data = deflated, .method = 8, .rawData = Deflate(deflated, 0)})
        .Add("other.txt", "other", 0)
        .WriteTo(path, &layout);
  }
  // Where the middle of the entry at index lies in the file (names of 5 bytes, no extra field).
  std::uint64_t MiddleOf(int index) const { return layout.localHeaders[static_cast<std::size_t>(index)] + zip::format::local::kLength + 5 + 150000; }
  // Changes one byte in place, as an editor or a copy over the file would: opened for writing,
  // written, never cut.
  void ChangeByteAt(std::uint64_t at) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t b = 0;
    {
      std::FILE* in = std::fopen(path.c_str(), "rb");
      ASSERT_NE(in, nullptr);
      std::fseek(in, static_cast<long>(at), SEEK_SET);
      b = static_cast<std::uint8_t>(std::fgetc(in) ^ 0x20);
      std::fclose(in);
    }
    ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  }
};

std::unique_ptr<zip::TZipSource> FileWithoutLease(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  return std::make_unique<zip::TFileSource>(fd, st, rtl::Utf8ToString(path), nullptr);
}

}  // namespace

TEST(ChangedArchive, NothingIsReadFromTheWriteOn) {
  struct Watch {
    const char* what;
    bool lease;
    bool openedElsewhere;  // opened by a thread that has ended by the write, as the program opens it
  } watches[] = {{"seen by its lease", true, false},
                 {"seen by its lease, taken by a thread that has ended", true, true},
                 {"seen by its status", false, false}};
  struct Read {
    const char* what;
    std::function<void(TZipFile&, zip::TZipEntryReader& early, int index)> read;
  } reads[] = {
      {"whole", [](TZipFile& z, zip::TZipEntryReader&, int index) { z.Read(index); }},
      {"a range by a reader opened before the write",
       [](TZipFile&, zip::TZipEntryReader& early, int) {
         Bytes out(1000);
         early.ReadAt(out.data(), out.size(), 149500);
       }},
      {"a range by a fresh reader",
       [](TZipFile& z, zip::TZipEntryReader&, int index) {
         Bytes out(1000);
         z.OpenEntry(index)->ReadAt(out.data(), out.size(), 149500);
       }},
      {"another entry, whole", [](TZipFile& z, zip::TZipEntryReader&, int) { z.Read(2); }},
  };
  for (const auto& w : watches) {
    for (const int index : {0, 1}) {
      for (const auto& r : reads) {
        const std::string what = std::string(w.what) + ", " + (index == 0 ? "stored" : "deflated") + ", " + r.what;
        const Fixture f;
        if (w.lease) {
          std::unique_ptr<zip::TWriteLease> lease;
          const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
          const bool permitted = zip::TWriteLease::Take(fd, lease) == zip::TWriteLease::TTake::Taken;
          lease.reset();
          ::close(fd);
          if (!permitted) GTEST_SKIP() << "file leases are not permitted here";
        }
        TZipFile z;
        if (w.openedElsewhere) std::thread([&] { z.Open(rtl::Utf8ToString(f.path), zip::zmRead); }).join();
        else if (w.lease) z.Open(rtl::Utf8ToString(f.path), zip::zmRead);
        else z.Open(FileWithoutLease(f.path));
        const auto early = z.OpenEntry(index);
        Bytes out(1000);
        ASSERT_EQ(early->ReadAt(out.data(), out.size(), 0), out.size()) << what;
        ASSERT_EQ(z.Read(index).size(), 300000u) << what << ": before the write";

        f.ChangeByteAt(f.MiddleOf(index));
        const rtl::String expected = u"The archive \"" + rtl::Utf8ToString(f.path) +
                                u"\" was changed while it was shown; close the program and start it again to show the new one";
        try {
          r.read(z, *early, index);
          ADD_FAILURE() << what << ": read";
        } catch (const rtl::EZipException& e) {
          EXPECT_EQ(e.Message(), expected) << what;
        }
        // From then on every entry is refused at once, in the same words.
        try {
          z.OpenEntry(2);
          ADD_FAILURE() << what << ": the other entry opened";
        } catch (const rtl::EZipException& e) {
          EXPECT_EQ(e.Message(), expected) << what;
        }
        EXPECT_NE(z.EntryVerdict(index), zip::evDamaged) << what << ": the file changed, not the entry";
      }
    }
  }
}

TEST(ChangedArchive, AWholeReadChecksItsCrcEveryTimeWhateverWasFoundBefore) {
  for (const std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
    const Bytes data = PseudoRandom(2 << 20, 3);
    ZipLayout layout;
    ZipEntrySpec e{.name = "e.bin", .data = data, .method = method};
    if (method == 8) e.rawData = Deflate(data, 0);
    Bytes archive = ZipBuilder().Add(std::move(e)).Build(&layout);
    TZipFile z;
    z.Open(std::make_unique<zip::TMemorySource>(archive.data(), archive.size()));
    const rtl::TBytes first = z.Read(0);
    ASSERT_TRUE(std::equal(first.begin(), first.end(), data.begin(), data.end()));
    Bytes piece(4096);
    z.OpenEntry(0)->ReadAt(piece.data(), piece.size(), 1 << 20);  // out of order: the archive checks it too
    ASSERT_EQ(AwaitVerdict(z, 0), zip::evIntact);

    archive[layout.localHeaders[0] + zip::format::local::kLength + 5 + (1 << 20) + 7] ^= 0x01;
    for (const char* how : {"read whole", "a reader read in order to its end"}) {
      try {
        if (how[0] == 'r') {
          z.Read(0);
        } else {
          const auto reader = z.OpenEntry(0);
          Bytes out(100000);
          for (std::uint64_t at = 0; at < reader->Size();) at += reader->ReadAt(out.data(), out.size(), at);
        }
        ADD_FAILURE() << method << ", " << how << ": the changed bytes were given out";
      } catch (const rtl::EZipException& ex) {
        EXPECT_EQ(ex.Message(), u"The zip entry \"e.bin\" fails its CRC-32 check") << method << ", " << how;
      }
    }
  }
}
