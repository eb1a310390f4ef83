#ifndef CASTKIT_CAST_STREAMING_IMPL_PACKET_UTIL_H_
#define CASTKIT_CAST_STREAMING_IMPL_PACKET_UTIL_H_

#include <cstdint>
#include <span>
#include <type_traits>

#include "castkit/util/logging.h"

namespace castkit::cast {

// Reads one big-endian value at the front of |in| and advances it. The caller
// tests the length first; too few bytes is a broken invariant.
template <typename Integer>
Integer ReadBigEndianField(std::span<const uint8_t>* cursor) {
  static_assert(std::is_unsigned_v<Integer>);
  std::span<const uint8_t>& in = *cursor;
  CK_CHECK_GE(in.size(), sizeof(Integer));
  Integer value = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) {
    value = static_cast<Integer>((value << 4 << 4) | in[i]);
  }
  in = in.subspan(sizeof(Integer));
  return value;
}

// Reads a big-endian value at |p| without bounds tests.
template <typename Integer>
Integer ReadBigEndian(const uint8_t* p) {
  static_assert(std::is_unsigned_v<Integer>);
  Integer value = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) {
    value = static_cast<Integer>((value << 4 << 4) | p[i]);
  }
  return value;
}

// Writes |value| big-endian at |p| without bounds tests.
template <typename Integer>
void WriteBigEndian(Integer value, uint8_t* p) {
  static_assert(std::is_unsigned_v<Integer>);
  for (size_t i = sizeof(Integer); i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(value);
    value = static_cast<Integer>(value >> 4 >> 4);
  }
}

// Stores |value| big-endian at the front of |out| and advances it. The caller
// has made sure there is room.
template <typename Integer>
void AppendField(Integer value, std::span<uint8_t>* out) {
  WriteBigEndian<Integer>(value, out->data());
  *out = out->subspan(sizeof(Integer));
}

// Advances |out| past |num_bytes| and returns the skipped part.
inline std::span<uint8_t> ReserveSpace(size_t num_bytes, std::span<uint8_t>* out) {
  std::span<uint8_t> reserved = out->first(num_bytes);
  *out = out->subspan(num_bytes);
  return reserved;
}

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_PACKET_UTIL_H_
