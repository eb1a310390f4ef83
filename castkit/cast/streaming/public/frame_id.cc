#include "castkit/cast/streaming/public/frame_id.h"

#include "castkit/util/logging.h"

namespace castkit::cast {

FrameId& FrameId::operator++() {
  CK_CHECK(!is_null());
  ++value_;
  return *this;
}

FrameId FrameId::operator++(int) {
  FrameId before = *this;
  ++*this;
  return before;
}

FrameId& FrameId::operator+=(int64_t count) {
  CK_CHECK(!is_null());
  value_ += count;
  return *this;
}

FrameId& FrameId::operator-=(int64_t count) {
  CK_CHECK(!is_null());
  value_ -= count;
  return *this;
}

FrameId FrameId::operator+(int64_t count) const {
  FrameId result = *this;
  result += count;
  return result;
}

FrameId FrameId::operator-(int64_t count) const {
  FrameId result = *this;
  result -= count;
  return result;
}

int64_t FrameId::operator-(FrameId rhs) const {
  CK_CHECK(!is_null());
  CK_CHECK(!rhs.is_null());
  return value_ - rhs.value_;
}

std::string FrameId::ToString() const {
  if (is_null()) {
    return "F<null>";
  }
  return "F" + std::to_string(value_);
}

std::ostream& operator<<(std::ostream& out, FrameId id) {
  return out << id.ToString();
}

}  // namespace castkit::cast
