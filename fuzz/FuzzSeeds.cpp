// Writes a seed corpus for the archive fuzz target into the directory given.
#include <fstream>
#include <iostream>

#include "tests/support/ZipBuilder.h"

using namespace testsupport;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  auto save = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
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
  return 0;
}
