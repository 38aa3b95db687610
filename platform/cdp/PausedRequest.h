#pragma once
// One request that Chromium holds for us (Fetch.requestPaused) in plain values, the answer it
// can be given, and the way to give it: fulfilled, continued or failed, once. Nothing here knows
// of a web view; the control translates.
#include <QPointer>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/rtl/String.h"

namespace cdp {

class DevToolsClient;

// Header names and values in the order they came.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Whether two header names are the same, in any case.
bool SameHeaderName(std::string_view a, std::string_view b);
// The value of the first header called name (in any case), or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method, url;
  HeaderList headers;
  std::string resourceType;  // Chromium's: "Document", "Media", "Fetch", ...
  std::string frameId;  // the frame it is for; a page's main frame has the page target's id
  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct Answer {
  int status = 200;
  std::string phrase;
  HeaderList headers;
  Binary body;  // written into the pipe where it lies
};

// The largest body one message can carry.
constexpr std::size_t kMaxBody = 0xFFFFFFFFu - (1u << 20);

// A web view filter has "*" as its only wildcard; Chromium's patterns also know "?" and "\".
std::string ToUrlPattern(const rtl::String& filter);

class PausedRequest {
 public:
  PausedRequest(DevToolsClient* client, std::string id, Request request);
  PausedRequest(const PausedRequest&) = delete;
  PausedRequest& operator=(const PausedRequest&) = delete;
  // Takes the answer over, to be given later from the event loop; other counts as answered.
  PausedRequest(PausedRequest&& other) noexcept;

  const Request& Get() const { return FRequest; }
  bool Answered() const { return FAnswered; }
  // false when the body is more than the pipe can carry: the request is failed then.
  bool Fulfil(Answer answer);
  void Continue();  // to the network, as if nobody had held it
  // reason: Chromium's errorReason; "Aborted" for a download that the program writes itself.
  void Fail(const char* reason = "Failed");

 private:
  void Send(const std::string& method, Map params);

  QPointer<DevToolsClient> FClient;
  std::string FId;
  Request FRequest;
  bool FAnswered = false;
};

}  // namespace cdp
