#include "castwire/stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "base/log.h"

namespace castwire {
namespace {

constexpr const char* kTarget = "castwire";

// The signature schemes offered in the handshake, in order of preference.
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

std::string errno_text(int err) { return base::Error::from_errno(err).outermost(); }

// Waits for `events` on `fd` until the deadline. Returns 1 when ready, 0 on
// time-out, -1 with errno on failure.
int wait_fd(int fd, short events, Deadline deadline) {
  while (true) {
    int timeout = -1;
    if (deadline) {
      auto now = Clock::now();
      if (*deadline <= now) {
        timeout = 0;
      } else {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        timeout = left > 86400000 ? 86400000 : static_cast<int>(left);
      }
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      if (!deadline || Clock::now() < *deadline) continue;
      return 0;
    }
    return 1;
  }
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~PlainStream() override { ::close(fd_); }

  IoOutcome read_some(uint8_t* buf, size_t n, Deadline deadline) override {
    while (true) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return {IoOutcome::Kind::Data, static_cast<size_t>(r), {}};
      if (r == 0) return {IoOutcome::Kind::End, 0, {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoOutcome::Kind::Failed, 0, errno_text(errno)};
      int w = wait_fd(fd_, POLLIN, deadline);
      if (w == 0) return {IoOutcome::Kind::TimedOut, 0, {}};
      if (w < 0) return {IoOutcome::Kind::Failed, 0, errno_text(errno)};
    }
  }

  IoOutcome write_some(const uint8_t* buf, size_t n, Deadline deadline) override {
    while (true) {
      ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (r > 0) return {IoOutcome::Kind::Data, static_cast<size_t>(r), {}};
      if (r == 0) return {IoOutcome::Kind::Failed, 0, "failed to write whole buffer"};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoOutcome::Kind::Failed, 0, errno_text(errno)};
      int w = wait_fd(fd_, POLLOUT, deadline);
      if (w == 0) return {IoOutcome::Kind::TimedOut, 0, {}};
      if (w < 0) return {IoOutcome::Kind::Failed, 0, errno_text(errno)};
    }
  }

  bool has_buffered_input() const override { return false; }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class TlsStream final : public ByteStream {
 public:
  TlsStream(SSL_CTX* ctx, SSL* ssl, int fd) : ctx_(ctx), ssl_(ssl), fd_(fd) {}
  ~TlsStream() override {
    // No closing alert: the receiver sees the connection close.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  IoOutcome read_some(uint8_t* buf, size_t n, Deadline deadline) override {
    if (auto h = handshake(deadline); h.kind != IoOutcome::Kind::Data) return h;
    int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    while (true) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, len);
      if (r > 0) return {IoOutcome::Kind::Data, static_cast<size_t>(r), {}};
      auto next = after_failure(r, deadline);
      if (next) return *next;
    }
  }

  IoOutcome write_some(const uint8_t* buf, size_t n, Deadline deadline) override {
    if (auto h = handshake(deadline); h.kind != IoOutcome::Kind::Data) return h;
    int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    while (true) {
      ERR_clear_error();
      int r = SSL_write(ssl_, buf, len);
      if (r > 0) return {IoOutcome::Kind::Data, static_cast<size_t>(r), {}};
      auto next = after_failure(r, deadline);
      if (next) {
        if (next->kind == IoOutcome::Kind::End) return {IoOutcome::Kind::Failed, 0, "failed to write whole buffer"};
        return *next;
      }
    }
  }

  bool has_buffered_input() const override { return handshake_done_ && SSL_pending(ssl_) > 0; }
  int fd() const override { return fd_; }

 private:
  // After a call that did not move data: an outcome to return, or nothing
  // when the call should be repeated.
  std::optional<IoOutcome> after_failure(int r, Deadline deadline) {
    int saved_errno = errno;
    int err = SSL_get_error(ssl_, r);
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        int w = wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == 0) return IoOutcome{IoOutcome::Kind::TimedOut, 0, {}};
        if (w < 0) return IoOutcome{IoOutcome::Kind::Failed, 0, errno_text(errno)};
        return std::nullopt;
      }
      case SSL_ERROR_ZERO_RETURN:
        return IoOutcome{IoOutcome::Kind::End, 0, {}};
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (saved_errno == EINTR) return std::nullopt;
          if (saved_errno == 0) return IoOutcome{IoOutcome::Kind::End, 0, {}};
          return IoOutcome{IoOutcome::Kind::Failed, 0, errno_text(saved_errno)};
        }
        return IoOutcome{IoOutcome::Kind::Failed, 0, openssl_error_text()};
      default:
        return IoOutcome{IoOutcome::Kind::Failed, 0, openssl_error_text()};
    }
  }

  IoOutcome handshake(Deadline deadline) {
    if (handshake_done_) return {IoOutcome::Kind::Data, 0, {}};
    while (true) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      auto next = after_failure(r, deadline);
      if (next) {
        if (next->kind == IoOutcome::Kind::End) {
          return {IoOutcome::Kind::Failed, 0, "the receiver closed the connection during the TLS handshake"};
        }
        if (next->kind == IoOutcome::Kind::TimedOut) {
          return {IoOutcome::Kind::Failed, 0, "timed out in the TLS handshake"};
        }
        return *next;
      }
    }
    handshake_done_ = true;
    log_certificate();
    return {IoOutcome::Kind::Data, 0, {}};
  }

  void log_certificate() {
    if (!base::log::enabled(base::log::Level::Debug, kTarget)) return;
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string fingerprint;
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
      for (unsigned int i = 0; i < len; ++i) fingerprint += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
    }
    X509_free(cert);
    LOG_DEBUG(kTarget, "Receiver certificate accepted without verification", base::log::field("sha256", fingerprint),
              base::log::field("protocol", SSL_get_version(ssl_)));
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool handshake_done_ = false;
};

bool is_ip_address(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool is_valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Connects a non-blocking socket to one address within the time limit.
tl::expected<int, std::string> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    std::string e = errno_text(errno);
    ::close(fd);
    return tl::unexpected(e);
  }
  int w = wait_fd(fd, POLLOUT, Clock::now() + timeout);
  if (w <= 0) {
    std::string e = w == 0 ? "timed out connecting to the receiver" : errno_text(errno);
    ::close(fd);
    return tl::unexpected(e);
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) so_error = errno;
  if (so_error != 0) {
    ::close(fd);
    return tl::unexpected(errno_text(so_error));
  }
  return fd;
}

}  // namespace

bool is_valid_server_name(std::string_view host) { return is_ip_address(host) || is_valid_dns_name(host); }

std::unique_ptr<ByteStream> make_plain_stream(int fd) { return std::make_unique<PlainStream>(fd); }

Result<std::unique_ptr<ByteStream>> connect_tls(std::string_view host, uint16_t port,
                                                const TlsConnectOptions& options) {
  LOG_DEBUG(kTarget, fmt::format("Establishing non-verified connection with cast device at {}:{}\u2026", host, port));

  const bool address = is_ip_address(host);
  if (!address && !is_valid_dns_name(host)) return fail(ChannelError::invalid_dns_name());

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(ChannelError::tls(openssl_error_text()));
  // TLS 1.2 at least, 1.3 preferred; no client certificate.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes) != 1) {
    std::string e = openssl_error_text();
    SSL_CTX_free(ctx);
    return fail(ChannelError::tls(e));
  }
  // Receivers present self-signed certificates: the chain is not verified.
  // OpenSSL still checks the handshake signature against the certificate's key.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A receiver that drops the connection without a closing alert ends the stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    std::string e = openssl_error_text();
    SSL_CTX_free(ctx);
    return fail(ChannelError::tls(e));
  }
  auto release = [&] {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
  std::string host_text(host);
  if (!address && SSL_set_tlsext_host_name(ssl, host_text.c_str()) != 1) {
    std::string e = openssl_error_text();
    release();
    return fail(ChannelError::tls(e));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (address ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  std::string port_text = std::to_string(port);
  int g = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
  if (g != 0) {
    std::string e = g == EAI_SYSTEM ? errno_text(errno) : gai_strerror(g);
    release();
    return fail(ChannelError::io(e));
  }
  std::string last_error = "could not resolve to any addresses";
  int fd = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto c = connect_one(ai, options.connect_timeout);
    if (c) {
      fd = *c;
      break;
    }
    last_error = c.error();
  }
  freeaddrinfo(list);
  if (fd < 0) {
    release();
    return fail(ChannelError::io(last_error));
  }
  if (SSL_set_fd(ssl, fd) != 1) {
    std::string e = openssl_error_text();
    release();
    ::close(fd);
    return fail(ChannelError::tls(e));
  }
  LOG_DEBUG(kTarget, fmt::format("Connection with {}:{} successfully established.", host, port));
  return std::unique_ptr<ByteStream>(std::make_unique<TlsStream>(ctx, ssl, fd));
}

}  // namespace castwire
