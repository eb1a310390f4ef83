#include "core/capture/restore_token.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/capture/portal.h"

namespace core {
namespace restore_token {
namespace {

constexpr const char* kDirName = "vorlacast";
constexpr const char* kFileName = "portal-restore-token";
// A restore token is a short identifier; anything far larger is not one.
constexpr size_t kMaxTokenBytes = 64 * 1024;

// A directory or home value we may use: set, absolute and valid UTF-8.
bool usable(std::optional<std::string_view> value) {
  return value && !value->empty() && value->front() == '/' && base::utf8::is_valid(*value);
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the directory that holds the file without following a link at its
// last component.
int open_dir(const std::filesystem::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes `dir` and every missing ancestor with mode 0700.
bool make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path path_from(std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home,
                                std::optional<std::string> (*lookup_home)()) {
  std::filesystem::path cache;
  if (usable(xdg_cache_home)) {
    cache = std::filesystem::path(std::string(*xdg_cache_home));
  } else if (usable(home)) {
    cache = std::filesystem::path(std::string(*home)) / ".cache";
  } else if (auto pw = lookup_home ? lookup_home() : std::nullopt; pw && usable(*pw)) {
    cache = std::filesystem::path(*pw) / ".cache";
  } else {
    return {};
  }
  return cache / kDirName / kFileName;
}

std::optional<std::string> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::vector<char> buf(size);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> read(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  Fd dir(open_dir(path.parent_path()));
  if (dir.fd < 0) return std::nullopt;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the start.
  Fd file(::openat(dir.fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxTokenBytes) {
    return std::nullopt;
  }
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxTokenBytes) return std::nullopt;
  }
  if (!base::utf8::is_valid(content)) return std::nullopt;
  return content;
}

bool save(const std::filesystem::path& path, std::string_view token) {
  if (path.empty()) return false;
  const auto dir_path = path.parent_path();
  if (!make_dirs(dir_path)) return false;
  Fd dir(open_dir(dir_path));
  if (dir.fd < 0) return false;

  static std::atomic<uint64_t> counter{0};
  const std::string final_name = path.filename().string();
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp_name = "." + final_name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::openat(dir.fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  Fd file(fd);
  bool ok = ::fchmod(file.fd, 0600) == 0 && write_all(file.fd, token) && ::fsync(file.fd) == 0;
  ok = ok && ::renameat(dir.fd, temp_name.c_str(), dir.fd, final_name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.fd, temp_name.c_str(), 0);
    return false;
  }
  ::fsync(dir.fd);  // the rename itself; a failure here loses nothing already written
  return true;
}

}  // namespace restore_token

std::filesystem::path portal_token_path() {
  return restore_token::path_from(restore_token::env("XDG_CACHE_HOME"), restore_token::env("HOME"),
                                  &restore_token::passwd_home);
}

}  // namespace core
