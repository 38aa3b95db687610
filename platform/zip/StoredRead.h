#pragma once
// Reading a run of stored bytes with their CRC-32.
#include <cstddef>
#include <cstdint>

#include "platform/zip/ZipSource.h"

namespace zip {

class TReadPool;

// Reads n bytes at offset into out and gives their CRC-32 (of these bytes alone); false when the
// source fails. Copying out of the page cache is most of a large run's time: from 8 MiB on, its
// parts are read at once on Pool's threads (where there is a pool) and their CRC-32s combined.
bool ReadStoredRun(const TZipSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t n, std::uint32_t& crc, TReadPool* Pool);

}  // namespace zip
