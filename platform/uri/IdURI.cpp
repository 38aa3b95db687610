#include "platform/uri/IdURI.h"

#include <optional>

namespace uri {

using rtl::String;

TIdURI::TIdURI(const String& AURI) {
  String rest = AURI;
  const auto scheme = rest.find(u"://");
  std::size_t start = 0;
  if (scheme != String::npos) {
    FProtocol = rest.substr(0, scheme);
    start = scheme + 3;
  }
  // Before splitting, a backslash in the authority or the path counts as a slash.
  const auto special = rest.find_first_of(u"?#", start);
  for (std::size_t i = start; i < std::min(special, rest.size()); ++i)
    if (rest[i] == u'\\') rest[i] = u'/';

  const auto query = rest.find(u'?', start);
  const auto end = query != String::npos ? query : rest.find(u'#', start);
  const String tail = rest.substr(start, end == String::npos ? String::npos : end - start);
  std::size_t slash = 0;
  if (scheme != String::npos) {
    slash = tail.find(u'/');
    FHost = tail.substr(0, slash);
  }
  String path = slash == String::npos ? String(u"/") : tail.substr(slash);
  if (path.empty() || path.front() != u'/') path.insert(path.begin(), u'/');
  const auto last = path.rfind(u'/');
  FPath = path.substr(0, last + 1);
  FDocument = path.substr(last + 1);
}

namespace {

std::optional<unsigned> Hex(std::u16string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (const char16_t c : s) {
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

String URLDecode(std::u16string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c != u'%') {
      // Outside ASCII, a character that stands unescaped adds its own UTF-8 form; a surrogate
      // pair counts as one character, a lone surrogate as one of its own.
      const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
      const std::size_t len = pair ? 2 : 1;
      if (c < 0x80) bytes.push_back(static_cast<char>(c));
      else bytes += rtl::StringToUtf8(s.substr(i, len));
      i += len;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == u'u' || s[i + 1] == u'U')) {
      if (const auto v = Hex(s.substr(i + 2, 4))) rtl::AppendCodeUnitUtf8(bytes, static_cast<char16_t>(*v));
      i += 6;
    } else {
      if (const auto v = Hex(s.substr(i + 1, 2))) bytes.push_back(static_cast<char>(*v));
      i += 3;
    }
  }
  return rtl::Utf8ToString(bytes);
}

}  // namespace uri
