#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace rtl {

namespace {

void AppendHex(String& out, std::uint64_t v, int minDigits) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  char16_t buf[16];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0 && n < 16);
  for (int i = n; i < minDigits; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

String Format(const String& Fmt, std::initializer_list<FormatArg> Args) {
  String out;
  auto arg = Args.begin();
  auto next = [&]() -> const FormatArg& {
    if (arg == Args.end()) throw std::invalid_argument("Format: too few arguments");
    return *arg++;
  };
  for (std::size_t i = 0; i < Fmt.size(); ++i) {
    const char16_t c = Fmt[i];
    if (c != u'%' || i + 1 >= Fmt.size()) {
      out.push_back(c);
      continue;
    }
    int precision = 0;
    std::size_t j = i + 1;
    if (Fmt[j] == u'.') {
      ++j;
      while (j < Fmt.size() && Fmt[j] >= u'0' && Fmt[j] <= u'9') precision = precision * 10 + (Fmt[j++] - u'0');
    }
    if (j >= Fmt.size()) throw std::invalid_argument("Format: bad specifier");
    switch (Fmt[j]) {
      case u'%': out.push_back(u'%'); break;
      case u's': {
        const auto& a = next();
        if (const auto* s = std::get_if<String>(&a)) out += *s;
        else throw std::invalid_argument("Format: %s needs a text");
        break;
      }
      case u'd': {
        const auto& a = next();
        const auto* v = std::get_if<std::int64_t>(&a);
        if (!v) throw std::invalid_argument("Format: %d needs a number");
        std::uint64_t mag = *v < 0 ? 0 - static_cast<std::uint64_t>(*v) : static_cast<std::uint64_t>(*v);
        if (*v < 0) out.push_back(u'-');
        String digits;
        do { digits.insert(digits.begin(), static_cast<char16_t>(u'0' + mag % 10)); mag /= 10; } while (mag);
        out += digits;
        break;
      }
      case u'x': {
        const auto& a = next();
        const auto* v = std::get_if<std::int64_t>(&a);
        if (!v) throw std::invalid_argument("Format: %x needs a number");
        // As the platform prints a 32-bit value: its bit pattern, unsigned.
        AppendHex(out, static_cast<std::uint32_t>(*v), precision);
        break;
      }
      default: throw std::invalid_argument("Format: unknown specifier");
    }
    i = j;
  }
  return out;
}

char16_t LowerCaseInvariant(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // A table of our own, not the C library's towlower, whose result follows the process locale
  // (a Turkish one lowers "I" to a dotless i).
  struct Run { char16_t first; std::uint16_t count; std::int32_t delta; std::uint8_t stride; };
  static constexpr Run runs[] = {
#include "platform/rtl/LowerCaseTable.inc"
  };
  const auto* it = std::upper_bound(std::begin(runs), std::end(runs), c,
                                    [](char16_t v, const Run& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  const Run& r = *(it - 1);
  const unsigned offset = c - r.first;
  if (offset >= static_cast<unsigned>(r.count) * r.stride || offset % r.stride != 0) return c;
  return static_cast<char16_t>(c + r.delta);
}

String LowerCaseInvariant(std::u16string_view s) {
  String out(s);
  for (auto& c : out) c = LowerCaseInvariant(c);
  return out;
}

String Trim(std::u16string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

String ReplaceAll(std::u16string_view s, char16_t from, char16_t to) {
  String out(s);
  for (auto& c : out)
    if (c == from) c = to;
  return out;
}

String ExtractFileExt(std::u16string_view FileName) {
  for (std::size_t i = FileName.size(); i-- > 0;) {
    const char16_t c = FileName[i];
    if (c == u'.' || c == u'\\' || c == u':') return c == u'.' ? String(FileName.substr(i)) : String();
  }
  return String();
}

}  // namespace rtl
