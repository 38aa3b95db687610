#pragma once
// How the name of a central directory record is read.
#include <cstdint>
#include <string_view>

#include "platform/rtl/String.h"

namespace zip {

// The name of a record with this flag, "version made by", stored name and extra field.
rtl::String DecodeEntryName(std::uint16_t Flag, std::uint16_t MadeByVersion, std::string_view RawName,
                            std::string_view Extra);

}  // namespace zip
