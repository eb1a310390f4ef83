#include "vorla-utils/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorla {
namespace {

// A foreign pid file is read only this far: a pid is at most ten digits.
constexpr size_t kMaxForeignPidBytes = 64;
// Attempts when the file we locked is no longer the one at the path.
constexpr int kLockAttempts = 5;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

tl::unexpected<PidLockError> io_error(std::error_code error) {
  return tl::unexpected<PidLockError>(PidLockError{PidLockError::Io{error}});
}

std::string read_foreign_pid_text(int fd) {
  std::string text;
  char buf[kMaxForeignPidBytes];
  while (text.size() < kMaxForeignPidBytes) {
    ssize_t n = ::read(fd, buf, kMaxForeignPidBytes - text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // keep what was read
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// True when `fd` is still the file that `path` names (not removed, and
// maybe replaced, by a holder that released it between our open and our
// lock).
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0) return false;
  if (::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

std::string PidLockError::message() const {
  if (const auto* running = std::get_if<AlreadyRunning>(&value)) {
    return running->pid ? fmt::format("already running with pid {}", *running->pid) : std::string("already running");
  }
  const auto& io = std::get<Io>(value);
  return fmt::format("{} (os error {})", io.error.message(), io.error.value());
}

std::filesystem::path pid_file_path(std::string_view name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset: it must not put the pid file in the
  // current directory.
  std::filesystem::path runtime =
      (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
  return runtime / fmt::format("{}.pid", name);
}

std::optional<uint32_t> parse_pid_text(std::string_view text) {
  if (!base::utf8::is_valid(text)) return std::nullopt;
  text = base::utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

tl::expected<PidLock, PidLockError> PidLock::acquire(std::string_view name) {
  const std::filesystem::path path = pid_file_path(name);

  for (int attempt = 0;; ++attempt) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_error(last_error());

    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        std::optional<uint32_t> pid = parse_pid_text(read_foreign_pid_text(fd));
        ::close(fd);
        return tl::unexpected<PidLockError>(PidLockError{PidLockError::AlreadyRunning{pid}});
      }
      std::error_code error = last_error();
      ::close(fd);
      return io_error(error);
    }

    if (!still_at_path(fd, path)) {
      // The previous holder removed this file between our open and our lock
      // (and someone may have created a new one): our lock guards nothing.
      ::close(fd);
      if (attempt + 1 < kLockAttempts) continue;
      return io_error(std::error_code(EAGAIN, std::system_category()));
    }

    auto fail = [&](std::error_code error) {
      ::close(fd);
      return io_error(error);
    };
    do {
      rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(last_error());
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(last_error());
    const std::string pid = std::to_string(::getpid());
    std::string_view rest = pid;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      if (n == 0) return fail(std::error_code(EIO, std::system_category()));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(last_error());

    return PidLock(path, fd);
  }
}

PidLock::PidLock(PidLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidLock::~PidLock() { release(); }

void PidLock::release() {
  if (fd_ < 0) return;
  (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vorla
