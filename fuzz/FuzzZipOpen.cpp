// Opens arbitrary bytes as an archive and reads every entry, whole and in parts: nothing may
// crash, hang or allocate without bound; the only way out is an exception of the reader's own;
// and what a part gives is what the whole read gave at that place.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/zip/ZipFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zip::TZipFile z;
  try {
    z.Open(std::make_unique<zip::TMemorySource>(data, size));
  } catch (const rtl::EZipException&) {
    return 0;
  }
  for (int i = 0; i < z.FileCount(); ++i) {
    rtl::TBytes whole;
    bool read = false;
    try {
      z.Read(i, whole);
      read = true;
    } catch (const rtl::EZipException&) {
    }
    try {
      const auto reader = z.OpenEntry(i);
      // The middle, then the start: a read backward starts the inflate over.
      const std::uint64_t at = reader->Size() / 2;
      rtl::TBytes part(std::min<std::uint64_t>(reader->Size() - at, 4096) + 1);
      for (const std::uint64_t from : {at, std::uint64_t{0}}) {
        const std::size_t got = reader->ReadAt(part.data(), part.size(), from);
        if (read && (from + got > whole.size() || (got > 0 && std::memcmp(part.data(), whole.data() + from, got) != 0))) std::abort();
      }
    } catch (const rtl::EZipException&) {
      if (read) std::abort();  // what reads whole reads in parts
    }
  }
  return 0;
}
