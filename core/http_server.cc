#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "vorlacast_core::http_server";
constexpr size_t kTokenBytes = 16;
// Peer text in a log field is cut to this many bytes.
constexpr size_t kMaxLoggedPath = 256;
// Requests with a bad token come from anyone on the LAN: the first in each
// window is logged at info, the rest at debug.
constexpr auto kBadTokenLogWindow = std::chrono::seconds(10);

std::string errno_text(int err) { return base::Error::from_errno(err).outermost(); }

base::Result<std::string> random_token() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::from_errno(errno).context("failed to open /dev/urandom"));
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return base::fail(base::Error::from_errno(err).context("failed to read /dev/urandom"));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// "a.b.c.d:port".
std::optional<asio::ip::tcp::endpoint> parse_bind_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long port = std::strtoul(std::string(port_text).c_str(), nullptr, 10);
  if (port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal number with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string remote_text(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  const sockaddr* sa = info->client_addr;
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    ::inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6.sin6_port));
  }
  return "?";
}

// Reads a whole file that must still be a regular file.
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return data;
  }
}

// Keeps URLs raw: the request path is never percent-decoded.
size_t keep_raw(void*, MHD_Connection*, char* s) { return std::strlen(s); }

void free_body(void* cls) { delete static_cast<std::string*>(cls); }

bool announces_body(MHD_Connection* connection) {
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding")) return true;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  return length && std::string_view(length) != "0";
}

}  // namespace

RangeRequest parse_range(std::string_view value, uint64_t length) {
  const RangeRequest whole{};
  if (!value.starts_with("bytes=")) return whole;
  std::string_view range_set = value.substr(6);
  if (range_set.find(',') != std::string_view::npos || length == 0) return whole;
  const size_t dash = range_set.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = trim_ascii(range_set.substr(0, dash));
  const std::string_view b = trim_ascii(range_set.substr(dash + 1));
  std::optional<uint64_t> first, second;
  if (!a.empty() && !(first = parse_u64(a))) return whole;
  if (!b.empty() && !(second = parse_u64(b))) return whole;
  ByteRange r;
  if (first && second) {
    r = {*first, std::min(*second, length - 1)};
  } else if (first) {
    r = {*first, length - 1};
  } else if (second) {
    r = {*second >= length ? 0 : length - *second, length - 1};
  } else {
    return whole;
  }
  if (r.first >= length || r.first > r.last) return RangeRequest{RangeRequest::Unsatisfiable, {}};
  return RangeRequest{RangeRequest::Partial, r};
}

std::string redact_token(std::string_view text, std::string_view token) {
  std::string out;
  if (token.empty()) return std::string(text);
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "<token>";
    pos = hit + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

struct HlsServer::Impl {
  fs::path root;
  std::string token;
  asio::ip::tcp::endpoint local_addr;
  MHD_Daemon* daemon = nullptr;
  // When the next line about a bad token may be written at info level
  // (steady clock ticks).
  std::atomic<int64_t> next_bad_token_info{0};

  static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char*, const char*,
                           const char*, size_t*, void** request_state) {
    // A request without a body is answered on the second call, which keeps
    // the connection open for the next one. A request that announces a
    // body is answered on the first call, before any of it is read; the
    // connection then closes after the answer.
    static int seen;
    if (*request_state == nullptr && !announces_body(connection)) {
      *request_state = &seen;
      return MHD_YES;
    }
    try {
      return static_cast<Impl*>(cls)->respond(connection, url ? url : "");
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "HLS HTTP request failed", base::log::field("error", base::Error(e.what())));
      return MHD_NO;
    }
  }

  // True for the first bad-token line of a window (one thread wins it).
  bool bad_token_line_due() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t window = std::chrono::steady_clock::duration(kBadTokenLogWindow).count();
    int64_t due = next_bad_token_info.load();
    return now.count() >= due && next_bad_token_info.compare_exchange_strong(due, now.count() + window);
  }

  void log_outcome(std::string_view message, const std::string& remote, std::string_view path, unsigned status,
                   bool bad_token = false) {
    const std::string shown = base::cut_text(base::utf8::lossy(redact_token(path, token)), kMaxLoggedPath);
    const auto level = bad_token && !bad_token_line_due() ? base::log::Level::Debug : base::log::Level::Info;
    VLOG_AT(level, kTarget, message, base::log::field("remote", remote), base::log::field("path", shown),
            base::log::field("status", status));
  }

  // Queues a response (and drops this reference to it); `context` says
  // what failed when the connection takes no response.
  static MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response, const char* context) {
    if (!response) return MHD_NO;
    const MHD_Result r = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    if (r != MHD_YES) {
      LOG_WARN(kTarget, "HLS HTTP request failed",
               base::log::field("error", base::Error("the connection refused the response").context(context)));
    }
    return r;
  }

  MHD_Result send_error(MHD_Connection* connection) {
    return queue(connection, MHD_HTTP_NOT_FOUND,
                 MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT),
                 "failed to write HTTP error response");
  }

  MHD_Result respond(MHD_Connection* connection, std::string_view path) {
    const std::string remote = remote_text(connection);
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The token is compared over its whole length, in constant time.
    const bool token_ok = rest.size() > token.size() && rest[token.size()] == '/' &&
                          CRYPTO_memcmp(rest.data(), token.data(), token.size()) == 0;
    if (!token_ok) {
      log_outcome("HLS request (bad or missing path token)", remote, path, 404, true);
      return send_error(connection);
    }
    const std::string_view file_part = rest.substr(token.size() + 1);
    std::error_code ec;
    const fs::path resolved = fs::canonical(root / fs::path(std::string(file_part)), ec);
    if (ec) {
      log_outcome("HLS request (not found)", remote, path, 404);
      return send_error(connection);
    }
    if (!within(resolved, root) || !fs::is_regular_file(resolved, ec)) {
      log_outcome("HLS request (outside root or not a file)", remote, path, 404);
      return send_error(connection);
    }
    auto body = read_whole(resolved);
    if (!body) {
      log_outcome("HLS request (file removed before read, likely segment rotation)", remote, path, 404);
      return send_error(connection);
    }

    const std::string extension = resolved.extension().string();
    const bool playlist = extension == ".m3u8";
    const char* content_type = extension == ".ts" ? "video/mp2t"
                               : playlist         ? "application/vnd.apple.mpegurl"
                                                  : "application/octet-stream";
    const uint64_t length = body->size();
    const char* range_value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range");
    const RangeRequest range = range_value ? parse_range(range_value, length) : RangeRequest{};

    unsigned status = MHD_HTTP_OK;
    std::string content_range;
    std::string* payload = nullptr;
    if (range.kind == RangeRequest::Unsatisfiable) {
      status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
      content_range = fmt::format("bytes */{}", length);
      payload = new std::string();
      log_outcome("HLS request (unsatisfiable range)", remote, path, status);
    } else if (range.kind == RangeRequest::Partial) {
      status = MHD_HTTP_PARTIAL_CONTENT;
      content_range = fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, length);
      payload = new std::string(body->substr(range.range.first, range.range.last - range.range.first + 1));
      log_outcome("HLS request", remote, path, status);
    } else {
      payload = new std::string(std::move(*body));
      log_outcome("HLS request", remote, path, status);
    }
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(payload->size(), payload->data(), free_body, payload);
    if (!response) {
      delete payload;
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", content_type);
    MHD_add_response_header(response, "Cache-Control",
                            playlist ? "no-cache, no-store, must-revalidate" : "public, max-age=3600, immutable");
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    MHD_add_response_header(response, "Access-Control-Allow-Headers", "Range, Accept-Encoding");
    MHD_add_response_header(response, "Access-Control-Expose-Headers", "Content-Length, Content-Range");
    MHD_add_response_header(response, "Accept-Ranges", "bytes");
    if (!content_range.empty()) MHD_add_response_header(response, "Content-Range", content_range.c_str());
    return queue(connection, status, response, "failed to write HTTP response");
  }
};

base::Result<HlsServer> HlsServer::start(const fs::path& root, std::string_view bind_address,
                                         const HlsServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  impl->root = fs::canonical(root, ec);
  if (ec)
    return base::fail(base::Error::from_errno(ec.value()).context(fmt::format("failed to canonicalize HLS root {}", root.string())));
  const std::string bind_context = fmt::format("failed to bind HTTP server on {}", bind_address);
  const auto endpoint = parse_bind_address(bind_address);
  if (!endpoint) return base::fail(base::Error("invalid socket address syntax").context(bind_context));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::Error(errno_text(errno)).context(bind_context));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(endpoint->port());
  sin.sin_addr.s_addr = htonl(endpoint->address().to_v4().to_uint());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error(errno_text(err)).context(bind_context));
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  impl->local_addr = asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port));

  auto token = random_token();
  if (!token) {
    ::close(fd);
    return base::fail(std::move(token.error()).context("failed to make the HLS path token"));
  }
  impl->token = std::move(*token);

  impl->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::handle, impl.get(), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1u, options.threads)), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max<int64_t>(1, options.idle_timeout.count())), MHD_OPTION_UNESCAPE_CALLBACK, &keep_raw,
      nullptr, MHD_OPTION_END);
  if (!impl->daemon) {
    // libmicrohttpd closes the socket on some of its failure paths and not
    // on others (bad options); this start made no other descriptor since.
    if (::fcntl(fd, F_GETFD) != -1) ::close(fd);
    return base::fail(base::Error("the HTTP server could not start its worker threads").context(bind_context));
  }
  HlsServer server;
  server.impl_ = std::move(impl);
  return server;
}

HlsServer::HlsServer() = default;
HlsServer::HlsServer(HlsServer&&) noexcept = default;
HlsServer& HlsServer::operator=(HlsServer&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HlsServer::~HlsServer() { stop(); }

const std::string& HlsServer::token() const {
  static const std::string none;
  return impl_ ? impl_->token : none;
}

const asio::ip::tcp::endpoint& HlsServer::local_addr() const {
  static const asio::ip::tcp::endpoint none;
  return impl_ ? impl_->local_addr : none;
}

void HlsServer::stop() {
  if (!impl_) return;
  if (impl_->daemon) MHD_stop_daemon(impl_->daemon);
  impl_.reset();
}

std::string hls_url(const HlsServer& server, const asio::ip::address_v4& address, std::string_view file) {
  return fmt::format("http://{}:{}/{}/{}", address.to_string(), server.local_addr().port(), server.token(), file);
}

}  // namespace core
