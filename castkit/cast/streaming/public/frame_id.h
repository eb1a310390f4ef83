#ifndef CASTKIT_CAST_STREAMING_PUBLIC_FRAME_ID_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_FRAME_ID_H_

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace castkit::cast {

// A frame counter held at full 64-bit width; only the wire cuts it to 8 bits.
// The first frame a sender sends is FrameId::first() (0); before that a sender
// uses -1. The null id is the smallest 64-bit value.
class FrameId {
 public:
  constexpr FrameId() = default;
  constexpr explicit FrameId(int64_t value) : value_(value) {}

  static constexpr FrameId first() { return FrameId(0); }
  static constexpr FrameId null() { return FrameId(); }

  constexpr bool is_null() const { return value_ == kNullValue; }
  constexpr int64_t value() const { return value_; }

  FrameId& operator++();
  FrameId operator++(int);
  FrameId& operator+=(int64_t count);
  FrameId& operator-=(int64_t count);
  FrameId operator+(int64_t count) const;
  FrameId operator-(int64_t count) const;
  int64_t operator-(FrameId rhs) const;

  constexpr bool operator==(FrameId o) const { return value_ == o.value_; }
  constexpr bool operator!=(FrameId o) const { return value_ != o.value_; }
  constexpr bool operator<(FrameId o) const { return value_ < o.value_; }
  constexpr bool operator<=(FrameId o) const { return value_ <= o.value_; }
  constexpr bool operator>(FrameId o) const { return value_ > o.value_; }
  constexpr bool operator>=(FrameId o) const { return value_ >= o.value_; }

  // "F57", "F-1", "F<null>".
  std::string ToString() const;

 private:
  static constexpr int64_t kNullValue = std::numeric_limits<int64_t>::min();
  int64_t value_ = kNullValue;
};

std::ostream& operator<<(std::ostream& out, FrameId id);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_FRAME_ID_H_
