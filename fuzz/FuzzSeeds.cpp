// Writes a seed corpus into the directory given: for the archive target the kinds of archive
// the tests build, for the request target (--requests) request paths of the kinds a site has.
#include <fstream>
#include <iostream>

#include "tests/support/ZipBuilder.h"

using namespace testsupport;

int main(int argc, char** argv) {
  const bool requests = argc == 3 && std::string(argv[1]) == "--requests";
  if (argc != 2 && !requests) {
    std::cerr << "usage: fuzz_seeds [--requests] DIR\n";
    return 2;
  }
  const std::string dir = argv[argc - 1];
  auto save = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  if (requests) {
    // The first byte is the target's choice of form: 0 for UTF-8 text after the host.
    int n = 0;
    for (const char* path : {"", "index.html", "docs/", "docs", "both", "a%20b.html", "a+b.html", "//a.css", "docs%5Cback.css",
                             "caf%C3%A9.html", "%C3%BCber/%C3%BC%20page.html", "%C3%BCdos.txt", "%F0%9F%98%80.js",
                             "x/y/z/", "%u00e9", "a%zz.css?q=1#f", "..%2Fdocs/"})
      save("request-" + std::to_string(n++), ToBytes(std::string(1, '\0') + path));
    save("whole-uri", ToBytes(std::string(1, '\2') + "https://BELMARROW:8443\\docs\\index.htm?x"));
    return 0;
  }
  save("empty-archive", ZipBuilder().Build());
  save("site", ZipBuilder()
                   .Add("index.html", "<html><link href=style.css rel=stylesheet></html>")
                   .Add("style.css", "body { color: #336699 }", 0)
                   .Add("docs/", "", 0)
                   .Add("docs/index.htm", "<p>docs</p>")
                   .Comment("seed")
                   .Build());
  save("data-descriptor", ZipBuilder().Add({.name = "a.js", .data = TextLike(3000), .dataDescriptor = true}).Build());
  save("zip64", ZipBuilder().Add({.name = "big.bin", .data = PseudoRandom(2000), .method = 0, .zip64 = true}).Zip64End().Build());
  save("utf8-names", ZipBuilder().Add({.name = "caf\xC3\xA9.html", .data = ToBytes("x"), .method = 0, .flags = 0x0800}).Build());
  save("unicode-path", ZipBuilder()
                           .Add({.name = "uber.html", .data = ToBytes("u"), .method = 0, .madeBy = 0x0014,
                                 .extra = UnicodePathExtra("uber.html", "\xC3\xBC" "ber.html")})
                           .Build());
  return 0;
}
