#include "core/dlna/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/utf8.h"

namespace core::dlna {
namespace {

std::once_flag curl_once;

// Peer text in error messages is cut to a few hundred bytes.
std::string shown(const std::string& url) {
  constexpr size_t kMax = 200;
  return base::utf8::lossy(url.size() > kMax ? url.substr(0, kMax) + "..." : url);
}

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

std::optional<asio::ip::address> from_sockaddr(const sockaddr* sa, size_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    return asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6.sin6_addr, b.size());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

struct Body {
  std::string data;
  size_t max = 0;
  bool too_big = false;
};

size_t write_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * nmemb;
  if (body->data.size() + n > body->max) {
    body->too_big = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

struct Guard {
  asio::ip::address peer;
  std::vector<asio::ip::address> own;
  std::string refused;  // why the last connection was refused
};

// Every connection curl opens, whatever the URL's host resolved to, passes
// through here.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* guard = static_cast<Guard*>(user);
  const auto ip = from_sockaddr(&a->addr, a->addrlen);
  if (!ip) {
    guard->refused = "not an IP address";
    return CURL_SOCKET_BAD;
  }
  if (!connect_allowed(*ip, guard->peer, guard->own)) {
    guard->refused = "refused to connect to " + ip->to_string() + ": the answer came from " + guard->peer.to_string();
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

bool never_a_device(const asio::ip::address& address) {
  const auto a = plain(address);
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return true;
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return v4 == asio::ip::address_v4::broadcast() || (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
  }
  return a.to_v6().is_link_local();
}

bool connect_allowed(const asio::ip::address& candidate, const asio::ip::address& peer,
                     const std::vector<asio::ip::address>& own) {
  const auto c = plain(candidate);
  if (never_a_device(c) || c != plain(peer)) return false;
  return std::none_of(own.begin(), own.end(), [&](const asio::ip::address& o) { return plain(o) == c; });
}

std::vector<asio::ip::address> host_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const size_t len = a->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (auto ip = from_sockaddr(a->ifa_addr, len)) out.push_back(plain(*ip));
  }
  freeifaddrs(list);
  return out;
}

base::Result<HttpResponse> http_exchange(const HttpRequest& request, const asio::ip::address& peer,
                                         const FetchLimits& limits) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::fail("cannot create an HTTP client");
  Body body;
  body.max = limits.max_bytes;
  Guard guard{peer, host_addresses(), std::string()};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const auto& h : request.headers) {
    curl_slist* more = curl_slist_append(headers.get(), h.c_str());
    if (!more) return base::fail("cannot build the HTTP request");
    (void)headers.release();
    headers.reset(more);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limits.timeout.count())));
  const auto connect_limit = limits.connect_timeout.count() > 0 ? limits.connect_timeout : limits.timeout;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, connect_limit.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vorlacastd");
  if (request.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode rc = curl_easy_perform(c);
  if (body.too_big) return base::fail("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (rc != CURLE_OK) {
    if (!guard.refused.empty()) return base::fail(guard.refused);
    return base::fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.data);
  return response;
}

base::Result<std::string> fetch_description(const std::string& url, const asio::ip::address& peer,
                                            const FetchLimits& limits) {
  auto response = http_exchange(HttpRequest{"GET", url, {}, {}}, peer, limits);
  if (!response) return base::fail("cannot fetch device description from " + shown(url) + ": " + response.error().outermost());
  if (response->status != 200)
    return base::fail("cannot fetch device description from " + shown(url) + ": HTTP status " +
                      std::to_string(response->status));
  return std::move(response->body);
}

}  // namespace core::dlna
