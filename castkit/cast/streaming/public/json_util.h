// The JSON text layer of the streaming session messages (jsoncpp underneath)
// and the small field readers shared by the receiver-message readers.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_JSON_UTIL_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_JSON_UTIL_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "castkit/platform/base/error.h"

namespace castkit::json {

// Nesting deeper than this is refused: incoming messages are shallow, and the
// reader recurses once per level.
inline constexpr int kMaxParseDepth = 64;

// Parses one complete JSON text in strict mode: the whole text is one object
// or array with optional blanks around it (no comments, no byte-order mark,
// no NUL byte anywhere, no raw control character in a string, nothing after
// the value, no duplicate member names).
// Never throws: every failure, including a document nested deeper than
// kMaxParseDepth, is kJsonParseError.
ErrorOr<Json::Value> Parse(std::string_view document);

// Writes compact JSON (no indentation, members in name order).
ErrorOr<std::string> Stringify(const Json::Value& value);

// Field readers. The output is written only on success.
bool ReadNonNegativeInt(const Json::Value& value, int* out);
bool ReadUint(const Json::Value& value, uint32_t* out);
bool ReadString(const Json::Value& value, std::string* out);

// Reads a non-empty array whose every element |reader| accepts. On any
// refusal the output list is left empty.
template <typename T, typename Reader>
bool ReadArray(const Json::Value& value, Reader reader, std::vector<T>* out) {
  out->clear();
  if (!value.isArray() || value.empty()) {
    return false;
  }
  out->reserve(value.size());
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    T element{};
    if (!reader(value[i], &element)) {
      out->clear();
      return false;
    }
    out->push_back(std::move(element));
  }
  return true;
}

bool ReadIntArray(const Json::Value& value, std::vector<int>* out);
bool ReadStringArray(const Json::Value& value, std::vector<std::string>* out);

// Member lookup that is safe on any kind of value: a non-object yields null.
const Json::Value& Member(const Json::Value& object, const char* name);

}  // namespace castkit::json

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_JSON_UTIL_H_
