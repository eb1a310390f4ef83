// Per-user single-instance lock: an exclusive flock(2) on "<name>.pid" in
// $XDG_RUNTIME_DIR (or "/tmp"), held for as long as the PidLock lives. The
// file holds the holder's pid in decimal without a newline, so a second
// instance can say who runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <tl/expected.hpp>

#include "base/error.h"

namespace vorla {

struct PidLockError {
  // The lock is held by another process. `pid` is the number found in its
  // pid file, absent when the file does not hold one.
  struct AlreadyRunning {
    std::optional<uint32_t> pid;
    bool operator==(const AlreadyRunning&) const = default;
  };
  // Opening, locking, emptying, positioning, writing or syncing failed.
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };

  std::variant<AlreadyRunning, Io> value;

  bool is_already_running() const { return std::holds_alternative<AlreadyRunning>(value); }
  bool is_io() const { return std::holds_alternative<Io>(value); }
  // A human-readable description, for start-up errors.
  std::string message() const;
  base::Error to_error() const { return base::Error(message()); }
};

// "<runtime dir>/<name>.pid"; the runtime directory is $XDG_RUNTIME_DIR taken
// as raw bytes (an empty value gives a path relative to the current
// directory), or "/tmp" when unset.
std::filesystem::path pid_file_path(std::string_view name);

// Parses the content of a pid file: Unicode white space around an unsigned
// 32-bit decimal number with an optional leading "+". Absent otherwise
// (also for text that is not valid UTF-8).
std::optional<uint32_t> parse_pid_text(std::string_view text);

class PidLock {
 public:
  // Opens or creates the pid file (mode 0644 less the umask, never through a
  // symbolic link at the last component), locks it without waiting and
  // writes our pid into it. Only "somebody else holds the lock" is
  // AlreadyRunning; every other failure is Io. The directory is not created.
  static tl::expected<PidLock, PidLockError> acquire(std::string_view name);

  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  // Runs release().
  ~PidLock();

  // Removes the pid file (errors ignored), then closes it, which drops the
  // lock. Idempotent; the destructor calls it.
  void release();

  const std::filesystem::path& path() const { return path_; }

 private:
  PidLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vorla
