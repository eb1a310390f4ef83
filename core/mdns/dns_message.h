// DNS messages as mDNS uses them: parsing of what arrives from the LAN (every
// length bounded, name compression followed only backwards) and writing of
// queries and responses.
//
// Names are kept in their text form: labels joined by '.', with a trailing
// '.', and '.' or '\' inside a label escaped with a backslash, so an instance
// label such as "Mr. TV" survives ("Mr\. TV._googlecast._tcp.local.").
// Comparison is case-insensitive for ASCII (see name_key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace core::mdns {

namespace rrtype {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t ANY = 255;
}  // namespace rrtype

inline constexpr uint16_t kClassIn = 1;
// Largest message we read or write (an Ethernet jumbo frame, RFC 6762 section 17).
inline constexpr size_t kMaxMessageSize = 9000;
// Largest name in wire form, RFC 1035.
inline constexpr size_t kMaxNameWireLength = 255;

struct PtrData {
  std::string target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // the character-strings as sent
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<uint8_t, 4> bytes{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const AaaaData&) const = default;
};
// Any other type: the raw rdata (compressed names inside it are not expanded).
struct OtherData {
  std::vector<uint8_t> bytes;
  bool operator==(const OtherData&) const = default;
};

using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, OtherData>;

struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool unicast_response = false;  // top bit of the class (QU)
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool cache_flush = false;  // top bit of the class
  uint32_t ttl = 0;
  RecordData data;
  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  int opcode() const { return (flags >> 11) & 0xf; }
  bool operator==(const DnsMessage&) const = default;
};

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// Parses one message. Fails on anything malformed: truncation, a label longer
// than 63 bytes, a name longer than 255 bytes, a compression pointer that
// does not point strictly backwards, or an rdata whose content disagrees with
// its length. Bytes after the last record are ignored.
base::Result<DnsMessage> parse_dns_message(std::span<const uint8_t> packet);

// Writes a message, compressing names against earlier ones. Fails when a name
// cannot be encoded or the message would exceed kMaxMessageSize.
base::Result<std::vector<uint8_t>> write_dns_message(const DnsMessage& message);

// ASCII-lower-cased copy of a name, for comparisons and map keys.
std::string name_key(std::string_view name);
bool names_equal(std::string_view a, std::string_view b);

// Splits a name's text form into its labels (unescaped). Fails on a bad escape
// or an empty label inside the name.
base::Result<std::vector<std::string>> split_name(std::string_view name);
// Escapes one label for the text form.
std::string escape_label(std::string_view label);

// The first label of a name, unescaped ("Mr. TV" of "Mr\. TV._googlecast._tcp.local.").
std::string first_label(std::string_view name);

// TXT character-strings as key/value properties (RFC 6763 section 6): "k=v"
// gives a value, "k" none, "k=" an empty one; strings with an empty key are
// dropped. Order and duplicates are kept.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};
std::vector<TxtProperty> txt_properties(const TxtData& txt);

}  // namespace core::mdns
