#ifndef CASTKIT_CAST_STREAMING_IMPL_LEHMER_RANDOM_H_
#define CASTKIT_CAST_STREAMING_IMPL_LEHMER_RANDOM_H_

#include <cstdint>
#include <mutex>

#include "castkit/platform/api/time.h"

namespace castkit::cast {

// The minimal-standard Lehmer generator (multiplier 48271, modulus 2^31 - 1),
// seeded from the monotonic clock at first use. Not for secrets: it draws
// sequence-number starts and SSRCs, which only need to differ between runs.
class LehmerRandom {
 public:
  static constexpr uint64_t kModulus = 2147483647;  // 2^31 - 1
  static constexpr uint64_t kMultiplier = 48271;

  LehmerRandom() {
    const uint64_t now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    state_ = now % kModulus;
    if (state_ == 0) {
      state_ = 1;
    }
  }

  // Advances until x - 1 < |limit| and returns x - 1. |limit| must be at
  // most kModulus - 1.
  uint64_t DrawBelow(uint64_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    do {
      state_ = state_ * kMultiplier % kModulus;
    } while (state_ - 1 >= limit);
    return state_ - 1;
  }

 private:
  std::mutex mutex_;
  uint64_t state_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_LEHMER_RANDOM_H_
