/*
 * Checks how a table of media types is filled and then asked by file extension. Rows go in through
 * AddType or, for the built-in set, AddDefTypes, and GetExtInfo reads them back as a type and a
 * kind. Order matters: the first row for an extension is the one that answers, so a site's own
 * rows must be added before the defaults. Each test builds its own tables and depends on no other.
 */
#include <gtest/gtest.h>

#include "platform/mime/MimeTypes.h"
#include "platform/rtl/Exceptions.h"

using mime::TKind;
using mime::TMimeTypes;
using rtl::String;

namespace {

// Drops the found flag and gives the type alone. The type starts as "stale" so that a lookup that
// left it untouched would show; a miss comes back as an empty string.
String TypeOf(const TMimeTypes& t, const String& ext) {
  String type = u"stale";
  TKind kind;
  t.GetExtInfo(ext, type, kind);
  return type;
}

}  // namespace

TEST(MimeTypes, RegistrationRules) {
  TMimeTypes t;
  // Outer blanks, one leading dot and upper case all go, so this row answers for "htm" with
  // "text/html".
  t.AddType(u" .HTM ", u"  Text/HTML ", TKind::Text);
  t.AddType(u"htm", u"application/x-other");   // same extension, another type: first stays
  t.AddType(u"", u"application/x-empty-ext");  // kept as a row, never a key
  // The pair is compared in its cleaned form, so TEXT/html counts as a repeat of the first row.
  EXPECT_THROW(t.AddType(u"htm", u"TEXT/html"), rtl::EArgumentException);  // the same pair again
  t.AddType(u"htm", u"text/html", TKind::Text, true);                      // ignored when asked
  EXPECT_THROW(t.AddType(u"x", u"  "), rtl::EArgumentException);
  // The three rows are text/html, application/x-other and the one without an extension; the
  // refused and ignored calls add nothing.
  EXPECT_EQ(t.Count(), 3u);

  String type;
  TKind kind = TKind::Binary;
  EXPECT_TRUE(t.GetExtInfo(u".Htm", type, kind));
  EXPECT_EQ(type, u"text/html");
  EXPECT_EQ(kind, TKind::Text);
  // A failed lookup overwrites both outputs, so nothing of the htm answer above survives.
  EXPECT_FALSE(t.GetExtInfo(u"", type, kind));
  EXPECT_EQ(type, u"");
  EXPECT_EQ(kind, TKind::Undefined);
  EXPECT_FALSE(t.GetExtInfo(u"..htm", type, kind));  // only one dot is dropped
}

TEST(MimeTypes, DefaultTableKeepsTheRowsWebContentReliesOn) {
  TMimeTypes t;
  t.AddDefTypes();
  EXPECT_GT(t.Count(), 1000u);
  struct Row { const char16_t* ext; const char16_t* type; } rows[] = {
      {u"html", u"text/html"}, {u"htm", u"text/html"}, {u"xhtml", u"application/xhtml+xml"}, {u"xht", u"application/xhtml+xml"},
      {u"css", u"text/css"}, {u"js", u"application/javascript"}, {u"mjs", u"text/javascript"}, {u"cjs", u"text/javascript"},
      {u"wasm", u"application/wasm"}, {u"json", u"application/json"}, {u"map", u"application/json"},
      {u"xsl", u"application/xml"}, {u"xslt", u"application/xslt+xml"}, {u"dtd", u"application/xml-dtd"},
      {u"txt", u"text/plain"}, {u"text", u"text/plain"}, {u"log", u"text/plain"}, {u"csv", u"text/csv"},
      {u"svg", u"image/svg+xml"}, {u"svgz", u"image/svg+xml"}, {u"png", u"image/png"}, {u"jpg", u"image/jpeg"},
      {u"jpeg", u"image/jpeg"}, {u"jpe", u"image/jpeg"}, {u"gif", u"image/gif"}, {u"bmp", u"image/bmp"},
      {u"ico", u"image/x-icon"}, {u"webp", u"image/webp"}, {u"woff", u"application/x-font-woff"},
      {u"ttf", u"application/x-font-ttf"}, {u"otf", u"application/x-font-otf"}, {u"eot", u"application/vnd.ms-fontobject"},
      {u"pdf", u"application/pdf"}, {u"mp3", u"audio/mpeg"}, {u"wav", u"audio/x-wav"}, {u"ogg", u"audio/ogg"},
      {u"oga", u"audio/ogg"}, {u"weba", u"audio/webm"}, {u"mp4", u"video/mp4"}, {u"webm", u"video/webm"},
      {u"ogv", u"video/ogg"}, {u"zip", u"application/zip"}, {u"bin", u"application/octet-stream"},
      {u"rss", u"application/rss+xml"}, {u"atom", u"application/atom+xml"}, {u"manifest", u"text/cache-manifest"},
      {u"appcache", u"text/cache-manifest"}, {u"xml", u"application/xml"}, {u"osm", u"application/vnd.openstreetmap.data+xml"},
  };
  for (const auto& r : rows) EXPECT_EQ(TypeOf(t, r.ext), r.type) << rtl::StringToUtf8(r.ext);
  // These absences are pinned too: a default row added for one of them would change the type its
  // files are served with.
  for (const char16_t* absent : {u"jsonld", u"webmanifest", u"woff2", u"avif", u"apng", u"cur",
                                 u"m4a", u"opus", u"vtt", u"md", u"markdown", u"yml", u"gz", u"tgz"}) {
    String type;
    TKind kind;
    EXPECT_FALSE(t.GetExtInfo(absent, type, kind)) << rtl::StringToUtf8(absent);
  }
}

TEST(MimeTypes, RowsBeforeTheDefaultsWinAndStayInTheirTable) {
  TMimeTypes custom, plain;
  custom.AddType(u"html", u"text/x-site-html");
  custom.AddType(u"webmanifest", u"application/manifest+json");
  custom.AddDefTypes();
  plain.AddDefTypes();
  EXPECT_EQ(TypeOf(custom, u"html"), u"text/x-site-html");
  EXPECT_EQ(TypeOf(custom, u"webmanifest"), u"application/manifest+json");
  EXPECT_EQ(TypeOf(custom, u"css"), u"text/css");
  // The default html row is still stored and counted although the custom one answers before it, so
  // both custom rows come on top of the defaults.
  EXPECT_EQ(custom.Count(), plain.Count() + 2);
  EXPECT_EQ(TypeOf(plain, u"html"), u"text/html");
  EXPECT_EQ(TypeOf(plain, u"webmanifest"), u"");
}
