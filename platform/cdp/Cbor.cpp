#include "platform/cdp/Cbor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace cdp {

namespace {

constexpr std::uint8_t kEnvelopeTag = 24;
constexpr std::uint8_t kBinaryTag = 22;
constexpr int kMaxDepth = 300;

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };

// Writes into the last text piece; a large binary value becomes a piece of its own.
class Writer {
 public:
  explicit Writer(EncodedMessage& m) : FMsg(m) { FMsg.pieces.emplace_back(std::string()); }
  std::string& Text() { return std::get<std::string>(FMsg.pieces.back()); }
  void Bytes(const Binary& b) {
    if (b.size < kInlineLimit) {
      Text().append(b.View());
      return;
    }
    FMsg.pieces.emplace_back(b);
    FMsg.pieces.emplace_back(std::string());
    FDone += b.size;
  }
  // Where the 32-bit length of an envelope goes, and how much was written before it.
  struct Mark { std::size_t piece, offset, before; };
  Mark Here() { return {FMsg.pieces.size() - 1, Text().size(), Written()}; }
  std::size_t Written() {
    std::size_t n = FDone;
    for (const auto& p : FMsg.pieces)
      if (const auto* t = std::get_if<std::string>(&p)) n += t->size();
    return n;
  }
  void Patch(const Mark& m, std::uint32_t len) {
    auto& t = std::get<std::string>(FMsg.pieces[m.piece]);
    for (int i = 0; i < 4; ++i) t[m.offset - 4 + i] = static_cast<char>(len >> (24 - 8 * i));
  }

 private:
  static constexpr std::size_t kInlineLimit = 64 * 1024;
  EncodedMessage& FMsg;
  std::size_t FDone = 0;  // bytes in binary pieces
};

void PutHead(std::string& out, Major major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 0xFF) {
    out.push_back(static_cast<char>(m | 24));
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(m | 25));
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(static_cast<char>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  } else {
    out.push_back(static_cast<char>(m | 27));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
}

// The envelope's length is always written in four bytes, so it can be filled in afterwards.
Writer::Mark BeginEnvelope(Writer& w) {
  w.Text().push_back(static_cast<char>(0xD8));  // tag, its number in the next byte
  w.Text().push_back(static_cast<char>(kEnvelopeTag));
  w.Text().push_back(static_cast<char>(0x5A));
  w.Text().append(4, '\0');
  return w.Here();
}

void EndEnvelope(Writer& w, const Writer::Mark& start) { w.Patch(start, static_cast<std::uint32_t>(w.Written() - start.before)); }

void EncodeValue(const Value& v, Writer& w);

void EncodeMap(const Map& m, Writer& w) {
  const auto start = BeginEnvelope(w);
  w.Text().push_back(static_cast<char>(0xBF));
  for (const auto& [k, val] : m) {
    PutHead(w.Text(), kText, k.size());
    w.Text() += k;
    EncodeValue(val, w);
  }
  w.Text().push_back(static_cast<char>(0xFF));
  EndEnvelope(w, start);
}

void EncodeValue(const Value& v, Writer& w) {
  struct Visitor {
    Writer& w;
    void operator()(std::monostate) const { w.Text().push_back(static_cast<char>(0xF6)); }
    void operator()(bool b) const { w.Text().push_back(static_cast<char>(b ? 0xF5 : 0xF4)); }
    void operator()(std::int64_t i) const {
      if (i >= 0) PutHead(w.Text(), kUnsigned, static_cast<std::uint64_t>(i));
      else PutHead(w.Text(), kNegative, static_cast<std::uint64_t>(-(i + 1)));
    }
    void operator()(double d) const {
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      w.Text().push_back(static_cast<char>(0xFB));
      for (int s = 56; s >= 0; s -= 8) w.Text().push_back(static_cast<char>(bits >> s));
    }
    void operator()(const std::string& s) const {
      PutHead(w.Text(), kText, s.size());
      w.Text() += s;
    }
    void operator()(const Binary& b) const {
      w.Text().push_back(static_cast<char>(0xC0 | kBinaryTag));
      PutHead(w.Text(), kBytes, b.size);
      w.Bytes(b);
    }
    void operator()(const Array& a) const {
      const auto start = BeginEnvelope(w);
      w.Text().push_back(static_cast<char>(0x9F));
      for (const auto& e : a) EncodeValue(e, w);
      w.Text().push_back(static_cast<char>(0xFF));
      EndEnvelope(w, start);
    }
    void operator()(const Map& m) const { EncodeMap(m, w); }
  };
  std::visit(Visitor{w}, v.v);
}

class Decoder {
 public:
  explicit Decoder(std::string_view d) : FData(d) {}
  bool Value(cdp::Value& out, int depth);
  bool AtEnd() const { return FPos == FData.size(); }
  std::string error;

 private:
  bool Fail(const char* why) {
    if (error.empty()) error = std::string(why) + " at byte " + std::to_string(FPos);
    return false;
  }
  bool Head(std::uint8_t& major, std::uint8_t& info, std::uint64_t& n) {
    if (FPos >= FData.size()) return Fail("unexpected end");
    const auto b = static_cast<std::uint8_t>(FData[FPos++]);
    major = b >> 5;
    info = b & 31;
    if (info < 24) { n = info; return true; }
    if (info == 31) { n = 0; return true; }
    if (info > 27) return Fail("reserved length");
    const int bytes = 1 << (info - 24);
    if (FData.size() - FPos < static_cast<std::size_t>(bytes)) return Fail("unexpected end");
    n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | static_cast<std::uint8_t>(FData[FPos++]);
    return true;
  }
  bool Take(std::uint64_t n, std::string_view& out) {
    if (FData.size() - FPos < n) return Fail("string runs past the end");
    out = FData.substr(FPos, static_cast<std::size_t>(n));
    FPos += static_cast<std::size_t>(n);
    return true;
  }
  // The definite-length byte string that a tag stands before.
  bool TaggedBytes(std::string_view& out, const char* missing) {
    std::uint8_t major = 0, info = 0;
    std::uint64_t len = 0;
    if (!Head(major, info, len) || major != kBytes || info == 31) return Fail(missing);
    return Take(len, out);
  }
  bool Break() {
    if (FPos < FData.size() && static_cast<std::uint8_t>(FData[FPos]) == 0xFF) { ++FPos; return true; }
    return false;
  }
  std::string_view FData;
  std::size_t FPos = 0;
};

std::string Utf16LeToUtf8(std::string_view b) {
  std::u16string s(b.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(static_cast<std::uint8_t>(b[2 * i]) | (static_cast<std::uint8_t>(b[2 * i + 1]) << 8));
  return rtl::StringToUtf8(s);
}

bool Decoder::Value(cdp::Value& out, int depth) {
  if (depth > kMaxDepth) return Fail("nested too deeply");
  std::uint8_t major = 0, info = 0;
  std::uint64_t n = 0;
  if (!Head(major, info, n)) return false;
  const bool indefinite = info == 31;
  if (indefinite && major != kArray && major != kMap) return Fail("indefinite length where none is allowed");
  switch (major) {
    case kUnsigned:
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return Fail("integer too large");
      out.v = static_cast<std::int64_t>(n);
      return true;
    case kNegative:
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return Fail("integer too large");
      out.v = -static_cast<std::int64_t>(n) - 1;
      return true;
    case kText: {
      std::string_view s;
      if (!Take(n, s)) return false;
      out.v = std::string(s);
      return true;
    }
    case kBytes: {  // without a tag: a UTF-16LE string
      std::string_view s;
      if (!Take(n, s)) return false;
      if (s.size() % 2) return Fail("odd UTF-16 string");
      out.v = Utf16LeToUtf8(s);
      return true;
    }
    case kTag: {
      if (n == kEnvelopeTag) {
        std::string_view inner;
        if (!TaggedBytes(inner, "envelope without its byte string")) return false;
        Decoder sub(inner);
        if (!sub.Value(out, depth + 1)) { error = "in envelope: " + sub.error; return false; }
        if (!sub.AtEnd()) return Fail("envelope holds more than one value");
        if (!out.AsMap() && !out.AsArray()) return Fail("envelope holds neither map nor array");
        return true;
      }
      if (n == kBinaryTag) {
        std::string_view s;
        if (!TaggedBytes(s, "binary tag without its byte string")) return false;
        out.v = Binary(std::make_shared<const rtl::TBytes>(s.begin(), s.end()));
        return true;
      }
      return Value(out, depth + 1);  // another tag: its value as it is
    }
    case kArray: {
      Array a;
      for (std::uint64_t i = 0; indefinite || i < n; ++i) {
        if (indefinite && Break()) break;
        cdp::Value e;
        if (!Value(e, depth + 1)) return false;
        a.push_back(std::move(e));
      }
      out.v = std::move(a);
      return true;
    }
    case kMap: {
      Map m;
      for (std::uint64_t i = 0; indefinite || i < n; ++i) {
        if (indefinite && Break()) break;
        cdp::Value k, e;
        if (!Value(k, depth + 1)) return false;
        if (!k.String()) return Fail("map key is not a string");
        if (!Value(e, depth + 1)) return false;
        m.emplace_back(std::move(*std::get_if<std::string>(&k.v)), std::move(e));
      }
      out.v = std::move(m);
      return true;
    }
    case kSimple:
      switch (info) {
        case 20: out.v = false; return true;
        case 21: out.v = true; return true;
        case 22: case 23: out.v = std::monostate{}; return true;
        case 26: {
          float f;
          const auto bits = static_cast<std::uint32_t>(n);
          std::memcpy(&f, &bits, 4);
          out.v = static_cast<double>(f);
          return true;
        }
        case 27: {
          double d;
          std::memcpy(&d, &n, 8);
          out.v = d;
          return true;
        }
        default: return Fail("unsupported simple value");
      }
  }
  return Fail("unknown major type");
}

void JsonString(const std::string& s, std::string& out) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') { out.push_back('\\'); out.push_back(c); }
    else if (static_cast<unsigned char>(c) < 0x20) { char buf[8]; std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf; }
    else out.push_back(c);
  }
  out.push_back('"');
}

void Json(const Value& v, std::string& out) {
  if (v.IsNull()) out += "null";
  else if (const bool* b = std::get_if<bool>(&v.v)) out += *b ? "true" : "false";
  else if (const auto* i = std::get_if<std::int64_t>(&v.v)) out += std::to_string(*i);
  else if (const auto* d = std::get_if<double>(&v.v)) { char buf[32]; std::snprintf(buf, sizeof buf, "%.17g", *d); out += buf; }
  else if (const auto* s = v.String()) JsonString(*s, out);
  else if (const auto* bin = v.AsBinary()) out += "\"<" + std::to_string(bin->size) + " bytes>\"";
  else if (const auto* a = v.AsArray()) {
    out.push_back('[');
    for (std::size_t k = 0; k < a->size(); ++k) { if (k) out.push_back(','); Json((*a)[k], out); }
    out.push_back(']');
  } else if (const auto* m = v.AsMap()) {
    out.push_back('{');
    for (std::size_t k = 0; k < m->size(); ++k) {
      if (k) out.push_back(',');
      JsonString((*m)[k].first, out);
      out.push_back(':');
      Json((*m)[k].second, out);
    }
    out.push_back('}');
  }
}

}  // namespace

bool Value::Int(std::int64_t& out) const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) { out = *i; return true; }
  if (const auto* d = std::get_if<double>(&v); d && std::floor(*d) == *d && std::fabs(*d) < 9e15) {
    out = static_cast<std::int64_t>(*d);
    return true;
  }
  return false;
}

const Value* Value::Get(std::string_view key) const {
  if (const auto* m = AsMap())
    for (const auto& [k, val] : *m)
      if (k == key) return &val;
  return nullptr;
}

std::string Value::StringOr(std::string_view key, std::string fallback) const {
  const Value* v = Get(key);
  return v && v->String() ? *v->String() : fallback;
}

std::size_t EncodedMessage::Size() const {
  std::size_t n = 0;
  for (const auto& p : pieces) n += std::holds_alternative<std::string>(p) ? std::get<std::string>(p).size() : std::get<Binary>(p).size;
  return n;
}

std::string EncodedMessage::Flatten() const {
  std::string out;
  out.reserve(Size());
  for (const auto& p : pieces) {
    if (const auto* t = std::get_if<std::string>(&p)) out += *t;
    else out += std::get<Binary>(p).View();
  }
  return out;
}

void EncodeMessage(const Map& message, EncodedMessage& out) {
  out.pieces.clear();
  Writer w(out);
  EncodeMap(message, w);
}

void EncodeMessage(const Map& message, std::string& out) {
  EncodedMessage m;
  EncodeMessage(message, m);
  out += m.Flatten();
}

std::int64_t MessageLength(std::string_view d) {
  if (d.size() < 7) return 0;
  if (static_cast<std::uint8_t>(d[0]) != 0xD8 || static_cast<std::uint8_t>(d[1]) != kEnvelopeTag || static_cast<std::uint8_t>(d[2]) != 0x5A)
    return -1;
  std::uint32_t len = 0;
  for (int i = 3; i < 7; ++i) len = (len << 8) | static_cast<std::uint8_t>(d[i]);
  return 7 + static_cast<std::int64_t>(len);
}

bool DecodeMessage(std::string_view data, Value& out, std::string& error) {
  Decoder d(data);
  if (!d.Value(out, 0)) { error = d.error; return false; }
  if (!d.AtEnd()) { error = "bytes after the message"; return false; }
  if (!out.AsMap()) { error = "message is not a map"; return false; }
  return true;
}

std::string ToJson(const Value& v) {
  std::string out;
  Json(v, out);
  return out;
}

}  // namespace cdp
