#include "core/mdns/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "core/mdns/interfaces.h"

namespace core::mdns {
namespace {

constexpr const char* kTarget = "vorlacast_core::discovery::mdns";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kQuestionsPerMessage = 32;
constexpr uint32_t kGroupV4 = 0xE00000FB;  // 224.0.0.251
const in6_addr kGroupV6 = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};  // ff02::fb

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

struct Browser::Impl : std::enable_shared_from_this<Browser::Impl> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Joined {
    NetInterface iface;
    bool v4 = false;
    bool v6 = false;
  };

  Impl(asio::io_context& io, BrowserOptions opts)
      : options(opts), strand(asio::make_strand(io)), v4(strand), v6(strand), timer(strand) {}

  BrowserOptions options;
  Strand strand;
  asio::ip::udp::socket v4;
  asio::ip::udp::socket v6;
  asio::steady_timer timer;
  bool stopped = false;
  std::atomic<bool> browsing{false};

  std::map<uint32_t, Joined> joined;
  TimePoint next_interface_check{};
  TimePoint next_query{};
  std::chrono::milliseconds query_interval{};

  std::optional<BrowseState> state;
  std::optional<base::Sender<BrowseEvent>> events;

  base::Result<void> open_v4() {
    asio::error_code ec;
    v4.open(asio::ip::udp::v4(), ec);
    if (ec) return base::fail("cannot open the IPv4 mDNS socket: " + ec.message());
    const int fd = v4.native_handle();
    v4.set_option(asio::socket_base::reuse_address(true), ec);
    set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(fd, IPPROTO_IP, IP_TTL, 255);
    v4.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
    if (ec) return base::fail("cannot bind UDP port " + std::to_string(options.port) + ": " + ec.message());
    v4.non_blocking(true, ec);
    return {};
  }

  void open_v6() {
    asio::error_code ec;
    v6.open(asio::ip::udp::v6(), ec);
    if (ec) {
      LOG_DEBUG(kTarget, "IPv6 mDNS socket unavailable", base::log::field("error", ec.message()));
      return;
    }
    const int fd = v6.native_handle();
    set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    v6.set_option(asio::socket_base::reuse_address(true), ec);
    set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
    v6.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), options.port), ec);
    if (ec) {
      LOG_DEBUG(kTarget, "IPv6 mDNS socket cannot be bound", base::log::field("error", ec.message()));
      v6.close(ec);
      return;
    }
    v6.non_blocking(true, ec);
  }

  // ---- interfaces ----

  bool join_v4(uint32_t index) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kGroupV4);
    m.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(v4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
      return true;
    LOG_DEBUG(kTarget, "cannot join 224.0.0.251", base::log::field("interface", index),
              base::log::field("error", base::Error::from_errno(errno)));
    return false;
  }

  bool join_v6(uint32_t index) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = kGroupV6;
    m.ipv6mr_interface = index;
    if (::setsockopt(v6.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE)
      return true;
    LOG_DEBUG(kTarget, "cannot join ff02::fb", base::log::field("interface", index),
              base::log::field("error", base::Error::from_errno(errno)));
    return false;
  }

  void check_interfaces(TimePoint now) {
    next_interface_check = now + options.interface_check_interval;
    const auto current = multicast_interfaces();
    std::vector<uint32_t> fresh;
    std::map<uint32_t, bool> seen;
    for (const auto& iface : current) {
      seen[iface.index] = true;
      auto it = joined.find(iface.index);
      const bool known = it != joined.end();
      if (!known) it = joined.emplace(iface.index, Joined{iface, false, false}).first;
      Joined& j = it->second;
      const bool gained_v4 = iface.has_ipv4 && !j.iface.has_ipv4;
      // New addresses or a carrier that went and came back may mean another
      // network: what was learnt there is forgotten and the queries start
      // over as on a new interface.
      const bool moved = known && iface.changed_from(j.iface);
      j.iface = iface;
      bool grew = (gained_v4 && j.v4) || (moved && (j.v4 || j.v6));
      if (moved) {
        LOG_DEBUG(kTarget, "interface changed", base::log::field("interface", iface.name));
        if (state) state->forget_interface(iface.index);
      }
      if (!j.v4 && v4.is_open() && join_v4(iface.index)) j.v4 = grew = true;
      if (!j.v6 && v6.is_open() && iface.has_ipv6 && join_v6(iface.index)) j.v6 = grew = true;
      if (grew) {
        LOG_DEBUG(kTarget, "mDNS active on interface", base::log::field("interface", iface.name));
        fresh.push_back(iface.index);
      }
    }
    for (auto it = joined.begin(); it != joined.end();) {
      if (!seen.contains(it->first)) {
        LOG_DEBUG(kTarget, "interface gone", base::log::field("interface", it->second.iface.name));
        if (state) state->forget_interface(it->first);
        it = joined.erase(it);
      } else {
        ++it;
      }
    }
    if (!fresh.empty() && state) {
      send_questions({DnsQuestion{state->service_type(), rrtype::PTR, kClassIn, false}}, &fresh);
      query_interval = options.first_query_interval;
      next_query = now + query_interval;
    }
  }

  // ---- sending ----

  void send_on(uint32_t index, const Joined& j, const std::vector<uint8_t>& bytes) {
    if (j.v4 && j.iface.has_ipv4) {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(index);
      ::setsockopt(v4.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(options.port);
      to.sin_addr.s_addr = htonl(kGroupV4);
      if (::sendto(v4.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0)
        LOG_TRACE(kTarget, "mDNS send failed", base::log::field("interface", j.iface.name),
                  base::log::field("error", base::Error::from_errno(errno)));
    }
    if (j.v6) {
      set_int(v6.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index));
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(options.port);
      to.sin6_addr = kGroupV6;
      to.sin6_scope_id = index;
      if (::sendto(v6.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0)
        LOG_TRACE(kTarget, "mDNS send failed", base::log::field("interface", j.iface.name),
                  base::log::field("error", base::Error::from_errno(errno)));
    }
  }

  void send_questions(const std::vector<DnsQuestion>& questions, const std::vector<uint32_t>* only = nullptr) {
    for (size_t i = 0; i < questions.size(); i += kQuestionsPerMessage) {
      DnsMessage m;
      const size_t end = std::min(questions.size(), i + kQuestionsPerMessage);
      m.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(i),
                         questions.begin() + static_cast<std::ptrdiff_t>(end));
      auto bytes = write_dns_message(m);
      if (!bytes) continue;
      for (const auto& [index, j] : joined) {
        if (only && std::find(only->begin(), only->end(), index) == only->end()) continue;
        send_on(index, j, *bytes);
      }
    }
  }

  // ---- state ----

  // Reports what changed; after every received message.
  void report(TimePoint now) {
    if (!state) return;
    for (auto& ev : state->update(now)) {
      if (events) (void)events->try_send(std::move(ev));
    }
  }

  // Reports and asks what is due; once per tick.
  void housekeeping(TimePoint now) {
    report(now);
    if (!state) return;
    auto questions = state->due_questions(now);
    if (!questions.empty()) send_questions(questions);
  }

  void handle_packet(std::span<const uint8_t> bytes, uint32_t ifindex) {
    if (!state || !joined.contains(ifindex)) return;
    auto message = parse_dns_message(bytes);
    if (!message) {
      LOG_TRACE(kTarget, "ignoring a malformed mDNS message", base::log::field("error", message.error()));
      return;
    }
    const auto now = Clock::now();
    state->handle_message(*message, ifindex, now);
    report(now);
  }

  // ---- loops ----

  static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self, asio::ip::udp::socket& socket) {
    std::vector<uint8_t> buf(kMaxMessageSize);
    for (;;) {
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec || self->stopped) co_return;
      // Read what is queued, a bounded number at a time so timers get a turn.
      for (int budget = 0; budget < 64; ++budget) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[256];
        sockaddr_storage from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) break;
        if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
        // The browser never asks for unicast answers: only what was sent to
        // the mDNS group counts, so a host elsewhere cannot aim answers at
        // this host's address.
        uint32_t ifindex = 0;
        bool to_group = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = static_cast<uint32_t>(info.ipi_ifindex);
            to_group = info.ipi_addr.s_addr == htonl(kGroupV4);
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = info.ipi6_ifindex;
            to_group = std::memcmp(&info.ipi6_addr, &kGroupV6, sizeof kGroupV6) == 0;
          }
        }
        if (!to_group) continue;
        // Responses from any port but 5353 are not mDNS (RFC 6762 section 6).
        uint16_t from_port = 0;
        if (from.ss_family == AF_INET) from_port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
        if (from.ss_family == AF_INET6) from_port = ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        if (from_port != self->options.port) continue;
        self->handle_packet(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), ifindex);
      }
    }
  }

  static asio::awaitable<void> tick_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= self->next_interface_check) self->check_interfaces(now);
      if (self->state && now >= self->next_query) {
        self->send_questions({DnsQuestion{self->state->service_type(), rrtype::PTR, kClassIn, false}});
        self->next_query = now + self->query_interval;
        self->query_interval = std::min(self->query_interval * 2, self->options.max_query_interval);
      }
      self->housekeeping(now);
      self->timer.expires_after(self->options.tick);
      auto [ec] = co_await self->timer.async_wait(use_tuple);
      if (ec || self->stopped) co_return;
    }
  }

  void spawn(asio::awaitable<void> loop) {
    asio::co_spawn(strand, std::move(loop), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        LOG_ERROR(kTarget, "mDNS task failed", base::log::field("error", ex.what()));
      } catch (...) {
        LOG_ERROR(kTarget, "mDNS task failed");
      }
    });
  }

  void close() {
    stopped = true;
    asio::error_code ec;
    v4.close(ec);
    v6.close(ec);
    timer.cancel();
    events.reset();
  }
};

base::Result<std::shared_ptr<Browser>> Browser::start(asio::io_context& io, BrowserOptions options) {
  auto impl = std::make_shared<Impl>(io, options);
  if (auto r = impl->open_v4(); !r) return tl::unexpected(std::move(r.error()));
  if (options.ipv6) impl->open_v6();
  impl->query_interval = options.first_query_interval;
  impl->spawn(Impl::receive_loop(impl, impl->v4));
  if (impl->v6.is_open()) impl->spawn(Impl::receive_loop(impl, impl->v6));
  return std::shared_ptr<Browser>(new Browser(impl));
}

base::Result<base::Receiver<BrowseEvent>> Browser::browse(std::string service_type) {
  auto names = split_name(service_type);
  if (!names || names->empty()) return base::fail("invalid service type: " + service_type);
  if (service_type.back() != '.') service_type.push_back('.');
  auto impl = impl_;
  if (impl->browsing.exchange(true)) return base::fail("already browsing");
  auto [tx, rx] = base::unbounded_channel<BrowseEvent>();
  // The state is created on the strand; the housekeeping loop starts with it
  // and sends the first query at once.
  asio::post(impl->strand, [impl, service_type, tx = std::move(tx)]() mutable {
    if (impl->stopped) return;  // dropping tx ends the stream
    impl->state.emplace(service_type);
    impl->events.emplace(std::move(tx));
    impl->next_query = TimePoint{};
    impl->spawn(Impl::tick_loop(impl));
  });
  return std::move(rx);
}

void Browser::stop() {
  auto impl = impl_;
  if (!impl) return;
  asio::post(impl->strand, [impl] { impl->close(); });
}

Browser::~Browser() { stop(); }

}  // namespace core::mdns
