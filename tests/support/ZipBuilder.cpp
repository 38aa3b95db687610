#include "tests/support/ZipBuilder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

#include "platform/zip/ZipFormat.h"

namespace testsupport {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const std::uint8_t* p, std::size_t n) = 0;
  virtual void Skip(std::uint64_t n) = 0;
  std::uint64_t pos = 0;
  void Put(const Bytes& b) { Write(b.data(), b.size()); }
  void Put(const std::string& s) { Write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void U16(std::uint16_t v) { std::uint8_t b[2] = {std::uint8_t(v), std::uint8_t(v >> 8)}; Write(b, 2); }
  void U32(std::uint32_t v) { U16(std::uint16_t(v)); U16(std::uint16_t(v >> 16)); }
  void U64(std::uint64_t v) { U32(std::uint32_t(v)); U32(std::uint32_t(v >> 32)); }
};

namespace {

class MemorySink : public Sink {
 public:
  Bytes bytes;
  void Write(const std::uint8_t* p, std::size_t n) override { bytes.insert(bytes.end(), p, p + n); pos += n; }
  void Skip(std::uint64_t n) override { bytes.resize(bytes.size() + n); pos += n; }
};

class FileSink : public Sink {
 public:
  explicit FileSink(const std::string& path) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd < 0) throw std::runtime_error("cannot create " + path);
  }
  ~FileSink() override { ::close(fd); }
  void Write(const std::uint8_t* p, std::size_t n) override {
    if (::pwrite(fd, p, n, static_cast<off_t>(pos)) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
    pos += n;
  }
  void Skip(std::uint64_t n) override {
    pos += n;
    if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) throw std::runtime_error("truncate failed");
  }
  int fd;
};

}  // namespace

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::uint32_t Crc32(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

Bytes Deflate(const Bytes& data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&zs, data.size()) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes UnicodePathExtra(const std::string& rawName, const std::string& utf8Name, std::uint8_t version) {
  const std::size_t size = 5 + utf8Name.size();
  Bytes b = {std::uint8_t(zip::format::kUnicodePathExtraId), std::uint8_t(zip::format::kUnicodePathExtraId >> 8), std::uint8_t(size), std::uint8_t(size >> 8), version};
  const std::uint32_t crc = Crc32(ToBytes(rawName));
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(crc >> (8 * i)));
  b.insert(b.end(), utf8Name.begin(), utf8Name.end());
  return b;
}

Bytes PseudoRandom(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) { x ^= x << 13; x ^= x >> 17; x ^= x << 5; v = static_cast<std::uint8_t>(x); }
  return b;
}

Bytes TextLike(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"<div class=\"item\">", "the ", "archive ", "served ", "page ", "</div>\n", "style ",
                                "function ", "return ", "var ", "{ ", "} ", "color: #336699; ", "index ", "41 ", "zip "};
  Bytes b;
  b.reserve(n);
  std::uint32_t x = seed * 2654435761u + 7;
  while (b.size() < n) {
    x ^= x << 13; x ^= x >> 17; x ^= x << 5;
    for (const char* p = words[x % 16]; *p && b.size() < n; ++p) b.push_back(static_cast<std::uint8_t>(*p));
  }
  return b;
}

ZipBuilder& ZipBuilder::Add(std::string name, std::string data, std::uint16_t method) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.data = ToBytes(data);
  e.method = method;
  return Add(std::move(e));
}

void ZipBuilder::Emit(Sink& out, ZipLayout* layout) const {
  struct Written { std::uint64_t offset, csize, usize; std::uint32_t crc; };
  std::vector<Written> written;
  ZipLayout lay;
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    for (const auto& g : FGaps)
      if (g.index == i) out.Skip(g.bytes);
    const auto& e = FEntries[i];
    const Bytes body = e.rawData ? *e.rawData : (e.method == 8 ? Deflate(e.data) : e.data);
    Written w{out.pos, e.compressedSize.value_or(body.size()), e.uncompressedSize.value_or(e.data.size()),
              e.crc.value_or(Crc32(e.data))};
    lay.localHeaders.push_back(out.pos);
    const std::uint16_t flags = e.flags | (e.dataDescriptor ? 0x0008 : 0);
    out.U32(zip::format::local::kSignature);
    out.U16(e.zip64 ? 45 : 20);
    out.U16(flags);
    out.U16(e.method);
    out.U32(0x00210000);  // 1980-01-01 00:00
    out.U32(e.dataDescriptor ? 0 : w.crc);
    out.U32(e.dataDescriptor ? 0 : (e.zip64 ? 0xFFFFFFFF : std::uint32_t(w.csize)));
    out.U32(e.dataDescriptor ? 0 : (e.zip64 ? 0xFFFFFFFF : std::uint32_t(w.usize)));
    out.U16(static_cast<std::uint16_t>(e.name.size()));
    out.U16(e.zip64 ? 20 : 0);
    out.Put(e.name);
    if (e.zip64) { out.U16(1); out.U16(16); out.U64(w.usize); out.U64(w.csize); }
    out.Put(body);
    if (e.dataDescriptor) {
      out.U32(0x08074b50);
      out.U32(w.crc);
      if (e.zip64) { out.U64(w.csize); out.U64(w.usize); } else { out.U32(std::uint32_t(w.csize)); out.U32(std::uint32_t(w.usize)); }
    }
    if (e.localHeaderOffset) w.offset = *e.localHeaderOffset;
    written.push_back(w);
  }
  lay.centralDirectory = out.pos;
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    const auto& e = FEntries[i];
    const auto& w = written[i];
    lay.centralHeaders.push_back(out.pos);
    out.U32(zip::format::central::kSignature);
    out.U16(e.madeBy);
    out.U16(e.zip64 ? 45 : 20);
    out.U16(e.flags | (e.dataDescriptor ? 0x0008 : 0));
    out.U16(e.method);
    out.U32(0x00210000);
    out.U32(w.crc);
    out.U32(e.zip64 ? 0xFFFFFFFF : std::uint32_t(w.csize));
    out.U32(e.zip64 ? 0xFFFFFFFF : std::uint32_t(w.usize));
    out.U16(static_cast<std::uint16_t>(e.name.size()));
    out.U16(static_cast<std::uint16_t>((e.zip64 ? 28 : 0) + e.extra.size()));
    out.U16(0);  // comment
    out.U16(0);  // disk
    out.U16(0);
    out.U32(0);
    out.U32(e.zip64 ? 0xFFFFFFFF : std::uint32_t(w.offset));
    out.Put(e.name);
    if (e.zip64) { out.U16(1); out.U16(24); out.U64(w.usize); out.U64(w.csize); out.U64(w.offset); }
    out.Put(e.extra);
  }
  const std::uint64_t cdSize = out.pos - lay.centralDirectory;
  const std::uint64_t count = FDeclaredEntries.value_or(FEntries.size());
  const bool zip64End = FZip64End || count >= 0xFFFF || lay.centralDirectory >= 0xFFFFFFFF;
  if (zip64End) {
    lay.zip64End = out.pos;
    out.U32(zip::format::zip64end::kSignature);
    out.U64(44);
    out.U16(0x031E);
    out.U16(45);
    out.U32(0);
    out.U32(0);
    out.U64(count);
    out.U64(count);
    out.U64(cdSize);
    out.U64(lay.centralDirectory);
    out.U32(zip::format::zip64locator::kSignature);
    out.U32(0);
    out.U64(lay.zip64End);
    out.U32(1);
  }
  lay.end = out.pos;
  out.U32(zip::format::end::kSignature);
  out.U16(0);
  out.U16(0);
  out.U16(zip64End ? 0xFFFF : std::uint16_t(count));
  out.U16(zip64End ? 0xFFFF : std::uint16_t(count));
  out.U32(zip64End ? 0xFFFFFFFF : std::uint32_t(cdSize));
  out.U32(zip64End ? 0xFFFFFFFF : std::uint32_t(lay.centralDirectory));
  out.U16(static_cast<std::uint16_t>(FComment.size()));
  out.Put(FComment);
  if (layout) *layout = lay;
}

Bytes ZipBuilder::Build(ZipLayout* layout) const {
  MemorySink sink;
  Emit(sink, layout);
  return std::move(sink.bytes);
}

void ZipBuilder::WriteTo(const std::string& path, ZipLayout* layout) const {
  FileSink sink(path);
  Emit(sink, layout);
}

}  // namespace testsupport
