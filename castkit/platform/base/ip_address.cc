#include "castkit/platform/base/ip_address.h"

#include <net/if.h>

#include <cassert>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <vector>

namespace castkit {
namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty run of decimal digits whose value fits 32 bits.
bool ParseUint32(std::string_view text, uint32_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDecimalDigit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xffffffffu) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

ErrorOr<IPAddress> ParseV4(std::string_view text) {
  uint8_t bytes[4];
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = text.find('.', start);
    if (part == 3) {
      if (end != std::string_view::npos) {
        return Error::Code::kInvalidIPV4Address;
      }
      end = text.size();
    } else if (end == std::string_view::npos) {
      return Error::Code::kInvalidIPV4Address;
    }
    uint32_t value;
    if (!ParseUint32(text.substr(start, end - start), &value) || value > 255) {
      return Error::Code::kInvalidIPV4Address;
    }
    bytes[part] = static_cast<uint8_t>(value);
    start = end + 1;
  }
  return IPAddress(IPAddress::kV4, bytes);
}

ErrorOr<IPAddress> ParseV6(std::string_view text) {
  if (text.empty()) {
    return Error::Code::kInvalidIPV6Address;
  }

  // Scope: everything after the first "%".
  uint32_t scope_id = 0;
  bool has_scope = false;
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string scope_text(text.substr(percent + 1));
    text = text.substr(0, percent);
    if (text.empty() || scope_text.empty()) {
      return Error::Code::kInvalidIPV6Address;
    }
    const unsigned int index = if_nametoindex(scope_text.c_str());
    if (index != 0) {
      scope_id = index;
    } else if (!ParseUint32(scope_text, &scope_id) || scope_id == 0) {
      return Error::Code::kInvalidIPV6Address;
    }
    has_scope = true;
  }

  // Shorthand: at most one "::", replaced by enough zero groups (at least one)
  // to make eight.
  std::string expanded;
  const size_t first = text.find("::");
  if (first == std::string_view::npos) {
    expanded = std::string(text);
  } else {
    if (text.rfind("::") != first) {
      return Error::Code::kInvalidIPV6Address;
    }
    const std::string_view head = text.substr(0, first);
    const std::string_view tail = text.substr(first + 2);
    auto count_groups = [](std::string_view part) -> int {
      if (part.empty()) return 0;
      int groups = 1;
      for (char c : part) groups += (c == ':');
      return groups;
    };
    const int written = count_groups(head) + count_groups(tail);
    const int zero_groups = written >= 8 ? 1 : 8 - written;
    expanded = std::string(head);
    for (int i = 0; i < zero_groups; ++i) {
      if (!expanded.empty()) expanded += ':';
      expanded += '0';
    }
    if (!tail.empty()) {
      expanded += ':';
      expanded += tail;
    }
  }

  // Exactly eight groups of hexadecimal digits, each at most 0xffff.
  uint8_t bytes[16];
  size_t start = 0;
  for (int group = 0; group < 8; ++group) {
    size_t end = expanded.find(':', start);
    if (group == 7) {
      if (end != std::string::npos) return Error::Code::kInvalidIPV6Address;
      end = expanded.size();
    } else if (end == std::string::npos) {
      return Error::Code::kInvalidIPV6Address;
    }
    if (end == start) return Error::Code::kInvalidIPV6Address;
    uint32_t value = 0;
    for (size_t i = start; i < end; ++i) {
      const int digit = HexValue(expanded[i]);
      if (digit < 0) return Error::Code::kInvalidIPV6Address;
      value = value * 16 + static_cast<uint32_t>(digit);
      if (value > 0xffff) return Error::Code::kInvalidIPV6Address;
    }
    bytes[group * 2] = static_cast<uint8_t>(value >> 8);
    bytes[group * 2 + 1] = static_cast<uint8_t>(value & 0xff);
    start = end + 1;
  }

  IPAddress address(IPAddress::kV6, bytes);
  if (has_scope) {
    if (!address.IsLinkLocal()) {
      return Error::Code::kInvalidIPV6Address;
    }
    address.set_scope_id(scope_id);
  }
  return address;
}

}  // namespace

IPAddress::IPAddress(Version version, std::span<const uint8_t> bytes)
    : version_(version) {
  assert(bytes.size() >= size());
  std::memcpy(bytes_.data(), bytes.data(), size());
}

IPAddress::IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
    : version_(Version::kV4), bytes_{b0, b1, b2, b3} {}

IPAddress IPAddress::V6Loopback() {
  uint8_t bytes[16] = {};
  bytes[15] = 1;
  return IPAddress(kV6, bytes);
}

ErrorOr<IPAddress> IPAddress::Parse(std::string_view text) {
  ErrorOr<IPAddress> v4 = ParseV4(text);
  if (v4.is_value()) {
    return v4;
  }
  return ParseV6(text);
}

bool IPAddress::IsLinkLocal() const {
  return version_ == Version::kV6 && bytes_[0] == 0xfe &&
         (bytes_[1] & 0xc0) == 0x80;
}

void IPAddress::CopyTo(std::span<uint8_t> out) const {
  assert(out.size() >= size());
  std::memcpy(out.data(), bytes_.data(), size());
}

IPAddress::operator bool() const {
  for (size_t i = 0; i < size(); ++i) {
    if (bytes_[i] != 0) return true;
  }
  return false;
}

bool IPAddress::operator==(const IPAddress& other) const {
  return version_ == other.version_ && scope_id_ == other.scope_id_ &&
         std::memcmp(bytes_.data(), other.bytes_.data(), size()) == 0;
}

std::ostream& operator<<(std::ostream& os, const IPAddress& address) {
  std::ostringstream ss;
  const std::span<const uint8_t> bytes = address.bytes();
  if (address.IsV4()) {
    ss << static_cast<int>(bytes[0]) << '.' << static_cast<int>(bytes[1])
       << '.' << static_cast<int>(bytes[2]) << '.' << static_cast<int>(bytes[3]);
  } else {
    ss << std::hex << std::setfill('0');
    for (size_t i = 0; i < 16; i += 2) {
      if (i > 0) ss << ':';
      ss << std::setw(2) << static_cast<int>(bytes[i]) << std::setw(2)
         << static_cast<int>(bytes[i + 1]);
    }
    ss << std::dec;
    if (address.IsLinkLocal() && address.scope_id() != 0) {
      char name[IF_NAMESIZE] = {};
      ss << '%';
      if (if_indextoname(address.scope_id(), name)) {
        ss << name;
      } else {
        ss << address.scope_id();
      }
    }
  }
  return os << ss.str();
}

std::ostream& operator<<(std::ostream& os, const IPEndpoint& endpoint) {
  if (endpoint.address.IsV6()) {
    return os << '[' << endpoint.address << "]:" << endpoint.port;
  }
  return os << endpoint.address << ':' << endpoint.port;
}

std::string ToString(const IPAddress& address) {
  std::ostringstream ss;
  ss << address;
  return ss.str();
}

std::string ToString(const IPEndpoint& endpoint) {
  std::ostringstream ss;
  ss << endpoint;
  return ss.str();
}

}  // namespace castkit
