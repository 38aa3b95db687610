// The pieces media elements get: small where one starts reading anew, growing as it reads on
// from where its last piece ended, each element and each place apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/chromium/MediaPieces.h"

using chromium::MediaPieces;
using chromium::TMediaPieceSizes;

namespace {

constexpr std::uint64_t K = 1024;

struct Ask {
  const char* url;
  std::uint64_t first;
  std::uint64_t length;  // what it gets
};

}  // namespace

TEST(MediaPieces, AnElementGetsLittleWhereItStartsAndMoreAsItReadsOn) {
  const char* a = "http://belmarrow/a.webm";
  const char* b = "http://belmarrow/b.webm";
  struct Case { const char* what; TMediaPieceSizes sizes; std::vector<Ask> asks; } cases[] = {
      {"from the start, reading on", {}, {{a, 0, 128 * K}, {a, 128 * K, 256 * K}, {a, 384 * K, 512 * K}, {a, 896 * K, 928 * K}, {a, 1824 * K, 928 * K}}},
      {"a seek starts anew, whatever its place",
       {},
       {{a, 0, 128 * K}, {a, 128 * K, 256 * K}, {a, 1024 * K * 1024, 128 * K}, {a, 1024 * K * 1024 + 128 * K, 256 * K}, {a, 8192 * K, 128 * K}}},
      {"the place left reads on beside the seek's", {}, {{a, 0, 128 * K}, {a, 4096 * K, 128 * K}, {a, 128 * K, 256 * K}, {a, 4224 * K, 256 * K}, {a, 384 * K, 512 * K}}},
      {"not where a piece ended: anew", {}, {{a, 0, 128 * K}, {a, 96 * K, 128 * K}, {a, 256 * K, 128 * K}, {a, 224 * K, 256 * K}}},
      {"another element's body at the same place", {}, {{a, 0, 128 * K}, {b, 128 * K, 128 * K}, {a, 128 * K, 256 * K}, {b, 256 * K, 256 * K}}},
      {"sizes of the instance's own",
       {.First = 64 * K, .Second = 64 * K, .Largest = 256 * K},
       {{a, 32 * K, 64 * K}, {a, 96 * K, 64 * K}, {a, 160 * K, 128 * K}, {a, 288 * K, 256 * K}, {a, 544 * K, 256 * K}}},
  };
  for (const auto& c : cases) {
    MediaPieces pieces;
    for (std::size_t i = 0; i < c.asks.size(); ++i) EXPECT_EQ(pieces.Next(c.asks[i].url, c.asks[i].first, c.sizes), c.asks[i].length) << c.what << ", ask " << i;
  }
  // A video's seek reads on further before it has seeked: it starts with more.
  MediaPieces pieces;
  const TMediaPieceSizes sizes;
  const std::vector<Ask> video = {{a, 0, 256 * K}, {a, 256 * K, 512 * K}, {a, 768 * K, 928 * K}, {a, 4096 * K, 256 * K}, {a, 4352 * K, 512 * K}};
  for (std::size_t i = 0; i < video.size(); ++i) EXPECT_EQ(pieces.Next(video[i].url, video[i].first, sizes, true), video[i].length) << "a video, ask " << i;
}

TEST(MediaPieces, AGonePageOrALongForgottenPlaceStartsAnew) {
  const TMediaPieceSizes sizes;
  const std::string a = "http://belmarrow/a.webm";
  MediaPieces pieces;
  pieces.Next(a, 0, sizes);
  pieces.Clear();
  EXPECT_EQ(pieces.Next(a, 256 * K, sizes), sizes.First);
  // Many places read since: what is remembered stays small.
  for (std::uint64_t i = 1; i <= 1000; ++i) pieces.Next("http://belmarrow/" + std::to_string(i) + ".webm", 0, sizes);
  EXPECT_EQ(pieces.Next(a, 512 * K, sizes), sizes.First);
}
