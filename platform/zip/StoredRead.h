#pragma once
// Reading a run of stored bytes with their CRC-32, as the whole read of an entry and its reader
// both do.
#include <cstddef>
#include <cstdint>

#include "platform/zip/ZipSource.h"

namespace zip {

// Reads n bytes at offset into out and gives their CRC-32 (of these bytes alone); false when the
// source fails. Copying out of the page cache is most of a large run's time: from 8 MiB on, its
// parts are read by threads of their own at once and their CRC-32s combined.
bool ReadStoredRun(const TZipSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t n, std::uint32_t& crc);

}  // namespace zip
