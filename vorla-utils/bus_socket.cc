#include "vorla-utils/bus_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorla::detail {

void close_fd(int fd) {
  if (fd < 0) return;
  int saved = errno;
  ::close(fd);
  errno = saved;
}

int connect_bus(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  if (text.find('\0') != std::string::npos || text.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (text.empty() ? 0 : text.size() + 1));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  // A Unix stream connect either completes at once or fails with EAGAIN when
  // the listener's queue is full; both that and anything else mean no bus.
  if (rc != 0) {
    close_fd(fd);
    return -1;
  }

  ucred cred{};
  socklen_t cred_len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred_len != sizeof(cred) ||
      cred.uid != ::geteuid()) {
    close_fd(fd);
    return -1;
  }

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vorla::detail
