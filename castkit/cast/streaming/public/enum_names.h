// Tables that map the enumerations of the session messages to their wire
// texts, and the lookups in both directions.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_ENUM_NAMES_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_ENUM_NAMES_H_

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "castkit/platform/base/error.h"

namespace castkit::cast {

template <typename Enum, size_t N>
using EnumNameTable = std::array<std::pair<const char*, Enum>, N>;

// The wire text of |value|, or kParameterInvalid "Enum value not in array".
template <typename Enum, size_t N>
ErrorOr<std::string> GetEnumName(const EnumNameTable<Enum, N>& table, Enum value) {
  for (const auto& entry : table) {
    if (entry.second == value) {
      return std::string(entry.first);
    }
  }
  return Error(Error::Code::kParameterInvalid, "Enum value not in array");
}

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_ENUM_NAMES_H_
