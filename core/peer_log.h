// Log lines that a peer on the LAN can trigger at will: the first in each
// window at its own level, the rest at DEBUG with their count, so a peer
// cannot flood the log.
//
//   PeerLogLimit limit;
//   LOG_WARN_LIMITED(limit, now, kTarget, "...", fields);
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

// A WARN line under `limit`: the first of a window at WARN, the others at
// DEBUG with the field `repeats`.
#define LOG_WARN_LIMITED(limit, now, target, message, ...)                       \
  do {                                                                           \
    if ((limit).first_in_window(now)) {                                          \
      LOG_WARN(target, message, ##__VA_ARGS__);                                  \
    } else {                                                                     \
      LOG_DEBUG(target, message, ##__VA_ARGS__, (limit).repeats_field());        \
    }                                                                            \
  } while (0)
