#ifndef CASTKIT_UTIL_LOG_LIMITER_H_
#define CASTKIT_UTIL_LOG_LIMITER_H_

#include <cstdint>
#include <string>

#include "castkit/platform/api/time.h"

namespace castkit {

// Bounds a log line that the peer can trigger once per datagram: the first
// occurrence is written, then at most one per interval, each carrying the
// number of occurrences left out since the previous written one.
class LogLimiter {
 public:
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);

  explicit LogLimiter(Clock::duration interval = kDefaultInterval)
      : interval_(interval) {}

  // True when the line may be written now; |suppressed| then holds how many
  // were left out before it.
  bool ShouldLog(Clock::time_point now, int64_t* suppressed) {
    if (has_logged_ && now - last_logged_ < interval_ && now >= last_logged_) {
      ++suppressed_;
      return false;
    }
    has_logged_ = true;
    last_logged_ = now;
    *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
  }

 private:
  const Clock::duration interval_;
  bool has_logged_ = false;
  Clock::time_point last_logged_{};
  int64_t suppressed_ = 0;
};

}  // namespace castkit

// Appended to a rate-limited line when earlier ones were left out.
#define CK_SUPPRESSED_SUFFIX(n) \
  ((n) > 0 ? " (" + std::to_string(n) + " similar messages suppressed)" : std::string())

#endif  // CASTKIT_UTIL_LOG_LIMITER_H_
