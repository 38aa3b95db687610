// Opens arbitrary bytes as an archive and reads every entry: nothing may crash, hang or
// allocate without bound; the only way out is an exception of the reader's own.
#include <cstdint>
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
    try {
      (void)z.Read(i);
    } catch (const rtl::EZipException&) {
    }
  }
  return 0;
}
