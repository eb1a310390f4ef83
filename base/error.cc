#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace base {

Error Error::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err));
}

std::string Error::long_form() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    out += chain_[1];
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  }
  return out;
}

}  // namespace base
