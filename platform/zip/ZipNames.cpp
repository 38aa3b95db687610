// Entry names: UTF-8 where the record says so or where the tool that wrote it used the
// system's own bytes, code page 437 where an old DOS or Windows tool did.
#include "platform/zip/ZipNames.h"

#include <cstring>

#include "platform/zip/Crc32.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

using namespace format;

namespace {

// The upper half of code page 437 (IBM PC); the lower half is ASCII, control codes included.
constexpr char16_t kUpper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Whether the n bytes at s are ASCII, eight at a time: the last eight overlap the ones before
// rather than leave a tail to be looked at byte by byte.
bool AsciiRun(const unsigned char* s, std::size_t n) {
  const auto load = [s](std::size_t at, auto word) {
    std::memcpy(&word, s + at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  std::uint64_t seen;
  if (n >= 8) {
    seen = load(n - 8, std::uint64_t{});
    for (std::size_t i = 0; i + 8 < n; i += 8) seen |= load(i, std::uint64_t{});
  } else if (n >= 4) {
    seen = load(0, std::uint32_t{}) | load(n - 4, std::uint32_t{});
  } else {
    seen = 0;
    for (std::size_t i = 0; i < n; ++i) seen |= s[i];
  }
  return (seen & 0x8080808080808080ull) == 0;
}

// Whether bytes are well-formed UTF-8 (the Unicode standard, table 3-7), as rtl's decoder
// reads them without a replacement.
bool IsUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (AsciiRun(s, n)) return true;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    if (n - i < static_cast<std::size_t>(len) || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (int k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

bool IsAscii(std::string_view bytes) { return AsciiRun(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); }

// bytes when they are well-formed UTF-8, otherwise what rtl's decoder makes of them.
std::string_view AsUtf8(std::string_view bytes, std::string& decoded) {
  if (IsUtf8(bytes)) return bytes;
  decoded = rtl::StringToUtf8(rtl::Utf8ToString(bytes));
  return decoded;
}

// The Info-ZIP Unicode path field's name, when the field is there and was written for the name
// as it is stored now: a tool that renamed the entry without knowing the field leaves a CRC-32
// that no longer matches.
bool UnicodePath(std::string_view rawName, std::string_view extra, std::string_view& name) {
  TFieldCursor c(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size());
  while (c.Left() >= kExtraHeaderLength) {
    const std::uint16_t id = c.U16(), size = c.U16();
    TFieldCursor field = c.Sub(size);
    if (c.Failed()) return false;
    if (id != kUnicodePathExtraId) continue;
    const std::uint8_t version = field.U8();
    const std::uint32_t nameCrc = field.U32();
    if (field.Failed() || version != 1) return false;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(rawName.data());
    if (nameCrc != Crc32Update(0, raw, rawName.size())) return false;
    name = field.Bytes(field.Left());
    return true;
  }
  return false;
}

}  // namespace

rtl::String DecodeCp437(std::string_view bytes) {
  rtl::String out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(b < 0x80 ? static_cast<char16_t>(b) : kUpper[b - 0x80]);
  }
  return out;
}

std::string_view EntryNameUtf8(std::uint16_t Flag, std::uint16_t MadeByVersion, std::string_view RawName,
                               std::string_view Extra, std::string& Decoded) {
  if (Flag & kFlagUtf8) return AsUtf8(RawName, Decoded);
  std::string_view unicode;
  if (UnicodePath(RawName, Extra, unicode)) return AsUtf8(unicode, Decoded);
  const std::uint8_t host = static_cast<std::uint8_t>(MadeByVersion >> 8);
  if ((host == kHostUnix || host == kHostMacOsX) && IsUtf8(RawName)) return RawName;
  if (IsAscii(RawName)) return RawName;  // code page 437's lower half is ASCII
  Decoded = rtl::StringToUtf8(DecodeCp437(RawName));
  return Decoded;
}

const std::uint8_t* TZipFileNames::Record(std::size_t Index) const {
  const TPlace p = FNames[Index];
  std::uint32_t at = p.At - static_cast<std::uint32_t>(central::kLength);
  if (p.Length & kDecoded) std::memcpy(&at, FDecoded.data() + p.At - sizeof at, sizeof at);
  return FDirectory.get() + at;
}

void TZipFileNames::Add(std::uint32_t RecordAt, std::string_view Name) {
  const std::uint8_t* const dir = FDirectory.get();
  if (reinterpret_cast<const std::uint8_t*>(Name.data()) == dir + RecordAt + central::kLength) {
    FNames.push_back({RecordAt + static_cast<std::uint32_t>(central::kLength), static_cast<std::uint32_t>(Name.size())});
    return;
  }
  FDecoded.append(reinterpret_cast<const char*>(&RecordAt), sizeof RecordAt);
  FNames.push_back({static_cast<std::uint32_t>(FDecoded.size()), static_cast<std::uint32_t>(Name.size()) | kDecoded});
  FDecoded += Name;
}

std::vector<rtl::String> TZipFileNames::Strings() const {
  std::vector<rtl::String> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace zip
