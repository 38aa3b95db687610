#pragma once
// CRC-32 of the ZIP format (the zlib polynomial), folded with carry-less multiplication where the
// processor has it: every entry is checked, and zlib's table-driven loop runs at a quarter of
// memory speed.
#include <cstddef>
#include <cstdint>

namespace zip {

// The CRC-32 of data following a run whose CRC-32 is crc (0 for the start), as zlib's crc32().
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t len);

}  // namespace zip
