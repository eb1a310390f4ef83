// Collects the lines the logger writes, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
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
