#pragma once
// The CBOR form of DevTools messages as Chromium speaks it on its pipe: every message, map and
// array is an envelope (tag 24 and a byte string with a 32-bit length) around an indefinite-length
// map or array; binary data is tag 22 and a byte string; strings are UTF-8 text strings, or
// UTF-16LE byte strings without a tag. No Qt here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rtl/String.h"

namespace cdp {

struct Value;
using Map = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;
// Shared, so that a large body is never copied while a message is assembled.
using Binary = std::shared_ptr<const rtl::TBytes>;

struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Binary, Array, Map> v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(std::int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Binary b) : v(std::move(b)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Map m) : v(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* String() const { return std::get_if<std::string>(&v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }
  const Array* AsArray() const { return std::get_if<Array>(&v); }
  const Binary* AsBinary() const { return std::get_if<Binary>(&v); }
  // Integers, and doubles that hold whole numbers.
  bool Int(std::int64_t& out) const;
  // The member named key of a map, or nullptr.
  const Value* Get(std::string_view key) const;
  std::string StringOr(std::string_view key, std::string fallback = {}) const;
};

// Appends one whole message, a map, in its envelope.
void EncodeMessage(const Map& message, std::string& out);

// The length of the message at the start of data once its envelope header is there: 0 while
// fewer than 7 bytes are there, -1 when data does not begin with an envelope.
std::int64_t MessageLength(std::string_view data);

// Decodes one whole message; false with a reason when it is not well formed.
bool DecodeMessage(std::string_view data, Value& out, std::string& error);

// For tests and error messages: the value as JSON (binary as its length).
std::string ToJson(const Value& v);

}  // namespace cdp
