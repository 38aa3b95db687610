#include "platform/zip/StoredRead.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/zip/Crc32.h"
#include "platform/zip/ReadPool.h"

namespace zip {

namespace {

// Read in pieces that stay in the cache for their CRC-32, which then costs no second trip
// through memory; large enough that a system call a piece stays small beside the copy (a 1 MiB
// entry in 128 KiB pieces cost 1.24x one pread and its CRC-32, in 512 KiB pieces 1.06x).
constexpr std::size_t kPiece = 512 * 1024;
constexpr std::size_t kPartsFrom = 8u << 20;
constexpr unsigned kParts = 4;

bool ReadPart(const TZipSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t n, std::uint32_t& crc) {
  crc = 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(kPiece, n - done);
    if (!source.ReadAt(out + done, k, offset + done)) return false;
    crc = Crc32Update(crc, out + done, k);
    done += k;
  }
  return true;
}

}  // namespace

bool ReadStoredRun(const TZipSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t n, std::uint32_t& crc, TReadPool* Pool) {
  if (n < kPartsFrom || !Pool) return ReadPart(source, offset, out, n, crc);
  // Whole pieces to a part; the last one takes what is left.
  const std::size_t step = (n / kParts + kPiece - 1) / kPiece * kPiece;
  const auto range = [&](unsigned i, std::size_t& from, std::size_t& count) {
    from = std::min(n, i * step);
    count = i + 1 == kParts ? n - from : std::min(step, n - from);
  };
  std::uint32_t crcs[kParts] = {};
  bool read[kParts] = {};
  Pool->RunParts(kParts, [&](unsigned i) {
    std::size_t from, count;
    range(i, from, count);
    read[i] = ReadPart(source, offset + from, out + from, count, crcs[i]);
  });
  crc = 0;
  for (unsigned i = 0; i < kParts; ++i) {
    if (!read[i]) return false;
    std::size_t from, count;
    range(i, from, count);
    crc = i == 0 ? crcs[0] : static_cast<std::uint32_t>(crc32_combine64(crc, crcs[i], static_cast<z_off64_t>(count)));
  }
  return true;
}

}  // namespace zip
