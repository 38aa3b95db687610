/*
 * Pins the string helpers and exception types that the rest of the program builds on: conversion
 * between UTF-8 and UTF-16, placeholder formatting, lower-casing, trimming and finding an
 * extension. Ill-formed text in these cases turns into U+FFFD instead of raising, whereas Format
 * throws when its arguments run out. The tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

using namespace rtl;

TEST(Utf8, DecodesAndReplacesIllFormedSequences) {
  // One U+FFFD stands for the longest run that could still have begun a character. E2 82 begins a
  // three-byte one, so it gives one; ED cannot be followed by A0, so ED A0 80 gives three. Some
  // literals are split because a hex escape would swallow a following A or b.
  struct Case { std::string in; String out; } cases[] = {
      {"", u""},
      {"plain/a b", u"plain/a b"},
      {"caf\xC3\xA9", u"café"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", u"€\U0001F600"},
      {"a\xFF" "b", u"a\uFFFDb"},                    // never a valid byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong slash
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // encoded surrogate
      {"\xE2\x82", u"\uFFFD"},                        // truncated at the end: one maximal subpart
      {"\xE2\x82" "A", u"\uFFFDA"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToString(c.in), c.out) << c.in;
}

TEST(Utf8, EncodesAndReplacesLoneSurrogates) {
  EXPECT_EQ(StringToUtf8(u"café€\U0001F600"), "caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The lone surrogate is built from a number because a universal character name may not denote
  // one.
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(Format(u"Parameter %s cannot be nil", {String(u"Zip")}), u"Parameter Zip cannot be nil");
  EXPECT_EQ(Format(u"Cannot open file \"%s\". %s", {String(u"/a b"), String(u"No such file")}),
            u"Cannot open file \"/a b\". No such file");
  // As 32 bits, -2147467259 is 80004005; the sign extension of the 64-bit argument must not show
  // as leading Fs.
  EXPECT_EQ(Format(u"OLE error %.8x", {std::int64_t{-2147467259}}), u"OLE error 80004005");
  EXPECT_EQ(Format(u"OLE error %.8x", {std::int64_t{0x1F}}), u"OLE error 0000001F");
  EXPECT_EQ(Format(u"%d%% of %d", {std::int64_t{-5}, std::int64_t{0}}), u"-5% of 0");
  // A placeholder without an argument is an error, not empty text.
  EXPECT_THROW(Format(u"%s", {}), std::invalid_argument);
}

TEST(LowerCaseInvariant, IsTheSimpleMappingWhateverTheLocale) {
  EXPECT_EQ(LowerCaseInvariant(u"*://BELMARROW/*"), u"*://belmarrow/*");
  EXPECT_EQ(LowerCaseInvariant(u"LOGO.GIF"), u"logo.gif");
  EXPECT_EQ(LowerCaseInvariant(u"ÀÉÎØÞ ΣΑΒ ЖЯ"), u"àéîøþ σαβ жя");
  // The mapping is one unit to one unit, so the combining dot of the full Unicode mapping is not
  // produced.
  EXPECT_EQ(LowerCaseInvariant(u'\u0130'), u'i');   // capital I with dot: plain i in the simple mapping
  EXPECT_EQ(LowerCaseInvariant(u'\u0131'), u'\u0131');
  EXPECT_EQ(LowerCaseInvariant(u'\u212A'), u'k');   // Kelvin sign
  EXPECT_EQ(LowerCaseInvariant(u'\u0101'), u'\u0101');  // already lower, inside a run of pairs
  EXPECT_EQ(LowerCaseInvariant(u'\u0100'), u'\u0101');
  EXPECT_EQ(LowerCaseInvariant(char16_t(0xD800)), char16_t(0xD800));
}

TEST(StringFunctions, TrimReplaceAndExtension) {
  // Control characters are trimmed like blanks, while the blank between x and y stays.
  EXPECT_EQ(Trim(u" \t\r\n x y \x01"), u"x y");
  EXPECT_EQ(Trim(u"   "), u"");
  EXPECT_EQ(ReplaceAll(u"a\\b\\\\c", u'\\', u'/'), u"a/b//c");
  // The last dot, backslash or colon decides, and only a dot gives an extension. A forward slash
  // does not stop the search, hence ".old/readme".
  struct Case { const char16_t* name; const char16_t* ext; } cases[] = {
      {u"index.html", u".html"}, {u"archive.tar.gz", u".gz"}, {u"LICENSE", u""}, {u"dir.old/readme", u".old/readme"},
      {u"notes.", u"."}, {u".htaccess", u".htaccess"}, {u"x.txt:stream", u""}, {u"a\\b", u""}, {u"", u""},
      {u"a.b\\c.d", u".d"}, {u"page.html ", u".html "},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFileExt(c.name), c.ext) << StringToUtf8(c.name);
}

TEST(Exceptions, CarryUtf16MessageAndUtf8What) {
  const EOleSysError e(u"Fehler ä", -2147467259);
  EXPECT_EQ(e.Message(), u"Fehler ä");
  EXPECT_STREQ(e.what(), "Fehler \xC3\xA4");
  EXPECT_EQ(e.ErrorCode(), -2147467259);
  // A standard exception has only its what() text, which is converted to UTF-16.
  EXPECT_EQ(ExceptionMessage(std::runtime_error("plain")), u"plain");
  EXPECT_EQ(ExceptionMessage(EArgumentNilException(u"Parameter Zip cannot be nil")), u"Parameter Zip cannot be nil");
}
