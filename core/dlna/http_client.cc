#include "core/dlna/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

namespace core::dlna {
namespace {

std::once_flag curl_once;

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

// Opens every socket close-on-exec; with `refuse` set, refuses addresses a
// LAN device cannot have.
curl_socket_t open_socket(void* refuse, curlsocktype, curl_sockaddr* a) {
  if (refuse) {
    asio::ip::address ip;
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, &a->addr, sizeof sin);
      ip = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, &a->addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      ip = asio::ip::address_v6(b);
    } else {
      return CURL_SOCKET_BAD;
    }
    if (is_local_address(ip)) return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

bool is_local_address(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return is_local_address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return false;
}

base::Result<HttpResponse> http_exchange(const HttpRequest& request, const HttpLimits& limits) {
  try {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return base::fail("cannot create an HTTP client");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const auto& h : request.headers) {
      curl_slist* next = curl_slist_append(headers.get(), h.c_str());
      if (!next) return base::fail("cannot build the HTTP request");
      (void)headers.release();
      headers.reset(next);
    }
    Body body;
    body.max = limits.max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, limits.refuse_local_addresses ? &body : nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vorlacastd");
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode rc = curl_easy_perform(c);
    if (body.too_big || rc == CURLE_FILESIZE_EXCEEDED)
      return base::fail("the answer from " + request.url + " is larger than " + std::to_string(limits.max_bytes) +
                        " bytes");
    if (rc != CURLE_OK) {
      const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return base::fail("HTTP request to " + request.url + " failed: " + why);
    }
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body.data);
    return response;
  } catch (const std::exception& e) {
    return base::fail(std::string("HTTP request failed: ") + e.what());
  }
}

}  // namespace core::dlna
