#pragma once
// An extension-to-media-type table: the first registration of an extension is the one a lookup
// returns; extensions and types are normalised alike on the way in and on lookup.
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/rtl/String.h"

namespace mime {

enum class TKind { Undefined, Binary, Text };

class TMimeTypes {
 public:
  TMimeTypes() = default;
  TMimeTypes(const TMimeTypes&) = delete;
  TMimeTypes& operator=(const TMimeTypes&) = delete;

  // Registers one row. An empty type is refused, and so is a pair already registered unless
  // AIgnoreDups; both raise EArgumentException. A repeated extension keeps its first type.
  void AddType(const rtl::String& AExt, const rtl::String& AType, TKind AKind = TKind::Undefined, bool AIgnoreDups = false);
  // The built-in rows, in their fixed order.
  void AddDefTypes();
  // The type and kind of the first registration of AExt; false (and both emptied) when there is
  // none. An empty extension is never a key.
  bool GetExtInfo(const rtl::String& AExt, rtl::String& AType, TKind& AKind) const;

  std::size_t Count() const { return FRows.size(); }

 private:
  struct Row {
    rtl::String Ext, Type;
    TKind Kind;
  };
  std::vector<Row> FRows;
  std::unordered_map<rtl::String, std::size_t> FByExt;  // extension -> its first row
  std::unordered_set<rtl::String> FPairs;               // "ext\0type" of every row
};

// Trimmed, lower-cased by the invariant mapping, one leading dot dropped.
rtl::String NormalizeExt(std::u16string_view AExt);

}  // namespace mime
