// Log lines that a peer on the LAN can trigger at will: the first in each
// window at its own level, the rest at DEBUG with their count, so a peer
// cannot flood the log.
//
//   if (limit.first_in_window()) LOG_WARN(kTarget, "...", fields);
//   else LOG_DEBUG(kTarget, "...", fields, limit.repeats_field());
#pragma once

#include <chrono>
#include <cstdint>

#include "base/log.h"

namespace core {

class PeerLogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerLogLimit(std::chrono::seconds window = std::chrono::seconds(60)) : window_(window) {}

  // True for the first line of a window (log it at its own level); false
  // for the others, which are counted (log them at DEBUG).
  bool first_in_window(Clock::time_point now = Clock::now()) {
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      repeats_ = 0;
      return true;
    }
    ++repeats_;
    return false;
  }
  // Lines demoted in the current window so far.
  uint64_t repeats() const { return repeats_; }
  base::log::Field repeats_field() const { return base::log::field("repeats", repeats_); }

 private:
  std::chrono::seconds window_;
  bool started_ = false;
  Clock::time_point window_start_{};
  uint64_t repeats_ = 0;
};

}  // namespace core
