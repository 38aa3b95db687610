#include "platform/chromium/WindowPairing.h"

#include <algorithm>

namespace chromium {

TWindowPairing::NewTarget TWindowPairing::TargetCreated(const cdp::TargetInfo& target, const std::string& page) {
  if (target.targetId == page || !target.IsPage()) return {};
  FTargets.push_back(target.targetId);
  NewTarget created{true, {}};
  if (!FAddresses.empty() && !target.HasAddress()) {
    created.sendTo = std::move(FAddresses.front());
    FAddresses.pop_front();
  }
  return created;
}

void TWindowPairing::TargetDestroyed(const std::string& id) { std::erase(FTargets, id); }

void TWindowPairing::WindowCaught(const Window& window) { FWindows.push_back(window); }

std::optional<TWindowPairing::Pair> TWindowPairing::Next() {
  if (FTargets.empty() || FWindows.empty()) return std::nullopt;
  Pair pair{std::move(FTargets.front()), FWindows.front()};
  FTargets.pop_front();
  FWindows.pop_front();
  return pair;
}

}  // namespace chromium
