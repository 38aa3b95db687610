#pragma once
// What is said of an entry that cannot be served, each text once, for the archive and its
// readers alike.
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace zip::errors {

inline constexpr const char16_t* kWrongSize = u"The zip entry \"%s\" does not have the size its directory record declares";
inline constexpr const char16_t* kCorrupt = u"The zip entry \"%s\" has corrupt compressed data";
inline constexpr const char16_t* kBadCrc = u"The zip entry \"%s\" fails its CRC-32 check";
inline constexpr const char16_t* kKnownDamaged = u"The zip entry \"%s\" is damaged: it failed its check";
inline constexpr const char16_t* kUnreadable = u"The zip entry \"%s\" cannot be read";
inline constexpr const char16_t* kNoInflater = u"The zip entry \"%s\" cannot be inflated: out of memory";
inline constexpr const char16_t* kImpossibleSize = u"The zip entry \"%s\" declares a size its compressed data cannot produce";
inline constexpr const char16_t* kEncrypted = u"The zip entry \"%s\" is encrypted, which is not supported";
inline constexpr const char16_t* kTooLarge = u"The zip entry \"%s\" is too large to read into memory";
inline constexpr const char16_t* kDamagedHeader = u"The zip entry \"%s\" has a damaged local header";
inline constexpr const char16_t* kOutside = u"The zip entry \"%s\" lies outside the archive's data";
inline constexpr const char16_t* kOverlaps = u"The zip entry \"%s\" overlaps another entry";
// Of the archive as a whole, whose file was written while it was shown: nothing of it is
// served from then on, whatever entry is asked for.
inline constexpr const char16_t* kArchiveChanged =
    u"The archive \"%s\" was changed while it was shown; close the program and start it again to show the new one";

[[noreturn]] inline void Raise(const char16_t* Text, const rtl::String& Name) { throw rtl::EZipException(rtl::Format(Text, {Name})); }

}  // namespace zip::errors
