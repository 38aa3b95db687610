#include "platform/cdp/PausedRequest.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/cdp/DevToolsClient.h"
#include "platform/rtl/Trace.h"

namespace cdp {

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (SameHeaderName(n, name)) return &v;
  return nullptr;
}

std::string ToUrlPattern(const rtl::String& filter) {
  std::string out;
  for (const char c : rtl::StringToUtf8(filter)) {
    if (c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

PausedRequest::PausedRequest(DevToolsClient* client, std::string id, Request request)
    : FClient(client), FId(std::move(id)), FRequest(std::move(request)) {}

PausedRequest::PausedRequest(PausedRequest&& other) noexcept
    : FClient(other.FClient), FId(std::move(other.FId)), FRequest(std::move(other.FRequest)), FAnswered(std::exchange(other.FAnswered, true)) {}

void PausedRequest::Send(const std::string& method, Map params) {
  FAnswered = true;
  if (FClient) FClient->Send(method, std::move(params));
}

bool PausedRequest::Fulfil(Answer answer) {
  if (FAnswered) return true;
  if (answer.body.size > kMaxBody) {
    Fail();
    return false;
  }
  Array headers;
  for (auto& [name, value] : answer.headers) headers.push_back(Map{{"name", std::move(name)}, {"value", std::move(value)}});
  Map params{{"requestId", FId}, {"responseCode", answer.status}, {"responseHeaders", std::move(headers)}, {"body", std::move(answer.body)}};
  if (!answer.phrase.empty()) params.emplace_back("responsePhrase", std::move(answer.phrase));
  rtl::trace::Mark("fulfil.built");
  Send("Fetch.fulfillRequest", std::move(params));
  return true;
}

void PausedRequest::Continue() {
  if (!FAnswered) Send("Fetch.continueRequest", {{"requestId", FId}});
}

void PausedRequest::Fail(const char* reason) {
  if (!FAnswered) Send("Fetch.failRequest", {{"requestId", FId}, {"errorReason", reason}});
}

}  // namespace cdp
