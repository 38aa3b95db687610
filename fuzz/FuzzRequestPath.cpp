// Sends arbitrary URI text through the resource server over a small archive: every request it
// answers must be answered with status 200, "OK", a content type and the exact bytes of one of
// the archive's entries, with 301 to a folder's address, or with 404 and a page of ours in which
// the path asked for is text, never markup; and no request may end in an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "server/Quorvane.h"
#include "tests/support/FakeEdgeBrowser.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;

namespace {

struct Site {
  Bytes archive;
  std::set<std::string> bodies;
  zip::TZipFile zip;
  FakeEdgeBrowser browser;
  std::unique_ptr<server::TQuorvane> server;

  Site() {
    ZipBuilder b;
    auto add = [&](ZipEntrySpec e) {
      e.data = ToBytes("<" + std::to_string(bodies.size()) + ":" + e.name + ">");
      bodies.insert(std::string(e.data.begin(), e.data.end()));
      b.Add(std::move(e));
    };
    add({.name = "index.html"});
    add({.name = "docs/index.htm", .method = 0});
    add({.name = "docs/"});
    add({.name = "docs/default.htm"});
    add({.name = "both"});
    add({.name = "both/index.html"});
    add({.name = "a b.html", .method = 0});
    add({.name = "a+b.html"});
    add({.name = "a.css"});
    add({.name = "a.css"});  // a repeated name
    add({.name = "docs\\back.css"});
    add({.name = "/lead.css"});
    add({.name = "caf\xC3\xA9.html", .flags = 0x0800});
    add({.name = "\xC3\xBC" "ber/\xC3\xBC page.html"});            // UTF-8 from Unix, unflagged
    add({.name = "\x81" "dos.txt", .madeBy = 0x0014});             // code page 437
    add({.name = "\xF0\x9F\x98\x80.js", .dataDescriptor = true});  // beyond the BMP
    add({.name = "x/y/z/default.htm", .zip64 = true});
    archive = b.Build();
    zip.Open(std::make_unique<zip::TMemorySource>(archive.data(), archive.size()));
    browser.Navigate(u"about:blank");
    browser.CompleteCreation();
    server = std::make_unique<server::TQuorvane>(&zip, &browser, u"*://belmarrow/*");
  }
};

// The input as text: UTF-8, or UTF-16 code units as they come (lone surrogates included).
rtl::String Text(const std::uint8_t* data, std::size_t size, bool utf16) {
  if (!utf16) return rtl::Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
  rtl::String s;
  for (std::size_t i = 0; i + 1 < size; i += 2) s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  if (size == 0) return 0;
  // The first byte chooses the text's form and whether it follows the host or is the whole URI.
  const rtl::String text = Text(data + 1, size - 1, data[0] & 1);
  const rtl::String uri = (data[0] & 2) ? text : u"http://belmarrow/" + text;
  const auto r = site.browser.Request(uri);
  if (!r.handlerReturned || !site.browser.errors.empty()) std::abort();
  if (!r.answered) {
    if (r.requestContent) std::abort();
    return 0;
  }
  if (r.status == 301) {
    if (r.reason != u"Moved Permanently" || !r.headers.starts_with(u"Location: ") || r.body) std::abort();
    return 0;
  }
  if (r.status == 404) {
    const std::string page = Body(r.body.get());
    const auto from = page.find("<code>"), to = page.find("</code>", from);
    if (r.reason != u"Not Found" || r.headers != u"Content-Type: text/html; charset=utf-8" || from == std::string::npos || to == std::string::npos) std::abort();
    if (page.substr(from + 6, to - from - 6).find_first_of("<>\"'") != std::string::npos) std::abort();
    return 0;
  }
  if (r.status != 200 || r.reason != u"OK" || !r.headers.starts_with(u"Content-Type: ") || r.headers.size() <= 14) std::abort();
  if (!site.bodies.contains(Body(r.body.get()))) std::abort();
  return 0;
}
