#pragma once
// The CBOR form of DevTools messages as Chromium speaks it on its pipe: every message, map and
// array is an envelope (tag 24 and a byte string with a 32-bit length) around an indefinite-length
// map or array; binary data is tag 22 and a byte string; strings are UTF-8 text strings, or
// UTF-16LE byte strings without a tag. No Qt here.
#include <algorithm>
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
// Bytes kept alive by whoever owns them: a large body is never copied on its way into a message.
struct Binary {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  Binary() = default;
  explicit Binary(std::shared_ptr<const rtl::TBytes> bytes)
      : owner(bytes), data(bytes ? bytes->data() : nullptr), size(bytes ? bytes->size() : 0) {}
  Binary(std::shared_ptr<const void> o, const std::uint8_t* d, std::size_t n) : owner(std::move(o)), data(d), size(n) {}
  // At most count bytes from offset on, sharing the owner.
  Binary Slice(std::size_t offset, std::size_t count) const {
    if (offset >= size) return Binary(owner, data, 0);
    return Binary(owner, data + offset, std::min(count, size - offset));
  }
  std::string_view View() const { return {reinterpret_cast<const char*>(data), size}; }
};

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

// One encoded message as pieces to write in order: text the encoder made, and large binary
// values as they are, by reference.
struct EncodedMessage {
  std::vector<std::variant<std::string, Binary>> pieces;
  std::size_t Size() const;
  std::string Flatten() const;
};

void EncodeMessage(const Map& message, EncodedMessage& out);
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
