#include "platform/cdp/Fulfillment.h"

#include <algorithm>
#include <cctype>

#include "platform/com/Stream.h"

namespace cdp {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool HasHeader(const Array& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Value& h) {
    const std::string* n = h.Get("name") ? h.Get("name")->String() : nullptr;
    return n && SameName(*n, name);
  });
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

// The single "bytes=" range of a request as its first and last byte in a body of size bytes,
// the last clamped to the end; false when there is none, more than one, or it is malformed. A
// range that starts past the end is not satisfiable.
bool RequestedRange(const Value& request, std::uint64_t size, std::uint64_t& first, std::uint64_t& last, bool& satisfiable) {
  const Value* headers = request.Get("headers");
  const Map* map = headers ? headers->AsMap() : nullptr;
  if (!map) return false;
  for (const auto& [name, value] : *map) {
    if (!SameName(name, "range") || !value.String()) continue;
    const std::string v = Trimmed(*value.String());
    if (v.size() < 6 || !SameName(std::string_view(v).substr(0, 6), "bytes=") || v.find(',') != std::string::npos) return false;
    const std::string range = Trimmed(std::string_view(v).substr(6));
    const auto dash = range.find('-');
    if (dash == std::string::npos) return false;
    std::uint64_t n = 0;
    if (dash == 0) {  // the last n bytes
      if (!ParseNumber(std::string_view(range).substr(1), n)) return false;
      first = n >= size ? 0 : size - n;
      last = size - 1;
      satisfiable = n > 0 && size > 0;
      return true;
    }
    if (!ParseNumber(std::string_view(range).substr(0, dash), first)) return false;
    last = size - 1;
    if (dash + 1 < range.size()) {
      std::uint64_t end = 0;
      if (!ParseNumber(std::string_view(range).substr(dash + 1), end) || end < first) return false;
      last = std::min(end, last);
    }
    satisfiable = first < size;
    return true;
  }
  return false;
}

Value Header(std::string name, std::string value) { return Map{{"name", std::move(name)}, {"value", std::move(value)}}; }

}  // namespace

std::string ToUrlPattern(const rtl::String& filter) {
  std::string out;
  for (const char c : rtl::StringToUtf8(filter)) {
    if (c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Array ParseHeaders(const rtl::String& text) {
  Array out;
  const std::string all = rtl::StringToUtf8(text);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) out.push_back(Header(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1))));
    start = end + 1;
  }
  return out;
}

namespace {

// The body as it lies in the server's memory stream when it can be had so, otherwise read out.
Binary BodyOf(const webview::TResponseData& response) {
  if (!response.Content) return Binary(std::make_shared<const rtl::TBytes>());
  std::size_t size = 0;
  auto* contiguous = com::Supports<com::IContiguousStream>(response.Content.get());
  if (const std::uint8_t* data = contiguous ? contiguous->ViewRest(size) : nullptr) {
    com::IStream* s = response.Content.get();
    s->AddRef();  // the message holds the stream while it is being written
    return Binary(std::shared_ptr<const void>(s, [](const void* p) { static_cast<com::IStream*>(const_cast<void*>(p))->Release(); }), data, size);
  }
  return Binary(std::make_shared<const rtl::TBytes>(com::ReadAll(response.Content.get())));
}

}  // namespace

std::optional<Map> BuildFulfillment(const std::string& requestId, const Value& request, const webview::TResponseData& response) {
  Binary body = BodyOf(response);
  int status = response.StatusCode;
  std::string phrase = rtl::StringToUtf8(response.ReasonPhrase);
  Array headers = ParseHeaders(response.Headers);

  // One byte range is answered with exactly those bytes (206), so media elements can seek and
  // readers that ask for pieces get only the piece. Only a whole body is cut; every other
  // response goes as it was built.
  std::uint64_t first = 0, last = 0;
  bool satisfiable = false;
  if (status == 200 && RequestedRange(request, body.size, first, last, satisfiable)) {
    const std::uint64_t size = body.size;
    if (!HasHeader(headers, "Accept-Ranges")) headers.push_back(Header("Accept-Ranges", "bytes"));
    if (satisfiable) {
      status = 206;
      phrase = "Partial Content";
      headers.push_back(Header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)));
      body = body.Slice(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    } else {
      status = 416;
      phrase = "Range Not Satisfiable";
      headers.push_back(Header("Content-Range", "bytes */" + std::to_string(size)));
      body = body.Slice(body.size, 0);
    }
  }
  if (body.size > kMaxBody) return std::nullopt;
  Map fulfill{{"requestId", requestId}, {"responseCode", status}, {"responseHeaders", std::move(headers)}, {"body", std::move(body)}};
  if (!phrase.empty()) fulfill.emplace_back("responsePhrase", phrase);
  return fulfill;
}

}  // namespace cdp
