// Error values of the daemon side: a chain of human-readable contexts,
// outermost first. Adding a context wraps the error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace base {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A system error from an errno value, written as "<strerror text> (os error N)".
  static Error from_errno(int err);

  // Wraps this error: `outer` becomes the outermost context.
  Error context(std::string outer) const& {
    Error e(*this);
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& outermost() const { return chain_.front(); }
  // Every context, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The outermost context, then (when there are causes) an empty line,
  // "Caused by:" and one line per cause indented by four blanks, numbered
  // from 0 ("    0: ...") only when there are several.
  std::string long_form() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// Adds a context to the error of a failed result and passes a success through.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace base
