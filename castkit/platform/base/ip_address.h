// IP addresses and endpoints of the streaming side.
#ifndef CASTKIT_PLATFORM_BASE_IP_ADDRESS_H_
#define CASTKIT_PLATFORM_BASE_IP_ADDRESS_H_

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "castkit/platform/base/error.h"

namespace castkit {

class IPAddress {
 public:
  enum class Version : int32_t { kV4 = 0, kV6 = 1 };
  static constexpr Version kV4 = Version::kV4;
  static constexpr Version kV6 = Version::kV6;
  static constexpr size_t kV4Size = 4;
  static constexpr size_t kV6Size = 16;

  // 0.0.0.0.
  IPAddress() = default;
  // Copies size() bytes (4 or 16, network order) from `bytes`; a shorter span
  // is a broken contract (assertion).
  IPAddress(Version version, std::span<const uint8_t> bytes);
  // An IPv4 address from its four bytes, e.g. IPAddress(127, 0, 0, 1).
  IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

  // IPv4 dotted decimal (leading zeros allowed, read as decimal), else IPv6
  // (hex groups, one "::", optional "%scope" for link-local addresses).
  // Any failure is kInvalidIPV6Address with an empty message.
  static ErrorOr<IPAddress> Parse(std::string_view text);

  static IPAddress V4Loopback() { return IPAddress(127, 0, 0, 1); }
  static IPAddress V6Loopback();

  Version version() const { return version_; }
  size_t size() const { return version_ == Version::kV4 ? kV4Size : kV6Size; }
  bool IsV4() const { return version_ == Version::kV4; }
  bool IsV6() const { return version_ == Version::kV6; }
  // An IPv6 address in fe80::/10.
  bool IsLinkLocal() const;
  // The interface index of a link-local IPv6 address; 0 means none.
  uint32_t scope_id() const { return scope_id_; }
  void set_scope_id(uint32_t scope_id) { scope_id_ = scope_id; }

  // The significant bytes (size() of them).
  std::span<const uint8_t> bytes() const {
    return std::span<const uint8_t>(bytes_.data(), size());
  }
  // Copies the significant bytes into `out` (assertion when too short).
  void CopyTo(std::span<uint8_t> out) const;

  // True when any significant byte is non-zero (0.0.0.0 and :: are false).
  explicit operator bool() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

 private:
  Version version_ = Version::kV4;
  std::array<uint8_t, 16> bytes_{};
  uint32_t scope_id_ = 0;
};

struct IPEndpoint {
  IPAddress address;
  uint16_t port = 0;

  bool operator==(const IPEndpoint& other) const {
    return address == other.address && port == other.port;
  }
  bool operator!=(const IPEndpoint& other) const { return !(*this == other); }
};

// 192.168.1.10; 0000:0000:...:0001 (eight full groups, "%ifname" or "%index"
// after a link-local address with a scope).
std::ostream& operator<<(std::ostream& os, const IPAddress& address);
// 192.168.1.10:5000 or [0000:...:0001]:5000.
std::ostream& operator<<(std::ostream& os, const IPEndpoint& endpoint);
std::string ToString(const IPAddress& address);
std::string ToString(const IPEndpoint& endpoint);

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_BASE_IP_ADDRESS_H_
