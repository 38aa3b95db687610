#pragma once
// How much of a large body a media element gets for a range to the body's end. A piece arrives
// whole before the element can use any of it, and the pipe is one ordered stream: a seek's
// answer waits behind whatever went into it just before, and Chromium takes a piece in on its
// browser thread at some 5 ms a MiB (twice that above 960 KiB). An element reads on from where
// its last piece ended, also right after a seek (its reader at the place it left asks on once
// more, just before or after the next seek begins), so where it starts reading anew it gets a
// small piece, enough to play at once, and as it reads on from there its pieces grow up to the
// largest: reading on after a seek costs the next seek little, and a long read costs few
// requests (a piece costs one request's turn through the engine, a few ms). Where an element
// reads on is told by the pieces given: a range that begins where one of them ended.
#include <cstdint>
#include <deque>
#include <string>

namespace chromium {

// The sizes of the pieces; multiples of 32 KiB keep them on the blocks Chromium asks in.
struct TMediaPieceSizes {
  // Where an element starts reading anew (its first request, a seek): for a sound, some 0.7 s
  // at 48 kHz, enough to have seeked.
  std::uint64_t First = 128u << 10;
  // Where it reads on from its first: the one answer a seek that follows at once may wait behind.
  std::uint64_t Second = 256u << 10;
  // The same for a video, whose seek reads on from a key frame up to its place, a few MB: more
  // at once, fewer turns through the engine.
  std::uint64_t VideoFirst = 256u << 10;
  std::uint64_t VideoSecond = 512u << 10;
  // As it reads on further, doubling up to this. Chromium's browser process reuses blocks of up
  // to 960 KiB: a larger message it takes in through four fresh body-sized buffers, and so about
  // twice as slowly (10-15 ms where 928 KiB takes some 5).
  std::uint64_t Largest = 928u << 10;
};

class MediaPieces {
 public:
  // The length of the piece that an element's range from first to the end of url's body (a
  // video's or not) gets; remembered as given.
  std::uint64_t Next(const std::string& url, std::uint64_t first, const TMediaPieceSizes& sizes, bool video = false);
  // The pieces of a page that is gone are forgotten.
  void Clear() { FGiven.clear(); }

 private:
  struct Given {
    std::string url;
    std::uint64_t end, length;
    bool first;  // given where the element started anew
  };
  // The latest last; a few per element (one reads at two places in a file whose tracks lie
  // apart), for a few elements.
  static constexpr std::size_t kRemembered = 64;
  std::deque<Given> FGiven;
};

}  // namespace chromium
