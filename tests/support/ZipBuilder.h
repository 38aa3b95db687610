#pragma once
// Writes ZIP archives byte by byte for tests, fixtures and benchmarks, with knobs to damage them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

struct ZipEntrySpec {
  std::string name;  // raw bytes of the name as stored
  Bytes data;        // uncompressed content
  std::uint16_t method = 8;
  std::uint16_t flags = 0;        // bit 11 for UTF-8 names; bit 3 is set by dataDescriptor
  std::uint16_t madeBy = 0x031E;  // "version made by": host in the upper byte (3 Unix, 0 DOS)
  Bytes extra{};                  // extra fields of the central record, after any ZIP64 one
  bool dataDescriptor = false;    // sizes and CRC after the data, zero in the local header
  bool zip64 = false;             // sizes and offset through the ZIP64 extra field
  std::optional<std::uint32_t> crc{};             // override the true CRC-32
  std::optional<std::uint64_t> uncompressedSize{};// override the declared size
  std::optional<std::uint64_t> compressedSize{};
  std::optional<Bytes> rawData{};                 // stored as is instead of compressing data
  std::optional<std::uint64_t> localHeaderOffset{};
};

struct ZipLayout {
  std::vector<std::uint64_t> localHeaders;  // offset of each local header
  std::uint64_t centralDirectory = 0;
  std::vector<std::uint64_t> centralHeaders;  // offset of each central directory record
  std::uint64_t zip64End = 0;               // 0 when absent
  std::uint64_t end = 0;                    // the end record
};

class ZipBuilder {
 public:
  ZipBuilder& Add(ZipEntrySpec e) { FEntries.push_back(std::move(e)); return *this; }
  ZipBuilder& Add(std::string name, std::string data, std::uint16_t method = 8);
  ZipBuilder& Comment(std::string c) { FComment = std::move(c); return *this; }
  ZipBuilder& Zip64End(bool on = true) { FZip64End = on; return *this; }
  ZipBuilder& DeclaredEntries(std::uint64_t n) { FDeclaredEntries = n; return *this; }
  // Leaves a gap of this many zero bytes before the entry at index (a sparse hole in a file).
  ZipBuilder& GapBefore(std::size_t index, std::uint64_t bytes) { FGaps.push_back({index, bytes}); return *this; }

  Bytes Build(ZipLayout* layout = nullptr) const;
  // Writes the archive to path; gaps become holes, so a huge archive costs little disk.
  void WriteTo(const std::string& path, ZipLayout* layout = nullptr) const;

 private:
  struct Gap { std::size_t index; std::uint64_t bytes; };
  void Emit(class Sink& out, ZipLayout* layout) const;
  std::vector<ZipEntrySpec> FEntries;
  std::string FComment;
  bool FZip64End = false;
  std::optional<std::uint64_t> FDeclaredEntries;
  std::vector<Gap> FGaps;
};

Bytes Deflate(const Bytes& data, int level = 6);
// An Info-ZIP Unicode path extra field naming utf8Name for the stored name rawName.
Bytes UnicodePathExtra(const std::string& rawName, const std::string& utf8Name, std::uint8_t version = 1);
Bytes ToBytes(const std::string& s);
std::uint32_t Crc32(const Bytes& data);
// Bytes that compress poorly and are the same in every run.
Bytes PseudoRandom(std::size_t n, std::uint32_t seed = 1);
// Text-like bytes that deflate compresses as a web site's files do.
Bytes TextLike(std::size_t n, std::uint32_t seed = 1);

}  // namespace testsupport
