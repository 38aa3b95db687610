#include "platform/mime/MimeTypes.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace mime {

using rtl::String;

namespace {

struct DefaultRow {
  const char16_t* ext;
  const char16_t* type;
  TKind kind;
};

constexpr DefaultRow kDefaultRows[] = {
#include "DefaultTypes.inc"
};

}  // namespace

String NormalizeExt(std::u16string_view AExt) {
  // The invariant mapping, not the user's locale: under a Turkish one "GIF" would lower to a
  // dotless i and miss.
  String ext = rtl::LowerCaseInvariant(rtl::Trim(AExt));
  if (!ext.empty() && ext.front() == u'.') ext.erase(0, 1);
  return ext;
}

void TMimeTypes::AddType(const String& AExt, const String& AType, TKind AKind, bool AIgnoreDups) {
  String type = rtl::LowerCaseInvariant(rtl::Trim(AType));
  if (type.empty()) throw rtl::EArgumentException(u"A media type cannot be empty");
  String ext = NormalizeExt(AExt);
  String pair = ext + u'\0' + type;
  if (FPairs.contains(pair)) {
    if (AIgnoreDups) return;
    throw rtl::EArgumentException(rtl::Format(u"The media type %s is already registered for \"%s\"", {type, ext}));
  }
  FPairs.insert(std::move(pair));
  if (!ext.empty()) FByExt.try_emplace(ext, FRows.size());
  FRows.push_back({std::move(ext), std::move(type), AKind});
}

void TMimeTypes::AddDefTypes() {
  FRows.reserve(FRows.size() + std::size(kDefaultRows));
  FByExt.reserve(FByExt.size() + std::size(kDefaultRows));
  FPairs.reserve(FPairs.size() + std::size(kDefaultRows));
  for (const auto& r : kDefaultRows) AddType(r.ext, r.type, r.kind, false);
}

bool TMimeTypes::GetExtInfo(const String& AExt, String& AType, TKind& AKind) const {
  AType.clear();
  AKind = TKind::Undefined;
  const auto it = FByExt.find(NormalizeExt(AExt));
  if (it == FByExt.end()) return false;
  AType = FRows[it->second].Type;
  AKind = FRows[it->second].Kind;
  return true;
}

}  // namespace mime
