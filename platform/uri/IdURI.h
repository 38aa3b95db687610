#pragma once
// The parts of an absolute URI that request resolution needs, and the decoding of its path.
#include "platform/rtl/String.h"

namespace uri {

class TIdURI {
 public:
  // Parses AURI at once: scheme "://" authority, then optionally a path, "?query", "#fragment".
  explicit TIdURI(const rtl::String& AURI);

  // Path and Document joined are the path component, still percent-encoded: from the first
  // "/" after the authority up to the first "?" (or, without one, the first "#"); "/" when
  // nothing follows the authority. Path ends with its last "/", Document is the rest.
  const rtl::String& Path() const { return FPath; }
  const rtl::String& Document() const { return FDocument; }
  const rtl::String& Protocol() const { return FProtocol; }
  const rtl::String& Host() const { return FHost; }

 private:
  rtl::String FProtocol, FHost, FPath, FDocument;
};

// "%XX" adds a byte, "%uXXXX" the UTF-8 form of a UTF-16 code unit; an escape whose characters
// are no hexadecimal number adds nothing but is consumed all the same; "+" stays "+". The bytes
// are decoded as UTF-8, invalid sequences becoming U+FFFD.
rtl::String URLDecode(std::u16string_view ASrc);

}  // namespace uri
