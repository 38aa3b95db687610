#include "platform/vcl/ErrorBoxes.h"

#include "platform/rtl/EngineLog.h"

namespace vcl {

rtl::String TErrorBoxes::Summary(const std::deque<rtl::String>& waiting) {
  return rtl::Utf8ToString(std::to_string(waiting.size())) + u" more errors occurred while the last box was shown. The first of them:\n\n" +
         waiting.front() + u"\n\nThe last:\n\n" + waiting.back();
}

void TErrorBoxes::Dropped(const rtl::String& text) { rtl::ReportEngineError(rtl::StringToUtf8(text)); }

void TErrorBoxes::Report(const rtl::String& text) {
  const auto now = std::chrono::steady_clock::now();
  if (!FStanding && now - FLastReport >= Quiet) FShown.clear();
  FLastReport = now;
  if (FLeaving) return Dropped(text);
  if (FShown.count(text) || FWaitingSet.count(text)) return;
  if (FStanding) {
    FWaiting.push_back(text);
    FWaitingSet.insert(text);
    return;
  }
  FStanding = true;
  struct Standing {
    TErrorBoxes* boxes;
    ~Standing() {
      boxes->FStanding = false;
      boxes->FLastReport = std::chrono::steady_clock::now();  // the quiet counts from the dismissal
    }
  } standing{this};
  rtl::String next = text;
  for (;;) {
    FShown.insert(next);
    FShow(next);
    if (FLeaving || FWaiting.empty()) break;
    if (FWaiting.size() <= kFewWaiting) {
      next = std::move(FWaiting.front());
      FWaiting.pop_front();
      FWaitingSet.erase(next);
    } else {
      next = Summary(FWaiting);
      FShown.merge(FWaitingSet);
      FWaiting.clear();
      FWaitingSet.clear();
    }
  }
  for (const rtl::String& t : FWaiting) Dropped(t);
  FWaiting.clear();
  FWaitingSet.clear();
}

}  // namespace vcl
