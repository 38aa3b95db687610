// From the URI of a request to the archive entry that answers it and its media type.
#include <clocale>

#include "tests/server/ServerFixture.h"

using namespace testsupport;
using rtl::String;
using server::TQuorvaneInspector;

// The two are not symmetrical: a trailing slash is added only where none stands, so "///" stays as
// it is, while all leading slashes go, so "///" becomes empty.
TEST(Slashes, IncludeTrailingAndRemoveLeading) {
  struct Case { const char16_t* in; const char16_t* trailing; const char16_t* leading; } cases[] = {
      {u"", u"/", u""}, {u"a", u"a/", u"a"}, {u"a/", u"a/", u"a/"}, {u"//a/", u"//a/", u"a/"},
      {u"/", u"/", u""}, {u"///", u"///", u""}, {u"a//b", u"a//b/", u"a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::IncludeTrailingSlash(c.in), c.trailing) << rtl::StringToUtf8(c.in);
    EXPECT_EQ(server::RemoveLeadingSlash(c.in), c.leading) << rtl::StringToUtf8(c.in);
  }
}

// An archive whose entry numbers are the expected results below. Entries are numbered in the order
// they are added, so a new one belongs at the end, or the numbers in the tests must move with it.
class Lookups : public ServerTest {
 protected:
  void SetUp() override {
    Serve(ZipBuilder()
              .Add("index.html", "root")            // 0
              .Add("docs/index.htm", "docs")        // 1
              .Add("docs/a.css", "a")               // 2
              .Add("docs\\b.css", "b")              // 3: stored with a backslash
              .Add("a.css", "first")                // 4
              .Add("a.css", "second")               // 5
              .Add("/lead.css", "lead")             // 6: never found
              .Add("both/default.htm", "d")         // 7
              .Add("both/index.htm", "i")           // 8
              .Add("all/default.htm", "d")          // 9
              .Add("all/index.htm", "i")            // 10
              .Add("all/index.html", "h")           // 11
              .Add("dir/", "")                      // 12: a directory entry
              .Add("x\\", "")                       // 13: becomes "x/"
              .Add("x/", ""));                      // 14: equal to 13 once its backslash is replaced
  }
};

// Backslashes in the path turn into slashes and leading slashes are dropped before an exact,
// case-sensitive comparison: "\docs\a.css" becomes "docs/a.css", entry 2. Of equal names the first
// answers, so a.css gives 4 and x/ gives 13. The entry stored as "/lead.css" keeps its slash and
// so can't match a path that has lost its own.
TEST_F(Lookups, ExactLookup) {
  struct Case { const char16_t* path; int index; } cases[] = {
      {u"/docs/a.css", 2}, {u"docs/a.css", 2}, {u"/docs/b.css", 3}, {u"/docs\\b.css", 3}, {u"\\docs\\a.css", 2},
      {u"//a.css", 4}, {u"///a.css", 4}, {u"/a.css", 4}, {u"/Index.html", -1}, {u"/INDEX.HTML", -1},
      {u"/lead.css", -1}, {u"//lead.css", -1}, {u"/missing", -1}, {u"", -1}, {u"/", -1}, {u"/x/", 13},
  };
  for (const auto& c : cases) EXPECT_EQ(Index(c.path), c.index) << rtl::StringToUtf8(c.path);
}

// The path is taken as a folder, with or without its trailing slash, and the default names are
// tried in a fixed order whatever their place in the archive: index.html, then index.htm, then
// default.htm. So /both/ gives 8 rather than 7, and /all/ gives 11. A bare directory entry such as
// dir/ is no default document.
TEST_F(Lookups, DefaultDocumentLookup) {
  struct Case { const char16_t* path; int index; } cases[] = {
      {u"/", 0}, {u"", 0}, {u"/docs/", 1}, {u"/docs", 1}, {u"\\docs\\", 1}, {u"//docs", 1},
      {u"/both/", 8}, {u"/all/", 11}, {u"/dir/", -1}, {u"/dir", -1}, {u"/docs/a.css", -1}, {u"/nowhere/", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(RootFile(c.path), c.index) << rtl::StringToUtf8(c.path);
}

// The index reads a name eight bytes at a time, its last ones overlapping and the shortest in
// halves: a backslash anywhere after the first byte, in names of every length around those steps, reads as a slash.
TEST_F(ServerTest, ABackslashAnywhereInANameReadsAsASlash) {
  ZipBuilder zip;
  // Holds the names as they will be asked for, in the order of the entries, so the position here
  // is also the expected index. No two names are equal, since each differs in length or in where
  // the slash stands; a duplicate would resolve to its first entry and break that.
  std::vector<std::string> slashed;
  // Length 1 adds nothing, as its only position is the excluded first one; lengths 2 to 20 give 1
  // + 2 + ... + 19 = 190 names.
  for (std::size_t length = 1; length <= 20; ++length)
    for (std::size_t at = 1; at < length; ++at) {  // a leading slash is never found
      std::string name(length, 'a');
      name[at] = '\\';
      zip.Add(name, "");
      // The same name now gets a slash: for length 3 and position 2, "aa\" is stored and "aa/" is
      // asked for.
      name[at] = '/';
      slashed.push_back(name);
    }
  Serve(zip);
  for (std::size_t i = 0; i < slashed.size(); ++i)
    EXPECT_EQ(Index(rtl::Utf8ToString("/" + slashed[i])), static_cast<int>(i)) << slashed[i];
}

TEST_F(ServerTest, AnEmptyArchiveFindsNothing) {
  Serve(ZipBuilder());
  for (const char16_t* p : {u"/", u"", u"/index.html", u"/a/"}) {
    EXPECT_EQ(Index(p), -1);
    EXPECT_EQ(RootFile(p), -1);
  }
  // The media type is written even when nothing is found, so a caller doesn't keep an old value.
  String mime = u"stale";
  EXPECT_EQ(TQuorvaneInspector::FindZipIndexForUri(*server, u"http://belmarrow/", mime), -1);
  EXPECT_EQ(mime, u"application/octet-stream");
}

// Scheme, host, port, query and fragment go, and the rest is percent-decoded. A malformed escape
// disappears whole, so "a%zzb" becomes "ab". Dot segments are decoded but not resolved: "%2e%2e/x"
// stays "/../x". The archive is empty because only the text of the URI counts here.
TEST_F(ServerTest, RelativePathOfARequestUri) {
  Serve(ZipBuilder());
  struct Case { const char16_t* uri; const char16_t* path; } cases[] = {
      {u"http://belmarrow", u"/"}, {u"http://belmarrow/", u"/"}, {u"http://belmarrow/page.html?x=1#y", u"/page.html"},
      {u"http://belmarrow/a%20b.html", u"/a b.html"}, {u"http://belmarrow/a%zzb.html", u"/ab.html"},
      {u"http://belmarrow/%u00e9.html", u"/é.html"}, {u"http://belmarrow/docs%2F", u"/docs/"},
      {u"https://BELMARROW:8443/%2e%2e/x", u"/../x"}, {u"http://belmarrow\\docs\\a.css", u"/docs/a.css"},
  };
  for (const auto& c : cases) EXPECT_EQ(TQuorvaneInspector::GetUriRelativePath(*server, c.uri), c.path) << rtl::StringToUtf8(c.uri);
}

// An entry with the exact name is tried before a default document, so /both gives the file and
// /both/ the page in the folder. The stored entry "docs/" does not answer for /docs/; its
// index.htm does. The names a b, a+b, a/b and ab stand side by side so that a wrong decoding would
// land on a neighbour and show, such as a plus sign read as a blank.
TEST_F(ServerTest, ResolutionOrderAndTheMediaTypeOfWhatAnswers) {
  Serve(ZipBuilder()
            .Add("index.htm", "")
            .Add("docs/index.htm", "")
            .Add("docs/", "")
            .Add("a b.html", "")
            .Add({.name = "caf\xC3\xA9.html", .data = {}, .method = 0, .flags = 0x0800})
            .Add("a+b.html", "")
            .Add("a/b.html", "")
            .Add("ab.html", "")
            .Add("data.xml", "")
            .Add("index.html", "")       // after index.htm in the archive, but tried first
            .Add("noext", "")
            .Add("pics/logo.PNG", "")
            .Add("both", "")             // an entry and a directory of the same name
            .Add("both/index.html", ""));
  // The type comes from the entry that answers, so /docs is text/html through docs/index.htm. When
  // none answers it comes from the requested path, so missing.css is still text/css. Entry names
  // are case-sensitive but extensions are not, which is why Index.html finds nothing and yet has a
  // type.
  struct Case { const char16_t* uri; const char* entry; const char16_t* mime; } cases[] = {
      {u"http://belmarrow", "index.html", u"text/html"},
      {u"http://belmarrow/", "index.html", u"text/html"},
      {u"http://belmarrow/docs/", "docs/index.htm", u"text/html"},
      {u"http://belmarrow/docs", "docs/index.htm", u"text/html"},
      {u"http://belmarrow/docs%2F", "docs/index.htm", u"text/html"},
      {u"http://belmarrow/a%20b.html", "a b.html", u"text/html"},
      {u"http://belmarrow/caf%C3%A9.html", "café.html", u"text/html"},
      {u"http://belmarrow/a+b.html", "a+b.html", u"text/html"},
      {u"http://belmarrow/a%2Fb.html", "a/b.html", u"text/html"},
      {u"http://belmarrow/a%zzb.html", "ab.html", u"text/html"},
      {u"http://belmarrow/data.xml?v=2#x", "data.xml", u"application/xml"},
      {u"https://other:99/data.xml", "data.xml", u"application/xml"},
      {u"http://belmarrow/noext", "noext", u"application/octet-stream"},
      {u"http://belmarrow/pics/logo.PNG", "pics/logo.PNG", u"image/png"},
      {u"http://belmarrow/Index.html", "(none)", u"text/html"},
      {u"http://belmarrow/missing.css", "(none)", u"text/css"},
      {u"http://belmarrow/pics/", "(none)", u"application/octet-stream"},
      {u"http://belmarrow/both", "both", u"application/octet-stream"},  // the exact entry wins
      {u"http://belmarrow/both/", "both/index.html", u"text/html"},
  };
  for (const auto& c : cases) {
    String mime = u"stale";
    const int index = TQuorvaneInspector::FindZipIndexForUri(*server, c.uri, mime);
    // Compared by name rather than number, so entries can be added to this archive without
    // renumbering the cases.
    EXPECT_EQ(Name(index), c.entry) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(mime, c.mime) << rtl::StringToUtf8(c.uri);
  }
}

// An unknown extension gives false together with application/octet-stream, so the type is usable
// either way. Only the last extension counts: archive.tar.gz is looked up as gz, which the default
// table lacks. In dir.old/readme the dot of the folder yields "old/readme", which matches no row.
TEST_F(ServerTest, MediaTypeFromTheNameAlone) {
  Serve(ZipBuilder());
  struct Case { const char16_t* name; const char16_t* type; bool known; } cases[] = {
      {u"index.html", u"text/html", true}, {u"INDEX.HTML", u"text/html", true}, {u"LICENSE", u"application/octet-stream", false},
      {u"archive.tar.gz", u"application/octet-stream", false}, {u"dir.old/readme", u"application/octet-stream", false},
      {u"notes.", u"application/octet-stream", false}, {u".htaccess", u"application/octet-stream", false},
      {u"x.txt:stream", u"application/octet-stream", false}, {u"page.html ", u"text/html", true},
      {u"data.xml", u"application/xml", true}, {u"style.xsl", u"application/xml", true},
      {u"app.mjs", u"text/javascript", true}, {u"font.woff2", u"application/octet-stream", false},
      {u"module.wasm", u"application/wasm", true}, {u"font.woff", u"application/x-font-woff", true},
      {u"", u"application/octet-stream", false}, {u"docs/a.CSS", u"text/css", true},
  };
  for (const auto& c : cases) {
    String type = u"stale";
    EXPECT_EQ(TQuorvaneInspector::DetectMime(*server, c.name, type), c.known) << rtl::StringToUtf8(c.name);
    EXPECT_EQ(type, c.type) << rtl::StringToUtf8(c.name);
  }
}

TEST_F(ServerTest, UpperCaseExtensionsUnderATurkishLocale) {
  const char* locale = nullptr;
  // Systems spell the same locale differently, and setlocale gives null for a name that isn't
  // installed, so the first that works is taken.
  for (const char* name : {"tr_TR.UTF-8", "tr_TR.utf8", "tr_TR"})
    if ((locale = std::setlocale(LC_ALL, name))) break;
  if (!locale) GTEST_SKIP() << "no Turkish locale installed";
  Serve(ZipBuilder());
  String type;
  EXPECT_TRUE(TQuorvaneInspector::DetectMime(*server, u"LOGO.GIF", type));
  EXPECT_EQ(type, u"image/gif");
  EXPECT_TRUE(TQuorvaneInspector::DetectMime(*server, u"logo.gif", type));
  EXPECT_EQ(type, u"image/gif");
  // The locale belongs to the whole process, so it is put back for the tests that run later. The
  // checks above are EXPECT ones, which carry on after a failure and still reach this line.
  std::setlocale(LC_ALL, "C");
}
