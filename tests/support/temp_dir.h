// A directory of a test's own under the temporary directory (or under
// `base`), removed with everything in it when the object goes. path() is
// empty when it could not be made.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vorlacast_test {

// Where a runtime directory would be: memory-backed /dev/shm when there is
// one, like /run/user/<uid> on a desktop, else the temporary directory.
// Files written there never wait for a busy disk.
inline std::filesystem::path runtime_like_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorlacast-test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlacast_test
