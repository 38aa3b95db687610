#include "platform/chromium/MediaPieces.h"

#include <algorithm>

namespace chromium {

std::uint64_t MediaPieces::Next(const std::string& url, std::uint64_t first, const TMediaPieceSizes& sizes) {
  std::uint64_t length = std::max<std::uint64_t>(sizes.First, 1);
  const auto on = std::find_if(FGiven.rbegin(), FGiven.rend(), [&](const Given& g) { return g.end == first && g.url == url; });
  if (on != FGiven.rend()) {
    length = std::max(length, std::min(sizes.Largest, on->length * 2));
    FGiven.erase(std::next(on).base());
  }
  FGiven.push_back({url, first + length, length});
  if (FGiven.size() > kRemembered) FGiven.pop_front();
  return length;
}

}  // namespace chromium
