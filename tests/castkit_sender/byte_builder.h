// Small helpers that build RTCP and other wire bytes for the sender tests.
#ifndef TESTS_CASTKIT_SENDER_BYTE_BUILDER_H_
#define TESTS_CASTKIT_SENDER_BYTE_BUILDER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace castkit::cast::test {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<uint8_t> b) : v_(b) {}

  Bytes& u8(uint32_t x) {
    v_.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  Bytes& u16(uint32_t x) { return u8(x >> 8).u8(x); }
  Bytes& u24(uint32_t x) { return u8(x >> 16).u16(x); }
  Bytes& u32(uint32_t x) { return u16(x >> 16).u16(x); }
  Bytes& u64(uint64_t x) {
    return u32(static_cast<uint32_t>(x >> 32)).u32(static_cast<uint32_t>(x));
  }
  Bytes& text(const std::string& s) {
    v_.insert(v_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& append(const Bytes& o) {
    v_.insert(v_.end(), o.v_.begin(), o.v_.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    v_.insert(v_.end(), n, 0);
    return *this;
  }

  const std::vector<uint8_t>& vec() const { return v_; }
  size_t size() const { return v_.size(); }

 private:
  std::vector<uint8_t> v_;
};

// One RTCP packet: a header with |low5| (report count or subtype) and the
// length field computed from |payload| (padded with zeros to whole words).
inline Bytes RtcpPacket(uint8_t type, uint8_t low5, Bytes payload) {
  while (payload.size() % 4 != 0) {
    payload.u8(0);
  }
  Bytes b;
  b.u8(0x80 | low5).u8(type).u16(static_cast<uint32_t>(payload.size() / 4));
  return b.append(payload);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) {
    b.append(p);
  }
  return b;
}

}  // namespace castkit::cast::test

#endif  // TESTS_CASTKIT_SENDER_BYTE_BUILDER_H_
