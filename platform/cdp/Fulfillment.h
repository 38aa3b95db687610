#pragma once
// What the control sends Chromium for a request: the filter as a URL pattern, and the answer that
// a handler's response becomes (status, reason, headers from the header text, the whole body,
// and a 206 from it when a media element asked for a range). No Qt here.
#include <optional>
#include <string>

#include "platform/cdp/Cbor.h"
#include "platform/webview/WebResource.h"

namespace cdp {

// A web view filter has "*" as its only wildcard; Chromium's patterns also know "?" and "\".
std::string ToUrlPattern(const rtl::String& filter);

// "Name: value" lines, as Chromium's header entries.
Array ParseHeaders(const rtl::String& text);

// The parameters of Fetch.fulfillRequest for response, answering request (the "request" of
// Fetch.requestPaused); nullopt when the body is more than the pipe can carry.
std::optional<Map> BuildFulfillment(const std::string& requestId, const Value& request, const webview::TResponseData& response);

// The largest body one message can carry.
constexpr std::size_t kMaxBody = 0xFFFFFFFFu - (1u << 20);

}  // namespace cdp
