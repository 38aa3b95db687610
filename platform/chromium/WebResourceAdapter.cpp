#include "platform/chromium/WebResourceAdapter.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "platform/com/Stream.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Trace.h"

namespace chromium {

using com::FAILED;
using com::HRESULT;
using com::ULONG;

namespace {

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;
  bool satisfiable = false;
  bool toTheEnd = false;  // the request named no last byte
};

// The single "bytes=" range of a request in a body of size bytes, the last byte clamped to the
// end; nullopt when there is none, more than one, or it is malformed. A range that starts past
// the end is not satisfiable.
std::optional<ByteRange> RequestedRange(const cdp::Request& request, std::uint64_t size) {
  const std::string* header = request.Header("range");
  if (!header) return std::nullopt;
  const std::string v = Trimmed(*header);
  std::string unit = v.substr(0, 6);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes=" || v.find(',') != std::string::npos) return std::nullopt;
  const std::string range = Trimmed(std::string_view(v).substr(6));
  const auto dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  ByteRange r;
  std::uint64_t n = 0;
  if (dash == 0) {  // the last n bytes
    if (!ParseNumber(std::string_view(range).substr(1), n)) return std::nullopt;
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    r.satisfiable = n > 0 && size > 0;
    return r;
  }
  if (!ParseNumber(std::string_view(range).substr(0, dash), r.first)) return std::nullopt;
  r.last = size - 1;
  r.toTheEnd = dash + 1 == range.size();
  if (dash + 1 < range.size()) {
    std::uint64_t end = 0;
    if (!ParseNumber(std::string_view(range).substr(dash + 1), end) || end < r.first) return std::nullopt;
    r.last = std::min(end, r.last);
  }
  r.satisfiable = r.first < size;
  return r;
}

// count bytes from the stream's position on: where they lie when the stream holds them in
// memory, otherwise read; nullopt when the stream fails or ends before.
std::optional<cdp::Binary> ReadBody(com::IStream* stream, std::uint64_t count) {
  std::size_t rest = 0;
  auto* contiguous = com::Supports<com::IContiguousStream>(stream);
  if (const std::uint8_t* data = contiguous ? contiguous->ViewRest(rest) : nullptr; data && rest >= count) {
    stream->AddRef();  // the message holds the stream while it is being written
    return cdp::Binary(std::shared_ptr<const void>(stream, [](const void* p) { static_cast<com::IStream*>(const_cast<void*>(p))->Release(); }), data,
                       static_cast<std::size_t>(count));
  }
  auto bytes = std::make_shared<rtl::TBytes>(static_cast<std::size_t>(count));
  for (std::size_t used = 0; used < bytes->size();) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(bytes->data() + used, static_cast<ULONG>(std::min<std::size_t>(bytes->size() - used, 1u << 30)), &got);
    if (FAILED(hr) || got == 0) return std::nullopt;
    used += got;
  }
  return cdp::Binary(std::shared_ptr<const rtl::TBytes>(std::move(bytes)));
}

}  // namespace

bool BodyInMemory(const webview::TResponseData& response) {
  if (!response.Content) return true;
  auto* contiguous = com::Supports<com::IContiguousStream>(response.Content.get());
  std::size_t rest = 0;
  return contiguous && contiguous->ViewRest(rest);
}

com::ComPtr<webview::TWebResourceRequestedArgs> RequestArgs(const cdp::Request& request) {
  com::ComPtr<webview::TWebResourceRequest> req(new webview::TWebResourceRequest(rtl::Utf8ToString(request.url), rtl::Utf8ToString(request.method)));
  return com::ComPtr<webview::TWebResourceRequestedArgs>(new webview::TWebResourceRequestedArgs(req.get()));
}

cdp::HeaderList ParseHeaders(const rtl::String& text) {
  cdp::HeaderList out;
  const std::string all = rtl::StringToUtf8(text);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) out.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    start = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> RangeToTheEnd(const cdp::Request& request) {
  const auto range = RequestedRange(request, std::numeric_limits<std::uint64_t>::max());
  if (!range || !range->toTheEnd) return std::nullopt;
  return range->first;
}

std::optional<cdp::Answer> AnswerFor(const cdp::Request& request, const webview::TResponseData& response, rtl::String& why, std::uint64_t toTheEndAtMost) {
  cdp::Answer answer{response.StatusCode, rtl::StringToUtf8(response.ReasonPhrase), ParseHeaders(response.Headers), {}};
  // The URL in the user's words only for a failure: an answer converts it no more.
  const auto url = [&] { return rtl::Utf8ToString(request.url); };
  // The body is the rest of the stream from where it stands.
  com::IStream* content = response.Content.get();
  auto unreadable = [&] {
    // A stream that can say why (a damaged entry) is told in its words, as a small body's is.
    why = com::WhyReadFailed(content);
    if (why.empty()) why = rtl::Format(u"The response for %s could not be read", {url()});
    return std::nullopt;
  };
  std::uint64_t at = 0, size = 0;
  if (content) {
    com::STATSTG stat;
    if (FAILED(content->Seek(0, com::STREAM_SEEK_CUR, &at)) || FAILED(content->Stat(&stat, com::STATFLAG_NONAME))) return unreadable();
    size = stat.cbSize > at ? stat.cbSize - at : 0;
  }
  // Only a whole body is answered in part; every other response goes as it was built.
  std::uint64_t first = 0, count = size;
  if (auto range = answer.status == 200 ? RequestedRange(request, size) : std::nullopt) {
    if (!cdp::FindHeader(answer.headers, "Accept-Ranges")) answer.headers.emplace_back("Accept-Ranges", "bytes");
    if (range->satisfiable) {
      if (range->toTheEnd && toTheEndAtMost > 0) range->last = std::min(range->last, range->first + toTheEndAtMost - 1);
      if (rtl::trace::Enabled()) rtl::trace::Mark("range", *request.Header("range") + " -> " + std::to_string(range->first) + "-" + std::to_string(range->last));
      answer.status = 206;
      answer.phrase = "Partial Content";
      answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
      first = range->first;
      count = range->last - range->first + 1;
    } else {
      answer.status = 416;
      answer.phrase = "Range Not Satisfiable";
      answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      count = 0;
    }
  }
  // The length of what is sent, whatever the response said: progress is length-computable then.
  std::erase_if(answer.headers, [](const auto& h) { return cdp::SameHeaderName(h.first, "Content-Length"); });
  answer.headers.emplace_back("Content-Length", std::to_string(count));
  if (count > cdp::kMaxBody) {
    why = rtl::Format(u"The response for %s is too large for the browser engine", {url()});
    return std::nullopt;
  }
  if (count == 0) {
    answer.body = cdp::Binary(std::make_shared<const rtl::TBytes>());
    return answer;
  }
  if (first > 0 && FAILED(content->Seek(static_cast<std::int64_t>(at + first), com::STREAM_SEEK_SET, nullptr))) return unreadable();
  auto body = ReadBody(content, count);
  if (!body) return unreadable();
  answer.body = std::move(*body);
  return answer;
}

}  // namespace chromium
