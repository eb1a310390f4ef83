#include "castwire/error.h"

namespace castwire {

std::string ChannelError::to_string() const {
  switch (kind) {
    case Kind::Internal:
      return "an internal error occurred, " + text;
    case Kind::InvalidDnsName:
      return "invalid dns name";
    default:
      return text;
  }
}

}  // namespace castwire
