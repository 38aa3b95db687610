#pragma once
// How the name of a central directory record is read, and the names of an archive held once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/String.h"

namespace zip {

// The name of a record with this flag, "version made by", stored name and extra field, in
// UTF-8: RawName itself, or the part of Extra that holds it, when the name as read is those
// bytes; otherwise its decoded form, written to Decoded.
std::string_view EntryNameUtf8(std::uint16_t Flag, std::uint16_t MadeByVersion, std::string_view RawName,
                               std::string_view Extra, std::string& Decoded);

// Every entry's name, in central directory order, each held once, and where the entry's record
// lies in the directory, whose bytes are held here too: a name is a view into the directory's
// own bytes wherever the name as read is its record's stored name (nearly always), else it lies
// in one buffer beside it, after its record's place.
class TZipFileNames {
 public:
  std::size_t size() const { return FNames.size(); }
  bool empty() const { return FNames.empty(); }
  // The name of the entry at Index, in UTF-8.
  std::string_view Utf8(std::size_t Index) const {
    const TPlace p = FNames[Index];
    const char* base = p.Length & kDecoded ? FDecoded.data() : reinterpret_cast<const char*>(FDirectory.get());
    return std::string_view(base + p.At, p.Length & ~kDecoded);
  }
  // The name of the entry at Index, made anew on each call.
  rtl::String operator[](std::size_t Index) const { return rtl::Utf8ToString(Utf8(Index)); }
  std::vector<rtl::String> Strings() const;

 private:
  friend class TZipFile;
  static constexpr std::uint32_t kDecoded = 0x80000000u;  // in Length: At lies in FDecoded
  struct TPlace {
    std::uint32_t At;
    std::uint32_t Length;
  };
  // The record of the entry at Index, which the open found whole within the directory.
  const std::uint8_t* Record(std::size_t Index) const;
  // Adds the name of the record at RecordAt: Name, a view into the directory or not.
  void Add(std::uint32_t RecordAt, std::string_view Name);

  std::unique_ptr<std::uint8_t[]> FDirectory;  // the central directory as read
  std::string FDecoded;  // each name not in its record after the 4 bytes of its record's place
  std::vector<TPlace> FNames;
};

}  // namespace zip
