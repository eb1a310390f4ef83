// Differential check of the address parser against the C library's
// inet_pton: where both accept a text, they must agree on the bytes. Where
// inet_pton accepts plain text (no embedded dotted form, no scope), the
// parser must accept it too, since it is the more lenient of the two.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "castkit/platform/base/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  castkit::ErrorOr<castkit::IPAddress> parsed = castkit::IPAddress::Parse(text);
  if (parsed.is_error() &&
      parsed.error().code() != castkit::Error::Code::kInvalidIPV6Address) {
    abort();
  }
  // inet_pton reads a C string: texts with a NUL byte are not comparable.
  if (text.find('\0') != std::string::npos) return 0;

  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (parsed.is_error() || !parsed.value().IsV4()) abort();
    if (std::memcmp(parsed.value().bytes().data(), &v4, 4) != 0) abort();
    return 0;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (text.find('.') != std::string::npos) {
      // The embedded dotted form is not part of this parser's language.
      if (parsed.is_value() && parsed.value().IsV6()) abort();
      return 0;
    }
    if (parsed.is_error() || !parsed.value().IsV6()) abort();
    if (std::memcmp(parsed.value().bytes().data(), v6.s6_addr, 16) != 0) abort();
    if (parsed.value().scope_id() != 0) abort();
    return 0;
  }
  // Anything the parser accepts must also print and compare sanely.
  if (parsed.is_value()) {
    const std::string printed = castkit::ToString(parsed.value());
    const castkit::IPAddress& address = parsed.value();
    if (address.IsV6() && address.scope_id() == 0) {
      // The full form prints back to the same address.
      castkit::ErrorOr<castkit::IPAddress> again = castkit::IPAddress::Parse(printed);
      if (again.is_error() || !(again.value() == address)) abort();
    }
    if (address.IsV4()) {
      castkit::ErrorOr<castkit::IPAddress> again = castkit::IPAddress::Parse(printed);
      if (again.is_error() || !(again.value() == address)) abort();
    }
  }
  return 0;
}
