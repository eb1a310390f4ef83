// The service's own directories (the socket's and the HLS output's under
// the runtime directory, the restore token's under the cache directory) may
// sit in a place that another local user can write to. Such a directory is
// used only when it is ours: owned by this user and writable by nobody
// else. One that is missing is made with mode 0700, with its missing
// parents; one that is ours but readable by others is narrowed to 0700.
// Parents that already exist are the user's own business and are not
// checked.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `dir` (an absolute path) as a private directory of this user,
// making it and its missing parents (0700) first. The last component is
// never followed when it is a link. Fails with
// "{dir} is not a private directory of this user (...)" when it is owned by
// someone else, writable by group or others, or not a directory, and with
// "failed to create directory {dir}" / "failed to open directory {dir}" with
// the system's reason otherwise.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

// The same for the entry `name` (one path component) of the already opened
// private directory `parent`; `shown` is the path used in error texts.
Result<UniqueFd> open_private_subdir(const UniqueFd& parent, std::string_view name,
                                     const std::filesystem::path& shown);

// Checks and narrows an opened directory as above.
Result<void> check_private_dir(const UniqueFd& dir, const std::filesystem::path& shown);

}  // namespace base
