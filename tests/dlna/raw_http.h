// A raw HTTP/1.1 client for the HLS server tests: it sends exactly the bytes
// a test writes and parses the answer without any normalisation.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace raw_http {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

// A connected socket from `source` (any local address when empty); -1 when
// the connection failed (errno tells why). On loopback every 127.0.0.0/8
// address is this machine, so a test can play several hosts.
inline int connect_from(const std::string& source, const std::string& ip, uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline int connect_to(const std::string& ip, uint16_t port, int rcvbuf = 0) { return connect_from("", ip, port, rcvbuf); }

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or resets) or `limit` passes; returns what
// arrived and whether the peer closed.
inline std::pair<std::string, bool> read_until_close(int fd, std::chrono::milliseconds limit) {
  std::string data;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {data, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {data, true};
    data.append(buf, static_cast<size_t>(n));
  }
}

inline std::optional<Answer> parse(const std::string& raw, bool head = false) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  Answer a;
  a.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const auto line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  a.body = head ? std::string() : raw.substr(end + 4);
  if (auto length = a.header("Content-Length"); length && !head) a.body.resize(std::min(a.body.size(), std::stoul(*length)));
  return a;
}

// One request on a fresh connection that the server is asked to close after
// answering; `request` is sent as it stands.
inline std::optional<Answer> exchange(const std::string& ip, uint16_t port, const std::string& request,
                                      bool head = false, const std::string& source = "") {
  const int fd = connect_from(source, ip, port);
  if (fd < 0) return std::nullopt;
  send_all(fd, request);
  auto [raw, closed] = read_until_close(fd, std::chrono::seconds(10));
  ::close(fd);
  return parse(raw, head);
}

inline std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n";
}

}  // namespace raw_http
