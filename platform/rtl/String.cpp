#include "platform/rtl/String.h"

namespace rtl {

namespace {

void AppendUtf16(String& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

namespace {

// Decodes in, invalid sequences becoming U+FFFD; valid tells whether there were none.
String DecodeUtf8(std::string_view in, bool& valid) {
  valid = true;
  String out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Well-formed ranges as in the Unicode standard, table 3-7; the first byte fixes the
    // allowed range of the second, so overlongs and surrogates are refused early.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c == 0xE0) { len = 3; lo = 0xA0; cp = c & 0x0F; }
    else if (c >= 0xE1 && c <= 0xEC) { len = 3; cp = c & 0x0F; }
    else if (c == 0xED) { len = 3; hi = 0x9F; cp = c & 0x0F; }
    else if (c >= 0xEE && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; cp = c & 0x07; }
    else if (c >= 0xF1 && c <= 0xF3) { len = 4; cp = c & 0x07; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; cp = c & 0x07; }
    else {
      out.push_back(u'\uFFFD');
      valid = false;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char b = j < n ? s[j] : 0;
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || b < l || b > h) { ok = false; break; }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      valid = false;
      i = j;  // the maximal subpart consumed so far
      continue;
    }
    AppendUtf16(out, cp);
    i = j;
  }
  return out;
}

}  // namespace

String Utf8ToString(std::string_view in) {
  bool valid;
  return DecodeUtf8(in, valid);
}

bool TryUtf8ToString(std::string_view in, String& out) {
  bool valid;
  out = DecodeUtf8(in, valid);
  return valid;
}

std::string StringToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void AppendCodeUnitUtf8(std::string& out, char16_t unit) { AppendUtf8(out, unit); }

}  // namespace rtl
