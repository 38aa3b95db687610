#include <gtest/gtest.h>

#include "platform/uri/IdURI.h"

using rtl::String;
using uri::TIdURI;
using uri::URLDecode;

TEST(IdURI, PathAndDocumentFormThePathComponent) {
  struct Case { const char16_t* uri; const char16_t* path; const char16_t* document; } cases[] = {
      {u"http://belmarrow", u"/", u""},
      {u"http://belmarrow/", u"/", u""},
      {u"http://belmarrow?x=1", u"/", u""},
      {u"http://belmarrow#top", u"/", u""},
      {u"https://user:pw@belmarrow:8080/docs/page.html?q=1#frag", u"/docs/", u"page.html"},
      {u"http://belmarrow/docs/", u"/docs/", u""},
      {u"http://belmarrow/a#b?c", u"/", u"a#b"},        // a "?" ends the path before a "#" does
      {u"http://belmarrow/a#b/c", u"/", u"a"},
      {u"http://belmarrow\\docs\\a.css?x=\\y", u"/docs/", u"a.css"},  // backslashes before "?" are slashes
      {u"http://belmarrow/a%20b.html", u"/", u"a%20b.html"},
  };
  for (const auto& c : cases) {
    const TIdURI u(c.uri);
    EXPECT_EQ(u.Path(), c.path) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(u.Document(), c.document) << rtl::StringToUtf8(c.uri);
  }
  EXPECT_EQ(TIdURI(u"HTTP://Belmarrow:81/x").Host(), u"Belmarrow:81");
}

TEST(URLDecode, DecodesEscapesAsTheRequestPathNeeds) {
  struct Case { const char16_t* in; String out; } cases[] = {
      {u"/a%20b.html", u"/a b.html"},
      {u"/caf%C3%A9.html", u"/café.html"},
      {u"/caf%c3%a9.html", u"/café.html"},
      {u"/a+b.html", u"/a+b.html"},
      {u"/a%2Fb.html", u"/a/b.html"},
      {u"/a%5Cb", u"/a\\b"},
      {u"/a%zzb.html", u"/ab.html"},         // not hex: dropped, consumed
      {u"/%u00e9.html", u"/é.html"},
      {u"/%U20AC", u"/€"},
      {u"/%uzzzzX", u"/X"},                   // six characters consumed
      {u"/%u41", u"/A"},                      // fewer than four at the end
      {u"/end%", u"/end"},
      {u"/end%4", u"/end\x04"},
      {u"/%ff.html", u"/\uFFFD.html"},        // not UTF-8
      {u"/%E2%82", u"/\uFFFD"},
      {u"/%00x", String(u"/") + u'\0' + u"x"},
      {u"/é€", u"/é€"},                       // unescaped characters stand for themselves
      {u"/\U0001F600", u"/\U0001F600"},      // a surrogate pair is one character
      {u"/\xD800%41", u"/\uFFFDA"},          // a lone surrogate takes nothing after it along
      {u"/\xD800\xD800x", u"/\uFFFD\uFFFDx"},
      {u"/\xDC00%41", u"/\uFFFDA"},
      {u"/\xD800", u"/\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLDecode(c.in), c.out) << rtl::StringToUtf8(c.in);
}
