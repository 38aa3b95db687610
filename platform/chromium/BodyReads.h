#pragma once
// The engine's reading off the window's thread: a body read from the archive as it is sent (a
// large entry) is read, and checked, on a thread of this pool, and its answer goes out from the
// event loop once it is whole. The engine owns it (Engine::BodyReads), which outlives every run
// and every read; going, it waits for the reads in flight. A read touches the request it answers,
// moved in, and the response's body; nothing of the control, which hears of the answer through
// deliver on the event loop.
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/cdp/PausedRequest.h"
#include "platform/rtl/String.h"
#include "platform/webview/WebResource.h"

namespace chromium {

class BodyReads {
 public:
  BodyReads();
  ~BodyReads();
  BodyReads(const BodyReads&) = delete;
  BodyReads& operator=(const BodyReads&) = delete;

  // The answer to request, or nullopt with why, as AnswerFor gives it (with toTheEndAtMost).
  using Deliver = std::function<void(cdp::PausedRequest& request, std::optional<cdp::Answer> answer, const rtl::String& why)>;
  void Read(cdp::PausedRequest request, webview::TResponseData response, std::uint64_t toTheEndAtMost, Deliver deliver);

 private:
  QThreadPool FPool;
};

}  // namespace chromium
