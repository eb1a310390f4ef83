// Collects the lines the logger writes, for tests that check what was logged.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base::testing {

class LogCapture {
 public:
  // Installs a logger that writes into this capture (one at a time per process).
  explicit LogCapture(std::string_view filter = "trace") {
    {
      std::lock_guard lk(mu());
      lines().clear();
    }
    base::log::init_with(filter, false, &sink);
  }
  ~LogCapture() { base::log::init_with("off", false, nullptr); }

  static std::vector<std::string> taken() {
    std::lock_guard lk(mu());
    return lines();
  }
  // True when some line contains every one of `parts`.
  static bool contains(std::initializer_list<std::string_view> parts) {
    for (const auto& line : taken()) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // `contains`, waiting up to `limit` for a line that another thread may
  // still be writing.
  static bool eventually_contains(std::initializer_list<std::string_view> parts,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!contains(parts)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard lk(mu());
    lines().emplace_back(line);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace base::testing
