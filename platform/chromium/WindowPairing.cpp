#include "platform/chromium/WindowPairing.h"

#include <algorithm>

namespace chromium {

TWindowPairing::NewTarget TWindowPairing::TargetCreated(const cdp::TargetInfo& target, const std::string& page) {
  // The tools' frames and workers are no window of theirs.
  if (target.url.starts_with("devtools://") && (target.type == "other" || target.IsPage())) {
    FTools.push_back(target.targetId);
    return {};
  }
  if (target.targetId == page || !target.IsPage()) return {};
  FTargets.push_back(target.targetId);
  NewTarget created{true, {}};
  if (!FAddresses.empty() && !target.HasAddress()) {
    created.sendTo = std::move(FAddresses.front());
    FAddresses.pop_front();
  }
  return created;
}

void TWindowPairing::TargetDestroyed(const std::string& id) {
  std::erase(FTargets, id);
  std::erase(FTools, id);
}

void TWindowPairing::WindowCaught(const Window& window) { FWindows.push_back(window); }

void TWindowPairing::WindowLetGo(std::uint32_t id) {
  std::erase_if(FWindows, [id](const Window& w) { return w.id == id; });
}

std::optional<TWindowPairing::Pair> TWindowPairing::Next() {
  if (FTargets.empty() || FWindows.empty()) return std::nullopt;
  Pair pair{std::move(FTargets.front()), FWindows.front()};
  FTargets.pop_front();
  FWindows.pop_front();
  return pair;
}

std::optional<std::uint32_t> TWindowPairing::NextForDesktop() {
  // While a page's target waits, a window caught is taken for its (Chromium makes a page's window
  // right after the page); the tools' window has no tabs.
  if (FTools.empty() || FWindows.empty() || !FTargets.empty() || FWindows.front().tabbed) return std::nullopt;
  const std::uint32_t id = FWindows.front().id;
  FTools.pop_front();
  FWindows.pop_front();
  return id;
}

}  // namespace chromium
