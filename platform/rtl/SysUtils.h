#pragma once
// The string functions the system relies on: formatting of messages, invariant casing,
// trimming, replacing, and the extension of a file name.
#include <cstdint>
#include <initializer_list>
#include <variant>

#include "platform/rtl/String.h"

namespace rtl {

// One argument of Format: a text for %s, a number for %d, %x and %.Nx.
using FormatArg = std::variant<String, std::int64_t>;

// Fills "%s", "%d", "%x" and "%.Nx" (N hexadecimal digits at least, upper case as the
// platform prints them) from Args in order; "%%" is a percent sign.
String Format(const String& Fmt, std::initializer_list<FormatArg> Args);

// The invariant simple lower-case mapping: one code unit to one, independent of the locale.
char16_t LowerCaseInvariant(char16_t c);
String LowerCaseInvariant(std::u16string_view s);

// Removes leading and trailing characters up to U+0020.
String Trim(std::u16string_view s);

String ReplaceAll(std::u16string_view s, char16_t from, char16_t to);

// The extension with its dot: the text from the last ".", "\" or ":" when that character is a
// "."; otherwise empty.
String ExtractFileExt(std::u16string_view FileName);

}  // namespace rtl
