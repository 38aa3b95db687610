/*
 * Sizes each piece by the remembered one that ended where the new range begins, then remembers the
 * new piece in its place.
 */
#include "platform/chromium/MediaPieces.h"

#include <algorithm>

namespace chromium {

std::uint64_t MediaPieces::Next(const std::string& url, std::uint64_t first, const TMediaPieceSizes& sizes, bool video) {
  std::uint64_t length = std::max<std::uint64_t>(video ? sizes.VideoFirst : sizes.First, 1);
  const auto on = std::find_if(FGiven.rbegin(), FGiven.rend(), [&](const Given& g) { return g.end == first && g.url == url; });
  const bool anew = on == FGiven.rend();
  if (!anew) {
    // With the default sizes a sound read straight on gets 128, 256, 512, then 928 KiB.
    length = std::max<std::uint64_t>(on->first ? (video ? sizes.VideoSecond : sizes.Second) : std::min(sizes.Largest, on->length * 2), 1);
    FGiven.erase(std::next(on).base());
  }
  FGiven.push_back({url, first + length, length, anew});
  if (FGiven.size() > kRemembered) FGiven.pop_front();
  return length;
}

}  // namespace chromium
