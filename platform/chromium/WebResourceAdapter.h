#pragma once
// The one place where a request's plain values from the DevTools side meet the web view's
// objects: the arguments that the server's handler is given, and the answer its response
// becomes. One byte range of a 200 answer is read as just those bytes (206, or 416 past the end),
// so that media elements can seek and a range costs its own length, not the body's. Every answer
// says the length of the body it sends.
#include <optional>

#include "platform/cdp/PausedRequest.h"
#include "platform/rtl/String.h"
#include "platform/webview/WebResource.h"

namespace chromium {

// The web view's arguments for request, with no response yet.
com::ComPtr<webview::TWebResourceRequestedArgs> RequestArgs(const cdp::Request& request);

// "Name: value" lines of a response's header text.
cdp::HeaderList ParseHeaders(const rtl::String& text);

// Whether response's body lies in memory in one piece, so that answering it reads nothing.
bool BodyInMemory(const webview::TResponseData& response);

// Where request's one byte range begins when it runs to the body's end ("bytes=N-").
std::optional<std::uint64_t> RangeToTheEnd(const cdp::Request& request);

// The answer that response becomes for request; nullopt, with the reason for the user in why,
// when its body cannot be read whole or is more than the pipe can carry. A range to the body's
// end is cut to toTheEndAtMost bytes when that is not 0 (a media element's piece, MediaPieces.h).
std::optional<cdp::Answer> AnswerFor(const cdp::Request& request, const webview::TResponseData& response, rtl::String& why,
                                     std::uint64_t toTheEndAtMost = 0);

}  // namespace chromium
