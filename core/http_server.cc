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
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/hls_admission.h"
#include "core/peer_log.h"
#include "core/tcp_bytes_received.h"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "vorlacast_core::http_server";
constexpr size_t kTokenBytes = 16;
// Peer text in a log field is cut to this many bytes.
constexpr size_t kMaxLoggedPath = 256;
// Every line about a connection or a request is one a peer can trigger at
// will (a renderer asks several times a second): the first of each kind in
// this window is logged at info, the rest at debug with their count.
constexpr auto kPeerLogWindow = std::chrono::seconds(10);
// How often connections are checked against the head time-out: a head that
// is late is cut at most this much after its time.
constexpr auto kHeadCheckPeriod = std::chrono::milliseconds(250);
// The methods served; every other one gets 405 with this as its Allow.
constexpr const char* kAllowedMethods = "GET, HEAD, OPTIONS";
// The request line parts are at most this far apart in libmicrohttpd's
// read buffer (32 KiB per connection by default); pointers further apart
// are not of one line.
constexpr ptrdiff_t kMaxRequestLine = 64 * 1024;

// Log lines that peers trigger, one limit per message.
class PeerLines {
 public:
  // Whether this line is the first of its window, and how many were
  // demoted before it in the window.
  std::pair<bool, uint64_t> note(std::string_view message) {
    std::lock_guard lock(mutex_);
    auto it = limits_.find(message);
    if (it == limits_.end()) it = limits_.emplace(std::string(message), PeerLogLimit(kPeerLogWindow)).first;
    const bool first = it->second.first_in_window();
    return {first, it->second.repeats()};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PeerLogLimit, std::less<>> limits_;
};

// "a.b.c.d:port" or "[v6]:port" (`with_port`), else the address alone.
std::string address_text(const sockaddr* sa, socklen_t len, bool with_port = true) {
  if (!sa) return "?";
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    ::inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    return with_port ? fmt::format("{}:{}", host, ntohs(sin.sin_port)) : std::string(host);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, host, sizeof host);
    return with_port ? fmt::format("[{}]:{}", host, ntohs(sin6.sin6_port)) : std::string(host);
  }
  return "?";
}

// Whether two descriptors refer to the same open socket (a socket's inode
// is unique among live sockets).
bool same_socket(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string errno_text(int err) { return base::Error::from_errno(err).outermost(); }

base::Result<std::string> random_token() {
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::from_errno(errno).context("failed to open /dev/urandom"));
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::Error::from_errno(n < 0 ? errno : EIO).context("failed to read /dev/urandom"));
    got += static_cast<size_t>(n);
  }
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
  return address_text(info->client_addr, sizeof(sockaddr_in6));
}

// The IPv4 address of a peer (the server listens on IPv4 only).
std::optional<asio::ip::address_v4> ipv4_of(const sockaddr* sa, socklen_t len) {
  if (!sa || sa->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
  sockaddr_in sin;
  std::memcpy(&sin, sa, sizeof sin);
  return asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
}

// The CORS headers of every answer that serves a file, and of a preflight:
// a browser player may read the stream from another origin, with ranges.
void add_cors_headers(MHD_Response* response) {
  MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
  MHD_add_response_header(response, "Access-Control-Allow-Headers", "Range, Accept-Encoding");
  MHD_add_response_header(response, "Access-Control-Expose-Headers", "Content-Length, Content-Range");
}

// A regular file opened for an answer, with its length.
struct OpenFile {
  base::UniqueFd fd;
  uint64_t length = 0;
};
std::optional<OpenFile> open_regular(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// libmicrohttpd parses the request line in place: the method, the target
// and the version stay where they stood in the line, each ended by a NUL
// written over the space (or line end) after it; only extra spaces between
// the method and the target are skipped. A NUL that the peer sent therefore
// ends a part early: the method's C string ends before the spaces that lead
// to the target, or the target (as the URI callback saw it, before the
// query was split off) ends before the NUL in front of the version. The C
// strings alone would cut the path at that NUL and serve another file.
bool request_line_has_nul(const char* method, const char* target, size_t target_length, const char* version) {
  if (!method || !target) return false;
  if (target > method && target - method < kMaxRequestLine) {
    for (const char* p = method + std::strlen(method) + 1; p < target; ++p) {
      if (*p != ' ') return true;
    }
  }
  if (version && version > target && version - target < kMaxRequestLine) {
    if (static_cast<size_t>(version - 1 - target) != target_length) return true;
  }
  return false;
}

// Keeps URLs raw: the request path is never percent-decoded.
size_t keep_raw(void*, MHD_Connection*, char* s) { return std::strlen(s); }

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

// One connection as the server tracks it, from its start to its close
// (libmicrohttpd's connection notifications; the socket is still open when
// the close is notified).
struct HlsConnection {
  int fd = -1;
  std::string remote;
  // The place the admission reserved for it, given back at its close.
  std::optional<asio::ip::address_v4> place;
  // Since when (steady clock ticks) the connection waits for a request
  // head; 0 while a request is being answered.
  std::atomic<int64_t> head_wait_since{0};
  // The bytes the peer had sent when the last request head was complete
  // (0 at the start): the same count when the head time-out comes means
  // the peer sent nothing since, an idle keep-alive connection.
  std::atomic<uint64_t> received_at_head{0};
  // The request target as the URI callback saw it, before the query was
  // split off: where it starts and its C string length.
  const char* target = nullptr;
  size_t target_length = 0;
};

struct HlsServer::Impl {
  fs::path root;
  std::string token;
  asio::ip::tcp::endpoint local_addr;
  std::optional<HlsAdmission> admission;
  std::chrono::seconds head_timeout{5};
  MHD_Daemon* daemon = nullptr;
  PeerLines lines;

  // Open connections, for the head deadline. The watchdog shuts a late
  // connection's socket down under this lock, and a connection leaves the
  // set under it before libmicrohttpd closes its socket, so the descriptor
  // shut down is always still that connection's.
  std::mutex connections_mutex;
  std::set<HlsConnection*> connections;
  std::condition_variable wake_watchdog;
  bool stopping = false;
  base::JoinHandle watchdog;

  // A line that a peer triggered, with the fields `remote` and, for a
  // request, `path` and `status`: the first of its kind in a window at
  // `first_level`, the rest at debug with `repeats`. Its kind is `key`, or
  // the message itself when `key` is empty (a message that names an
  // address takes a fixed key, so the kinds never grow with the peers).
  void log_peer_line(std::string_view message, const std::string& remote,
                     std::optional<std::pair<std::string, unsigned>> request = std::nullopt,
                     base::log::Level first_level = base::log::Level::Info, std::string_view key = {}) {
    const auto [first, repeats] = lines.note(key.empty() ? message : key);
    const auto level = first ? first_level : base::log::Level::Debug;
    if (!base::log::enabled(level, kTarget)) return;
    using base::log::field;
    if (request && first) {
      base::log::write(level, kTarget, message,
                       {field("remote", remote), field("path", request->first), field("status", request->second)});
    } else if (request) {
      base::log::write(level, kTarget, message,
                       {field("remote", remote), field("path", request->first), field("status", request->second),
                        field("repeats", repeats)});
    } else if (first) {
      base::log::write(level, kTarget, message, {field("remote", remote)});
    } else {
      base::log::write(level, kTarget, message, {field("remote", remote), field("repeats", repeats)});
    }
  }

  // "HLS connection from {address} refused: {the rule}" at warn, throttled
  // per rule, with the field `remote` (address:port).
  void log_refusal(HlsRefusal refusal, const sockaddr* addr, socklen_t addrlen) {
    static constexpr const char* kRuleKeys[] = {"HLS connection refused (not the renderer)",
                                                "HLS connection refused (address limit)",
                                                "HLS connection refused (total limit)"};
    if (!base::log::enabled(base::log::Level::Warn, kTarget)) return;
    const std::string message = fmt::format("HLS connection from {} refused: {}", address_text(addr, addrlen, false),
                                            admission->reason(refusal));
    log_peer_line(message, address_text(addr, addrlen), std::nullopt, base::log::Level::Warn,
                  kRuleKeys[static_cast<size_t>(refusal)]);
  }

  // Gives back the place of a connection that this worker admitted and
  // libmicrohttpd then failed to set up (it says nothing of those): any
  // callback on the worker after the accept policy, other than the start
  // notice that directly follows it, finds such a place.
  void settle_unstarted() {
    if (!admission->settle()) return;
    const char* message = "HLS connection admitted but not set up by the HTTP library (out of memory?)";
    const auto [first, repeats] = lines.note(message);
    if (first) {
      LOG_WARN(kTarget, message);
    } else {
      LOG_DEBUG(kTarget, message, base::log::field("repeats", repeats));
    }
  }

  // The renderer's addresses and the connection limits (HlsAdmission);
  // every refusal is logged.
  static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t addrlen) {
    auto* self = static_cast<Impl*>(cls);
    self->settle_unstarted();
    // The socket is IPv4: another family is no renderer's.
    const auto from = ipv4_of(addr, addrlen);
    const auto refusal = from ? self->admission->admit(*from) : HlsRefusal::NotTheRenderer;
    if (!refusal) return MHD_YES;
    self->log_refusal(*refusal, addr, addrlen);
    return MHD_NO;
  }

  static void notify_connection(void* cls, MHD_Connection* connection, void** socket_context,
                                MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* c = new HlsConnection;
      // Started on the worker that admitted it, right after the policy.
      c->place = self->admission->claim();
      c->fd = info ? info->connect_fd : -1;
      c->remote = remote_text(connection);
      c->head_wait_since = steady_ticks();
      std::lock_guard lock(self->connections_mutex);
      self->connections.insert(c);
      *socket_context = c;
      return;
    }
    self->settle_unstarted();
    auto* c = static_cast<HlsConnection*>(*socket_context);
    if (!c) return;
    {
      std::lock_guard lock(self->connections_mutex);
      self->connections.erase(c);
    }
    if (c->place) self->admission->release(*c->place);
    *socket_context = nullptr;
    delete c;
  }

  static HlsConnection* connection_of(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HlsConnection*>(info->socket_context) : nullptr;
  }

  // Called with the request target as soon as the request line is read.
  static void* note_target(void*, const char* uri, MHD_Connection* connection) {
    if (auto* c = connection_of(connection); c && uri) {
      c->target = uri;
      c->target_length = std::strlen(uri);
    }
    return nullptr;
  }

  // The answer is out (or failed): the next head is waited for from now.
  static void request_completed(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    if (auto* c = connection_of(connection)) c->head_wait_since = steady_ticks();
  }

  // Cuts every connection whose request head is late; runs until stop.
  void watch_heads() {
    const int64_t limit = std::chrono::steady_clock::duration(head_timeout).count();
    // A player's idle keep-alive connection is closed as a matter of course.
    const std::string idle_line =
        fmt::format("HLS connection closed (idle, no request within {} s)", head_timeout.count());
    std::unique_lock lock(connections_mutex);
    while (!stopping) {
      wake_watchdog.wait_for(lock, kHeadCheckPeriod);
      if (stopping) break;
      const int64_t now = steady_ticks();
      std::vector<std::pair<std::string, bool>> cut;  // remote, idle
      for (HlsConnection* c : connections) {
        const int64_t since = c->head_wait_since.load();
        if (since == 0 || now - since < limit || c->fd < 0) continue;
        // Idle: the peer sent nothing since its last head (or at all).
        const auto received = tcp_bytes_received(c->fd);
        const bool idle = received && *received == c->received_at_head.load();
        // libmicrohttpd sees the end of the stream and closes it.
        ::shutdown(c->fd, SHUT_RDWR);
        c->head_wait_since = 0;
        cut.emplace_back(c->remote, idle);
      }
      lock.unlock();
      for (const auto& [remote, idle] : cut) {
        if (idle) {
          LOG_DEBUG(kTarget, idle_line, base::log::field("remote", remote));
        } else {
          log_peer_line("HLS connection closed (request head not complete in time)", remote);
        }
      }
      lock.lock();
    }
  }

  void stop() {
    {
      std::lock_guard lock(connections_mutex);
      stopping = true;
    }
    wake_watchdog.notify_all();
    if (watchdog.joinable()) watchdog.join();
    // The workers are woken through their own channel (the daemon runs with
    // MHD_USE_ITC), close every connection at once and end.
    if (daemon) MHD_stop_daemon(daemon);
    daemon = nullptr;
  }

  static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char*, size_t*, void** request_state) {
    auto* self = static_cast<Impl*>(cls);
    self->settle_unstarted();
    // The head is complete once the handler is first called.
    HlsConnection* c = connection_of(connection);
    if (*request_state == nullptr && c) {
      c->head_wait_since = 0;
      c->received_at_head = tcp_bytes_received(c->fd).value_or(0);
    }
    // A request without a body is answered on the second call, which keeps
    // the connection open for the next one. A request that announces a
    // body is answered on the first call, before any of it is read; the
    // connection then closes after the answer.
    static int seen;
    const auto refusal = self->refusal_of(connection, url, method, version);
    if (*request_state == nullptr && !announces_body(connection) && !refusal) {
      *request_state = &seen;
      return MHD_YES;
    }
    try {
      if (refusal) return self->refuse(connection, url, *refusal);
      return self->respond(connection, url ? url : "", method ? method : "");
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "HLS HTTP request failed", base::log::field("error", base::Error(e.what())));
      return MHD_NO;
    }
  }

  enum class Refusal { BadRequestLine, MethodNotAllowed };

  std::optional<Refusal> refusal_of(MHD_Connection* connection, const char* url, const char* method,
                                    const char* version) {
    HlsConnection* c = connection_of(connection);
    const char* target = c && c->target == url ? c->target : nullptr;
    if (request_line_has_nul(method, url, target ? c->target_length : std::strlen(url ? url : ""), target ? version : nullptr))
      return Refusal::BadRequestLine;
    const std::string_view m = method ? method : "";
    if (m != "GET" && m != "HEAD" && m != "OPTIONS") return Refusal::MethodNotAllowed;
    return std::nullopt;
  }

  MHD_Result refuse(MHD_Connection* connection, const char* url, Refusal refusal) {
    const std::string remote = remote_text(connection);
    const std::string_view path = url ? url : "";
    MHD_Response* response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    unsigned status = MHD_HTTP_BAD_REQUEST;
    if (refusal == Refusal::MethodNotAllowed) {
      status = MHD_HTTP_METHOD_NOT_ALLOWED;
      MHD_add_response_header(response, "Allow", kAllowedMethods);
      log_outcome("HLS request (method not allowed)", remote, path, status);
    } else {
      MHD_add_response_header(response, "Connection", "close");
      log_outcome("HLS request (bad request line)", remote, path, status);
    }
    return queue(connection, status, response, "failed to write HTTP error response");
  }

  void log_outcome(std::string_view message, const std::string& remote, std::string_view path, unsigned status) {
    const std::string shown = base::cut_text(base::utf8::lossy(redact_token(path, token)), kMaxLoggedPath);
    log_peer_line(message, remote, std::pair<std::string, unsigned>(shown, status));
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

  // A browser player's preflight (before a request with a Range header):
  // the methods and the CORS headers of the answers, no body.
  MHD_Result answer_preflight(MHD_Connection* connection, const std::string& remote, std::string_view path) {
    MHD_Response* response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Allow", kAllowedMethods);
    add_cors_headers(response);
    log_outcome("HLS request (preflight)", remote, path, MHD_HTTP_NO_CONTENT);
    return queue(connection, MHD_HTTP_NO_CONTENT, response, "failed to write HTTP response");
  }

  MHD_Result respond(MHD_Connection* connection, std::string_view path, std::string_view method) {
    const std::string remote = remote_text(connection);
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The token is compared over its whole length, in constant time.
    const bool token_ok = rest.size() > token.size() && rest[token.size()] == '/' &&
                          CRYPTO_memcmp(rest.data(), token.data(), token.size()) == 0;
    if (!token_ok) {
      log_outcome("HLS request (bad or missing path token)", remote, path, 404);
      return send_error(connection);
    }
    if (method == "OPTIONS") return answer_preflight(connection, remote, path);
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
    // The answer is sent from the file's descriptor, so memory does not
    // grow with the number or slowness of readers; the segment stays
    // readable through it when the sink rotates it away meanwhile.
    auto file = open_regular(resolved);
    if (!file) {
      log_outcome("HLS request (file removed before read, likely segment rotation)", remote, path, 404);
      return send_error(connection);
    }

    const std::string extension = resolved.extension().string();
    const bool playlist = extension == ".m3u8";
    const char* content_type = extension == ".ts" ? "video/mp2t"
                               : playlist         ? "application/vnd.apple.mpegurl"
                                                  : "application/octet-stream";
    const uint64_t length = file->length;
    const char* range_value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range");
    const RangeRequest range = range_value ? parse_range(range_value, length) : RangeRequest{};

    unsigned status = MHD_HTTP_OK;
    std::string content_range;
    MHD_Response* response = nullptr;
    if (range.kind == RangeRequest::Unsatisfiable) {
      status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
      content_range = fmt::format("bytes */{}", length);
      file->fd.reset();
      response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
      log_outcome("HLS request (unsatisfiable range)", remote, path, status);
    } else if (range.kind == RangeRequest::Partial) {
      status = MHD_HTTP_PARTIAL_CONTENT;
      content_range = fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, length);
      response = MHD_create_response_from_fd_at_offset64(range.range.last - range.range.first + 1, file->fd.get(),
                                                         range.range.first);
      log_outcome("HLS request", remote, path, status);
    } else {
      response = MHD_create_response_from_fd_at_offset64(length, file->fd.get(), 0);
      log_outcome("HLS request", remote, path, status);
    }
    // The response owns the descriptor once it exists.
    if (!response) return MHD_NO;
    (void)file->fd.release();
    MHD_add_response_header(response, "Content-Type", content_type);
    MHD_add_response_header(response, "Cache-Control",
                            playlist ? "no-cache, no-store, must-revalidate" : "public, max-age=3600, immutable");
    add_cors_headers(response);
    MHD_add_response_header(response, "Accept-Ranges", "bytes");
    if (!content_range.empty()) MHD_add_response_header(response, "Content-Range", content_range.c_str());
    return queue(connection, status, response, "failed to write HTTP response");
  }
};

base::Result<HlsServer> HlsServer::start(const fs::path& root, std::string_view bind_address,
                                         const std::vector<asio::ip::address_v4>& renderer,
                                         const HlsServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  impl->root = fs::canonical(root, ec);
  if (ec)
    return base::fail(base::Error::from_errno(ec.value()).context(fmt::format("failed to canonicalize HLS root {}", root.string())));
  const std::string bind_context = fmt::format("failed to bind HTTP server on {}", bind_address);
  const auto endpoint = parse_bind_address(bind_address);
  if (!endpoint) return base::fail(base::Error("invalid socket address syntax").context(bind_context));

  base::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) return base::fail(base::Error(errno_text(errno)).context(bind_context));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(endpoint->port());
  sin.sin_addr.s_addr = htonl(endpoint->address().to_v4().to_uint());
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listening.get(), 64) != 0)
    return base::fail(base::Error(errno_text(errno)).context(bind_context));
  socklen_t len = sizeof sin;
  ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  impl->local_addr = asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port));

  auto token = random_token();
  if (!token) return base::fail(std::move(token.error()).context("failed to make the HLS path token"));
  impl->token = std::move(*token);
  impl->admission.emplace(renderer, options.per_address_limit, options.connection_limit);
  impl->head_timeout = std::max(options.head_timeout, std::chrono::seconds(1));

  // libmicrohttpd takes the listening socket and closes it when it stops,
  // and on some of its failure paths but not on others. A second
  // descriptor of the same socket, ours alone, tells after a failure
  // whether `fd` is still that socket or a number that someone else got
  // since.
  const base::UniqueFd own(::fcntl(listening.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return base::fail(base::Error(errno_text(errno)).context(bind_context));
  const int fd = listening.release();  // libmicrohttpd's from here on
  const unsigned threads = std::max(1u, options.threads);
  // The limits are the admission's, which logs every refusal.
  // libmicrohttpd divides its own connection limit among the workers, and
  // a worker at its share takes no more: each gets the whole limit, so the
  // admission always refuses first. Its own per-address limit is off.
  const auto library_limit = static_cast<unsigned>(
      std::min<uint64_t>(UINT_MAX, uint64_t{threads} * std::max(1u, options.connection_limit)));
  impl->daemon = MHD_start_daemon(
      // MHD_USE_ITC: stopping wakes every worker at once; without it a
      // worker notices the stop only at its next time-out, and a stop with
      // hundreds of idle connections took up to the idle limit.
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC, 0, &Impl::accept_policy, impl.get(), &Impl::handle, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max<int64_t>(1, options.idle_timeout.count())), MHD_OPTION_CONNECTION_LIMIT,
      library_limit, MHD_OPTION_NOTIFY_CONNECTION, &Impl::notify_connection, impl.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::request_completed, impl.get(), MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::note_target, impl.get(), MHD_OPTION_UNESCAPE_CALLBACK, &keep_raw, nullptr, MHD_OPTION_END);
  if (!impl->daemon) {
    if (same_socket(fd, own.get())) ::close(fd);
    return base::fail(base::Error("the HTTP server could not start its worker threads").context(bind_context));
  }
  impl->watchdog = base::spawn_thread([raw = impl.get()] { raw->watch_heads(); });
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
  impl_->stop();
  impl_.reset();
}

std::string hls_url(const HlsServer& server, const asio::ip::address_v4& address, std::string_view file) {
  return fmt::format("http://{}:{}/{}/{}", address.to_string(), server.local_addr().port(), server.token(), file);
}

}  // namespace core
