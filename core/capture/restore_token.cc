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

#include <fmt/format.h>

#include "base/log.h"
#include "base/private_dir.h"
#include "base/utf8.h"
#include "core/capture/portal.h"

namespace core {
namespace restore_token {
namespace {

constexpr const char* kTarget = "vorlacast_core::capture::portal";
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

// The token's directory, opened as a private directory of this user (made
// 0700 when missing, narrowed to 0700 when ours). One that is not ours is
// not used at all: the token in it may have been planted, and a token saved
// there could be read or replaced by someone else. `what` says what is
// given up ("read", "saved").
std::optional<base::UniqueFd> open_token_dir(const std::filesystem::path& dir, const char* what) {
  auto opened = base::open_private_dir(dir);
  if (!opened) {
    LOG_WARN(kTarget, fmt::format("the portal restore token is not {}: its directory cannot be used", what),
             base::log::field("path", dir.string()), base::log::field("error", opened.error().outermost()));
    return std::nullopt;
  }
  return std::move(*opened);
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
  auto dir = open_token_dir(path.parent_path(), "read");
  if (!dir) return std::nullopt;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the start.
  base::UniqueFd file(::openat(dir->get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid()) {
    LOG_WARN(kTarget, "the portal restore token is not read: the file belongs to another user",
             base::log::field("path", path.string()), base::log::field("owner_uid", st.st_uid));
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxTokenBytes) return std::nullopt;
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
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
  // A token that read() would refuse is not worth keeping.
  if (token.size() > kMaxTokenBytes) {
    LOG_WARN(kTarget, "the portal restore token is not saved: it is longer than 64 KiB",
             base::log::field("path", path.string()), base::log::field("bytes", token.size()));
    return false;
  }
  auto dir = open_token_dir(path.parent_path(), "saved");
  if (!dir) return false;

  static std::atomic<uint64_t> counter{0};
  const std::string final_name = path.filename().string();
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp_name = "." + final_name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::openat(dir->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  base::UniqueFd file(fd);
  bool ok = ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), token) && ::fsync(file.get()) == 0;
  ok = ok && ::renameat(dir->get(), temp_name.c_str(), dir->get(), final_name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir->get(), temp_name.c_str(), 0);
    return false;
  }
  ::fsync(dir->get());  // the rename itself; a failure here loses nothing already written
  return true;
}

}  // namespace restore_token

std::filesystem::path portal_token_path() {
  return restore_token::path_from(restore_token::env("XDG_CACHE_HOME"), restore_token::env("HOME"),
                                  &restore_token::passwd_home);
}

}  // namespace core
