// What the Cast road's daemon tests share: short limits for a control
// session with the fake receiver, and a wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/cast_sender.h"

namespace vorlacastd::cast_testing {

using namespace std::chrono_literals;

inline core::CastSessionLimits fast_limits() {
  core::CastSessionLimits l;
  l.connect = 2s;
  l.open = 5s;
  l.stop = 2s;
  l.io = 2s;
  return l;
}

// True once `pred` holds, false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace vorlacastd::cast_testing
