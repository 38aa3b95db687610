#include "platform/rtl/Exceptions.h"

namespace rtl {

Exception::Exception(String Message) : FMessage(std::move(Message)), FUtf8(StringToUtf8(FMessage)) {}

String ExceptionMessage(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return Utf8ToString(e.what());
}

}  // namespace rtl
