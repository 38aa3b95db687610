#include "platform/zip/StoredRead.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/zip/Crc32.h"

namespace zip {

namespace {

// Read in pieces that stay in the cache for their CRC-32, which then costs no second trip
// through memory.
constexpr std::size_t kPiece = 128 * 1024;
constexpr std::size_t kPartsFrom = 8u << 20;
constexpr unsigned kMaxParts = 4;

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

bool ReadStoredRun(const TZipSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t n, std::uint32_t& crc) {
  const unsigned parts = n < kPartsFrom ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParts);
  // Whole pieces to a part; the last one takes what is left.
  const std::size_t step = (n / parts + kPiece - 1) / kPiece * kPiece;
  const auto range = [&](unsigned i, std::size_t& from, std::size_t& count) {
    from = std::min(n, i * step);
    count = i + 1 == parts ? n - from : std::min(step, n - from);
  };
  std::vector<std::uint32_t> crcs(parts, 0);
  std::vector<char> read(parts, 0);
  auto part = [&](unsigned i) {
    std::size_t from, count;
    range(i, from, count);
    read[i] = ReadPart(source, offset + from, out + from, count, crcs[i]);
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(part, i);
    } catch (const std::system_error&) {
      part(i);  // no thread to be had: read here
    }
  }
  part(0);
  for (auto& t : helpers) t.join();
  crc = 0;
  for (unsigned i = 0; i < parts; ++i) {
    if (!read[i]) return false;
    std::size_t from, count;
    range(i, from, count);
    crc = i == 0 ? crcs[0] : static_cast<std::uint32_t>(crc32_combine64(crc, crcs[i], static_cast<z_off64_t>(count)));
  }
  return true;
}

}  // namespace zip
