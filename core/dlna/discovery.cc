#include "core/dlna/discovery.h"

// GCC 12 mistakes the frame allocation of Asio coroutines that use awaitable
// operators for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "core/peer_log.h"

namespace core {
namespace {

constexpr const char* kTarget = "vorlacast_core::dlna::discovery";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxDatagram = 8192;
using Clock = std::chrono::steady_clock;

// Sends the request from a fresh socket, which then receives the answers.
base::Result<void> send_search(asio::ip::udp::socket& socket, const DlnaDiscoveryOptions& options) {
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(options.multicast_ttl), ec);
  if (ec) return base::fail(ec.message());
  const auto request = dlna::ssdp_search_request(dlna::kAvTransportSearchTarget, options.mx);
  socket.send_to(asio::buffer(request), options.destination, 0, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return base::fail(ec.message());
  return {};
}

// A description fetch that has ended.
struct FetchDone {
  std::string url;
  asio::ip::address source;
  base::Result<DlnaDevice> device;
};

// One answer or one description that could not be resolved. A peer can send
// any number of them: the first in a minute is a warning, the rest debug.
void log_unresolved(PeerLogLimit& limit, const base::Error& error) {
  LOG_WARN_LIMITED(limit, Clock::now(), kTarget, "failed to resolve a discovered UPnP device, skipping",
                   base::log::field("error", error));
}

// The answers and fetches of one search, on the discovery task. Returns
// false when the task must end (a Found could not be delivered, or the task
// was aborted).
asio::awaitable<bool> run_search(asio::ip::udp::socket& socket, const DlnaDiscoveryOptions& options,
                                 DlnaRendererTracker& tracker, const base::Sender<DlnaDiscoveryEvent>& tx,
                                 PeerLogLimit& failures) {
  using namespace asio::experimental::awaitable_operators;
  auto& runtime = base::Runtime::current();
  auto executor = co_await asio::this_coro::executor;
  std::vector<char> buf(kMaxDatagram);
  const auto deadline = Clock::now() + options.max_search;
  auto quiet_at = Clock::now() + options.answer_wait;
  std::unordered_set<std::string> locations;
  std::map<asio::ip::address, size_t> per_source;
  auto channel = base::unbounded_channel<FetchDone>();
  auto& done_tx = channel.first;
  auto& done_rx = channel.second;
  size_t in_flight = 0;

  // A well-formed answer: its URL is fetched unless it is known, repeated,
  // or over the caps.
  auto take_answer = [&](std::string url, const asio::ip::address& source) {
    if (locations.contains(url)) return;
    if (locations.size() >= options.max_locations) return;
    auto& from_source = per_source[source];
    if (from_source >= options.max_locations_per_source) {
      LOG_TRACE(kTarget, "too many description URLs from one address, ignoring one",
                base::log::field("source", source.to_string()));
      return;
    }
    ++from_source;
    locations.insert(url);
    if (tracker.on_known_answer(url, source)) return;
    auto limits = options.fetch;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    limits.timeout = std::max(std::chrono::milliseconds(1), std::min(limits.timeout, left));
    ++in_flight;
    runtime.post_blocking([done = done_tx, url = std::move(url), source, limits]() mutable {
      auto device = dlna::fetch_device(url, source, limits);
      (void)done.try_send(FetchDone{std::move(url), source, std::move(device)});
    });
  };

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return true;
    const bool listening = now < quiet_at;
    if (!listening && in_flight == 0) co_return true;
    asio::steady_timer timer(executor, (listening ? std::min(quiet_at, deadline) : deadline) - now);
    std::optional<FetchDone> done;
    if (listening) {
      // Waiting for readability takes nothing from the socket, so losing
      // this race to a fetch result or the timer loses no answer.
      auto got = co_await (socket.async_wait(asio::socket_base::wait_read, use_tuple) || done_rx.recv() ||
                           timer.async_wait(use_tuple));
      if (got.index() == 2) {
        if (std::get<0>(std::get<2>(got)) == asio::error::operation_aborted) co_return false;
        continue;
      }
      if (got.index() == 1) {
        done = std::move(std::get<1>(got));
      } else {
        if (std::get<0>(std::get<0>(got)) == asio::error::operation_aborted) co_return false;
        // Every answer queued now, each parsed as it is read.
        for (;;) {
          asio::ip::udp::endpoint from;
          asio::error_code ec;
          const size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
          if (ec) break;  // nothing more queued (or an error the next wait reports)
          auto url = dlna::ssdp_answer_location(std::string_view(buf.data(), n));
          if (!url) {
            log_unresolved(failures, url.error());
            continue;
          }
          quiet_at = Clock::now() + options.answer_wait;
          take_answer(std::move(*url), from.address());
        }
        continue;
      }
    } else {
      auto got = co_await (done_rx.recv() || timer.async_wait(use_tuple));
      if (got.index() == 1) {
        if (std::get<0>(std::get<1>(got)) == asio::error::operation_aborted) co_return false;
        continue;
      }
      done = std::move(std::get<0>(got));
    }
    if (!done) continue;
    --in_flight;
    quiet_at = std::max(quiet_at, std::min(deadline, Clock::now() + options.answer_wait));
    if (!done->device) {
      log_unresolved(failures, done->device.error());
      continue;
    }
    if (auto found = tracker.on_device(std::move(*done->device), done->source)) {
      if (!tx.try_send(std::move(*found))) co_return false;
    }
  }
}

}  // namespace

void DlnaRendererTracker::begin_search() { seen_.clear(); }

std::optional<DlnaDiscoveryEvent> DlnaRendererTracker::on_device(DlnaDevice device, const asio::ip::address& source) {
  seen_.insert(device.url);
  if (auto it = known_.find(device.url); it != known_.end()) {
    it->second.misses = 0;
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "DLNA renderer found", base::log::field("dlna_device", debug_form(device)));
  known_.emplace(device.url, Known{device, source, 0});
  return DlnaDiscoveryEvent{DlnaDiscoveryFound{std::move(device)}};
}

bool DlnaRendererTracker::on_known_answer(const std::string& url, const asio::ip::address& source) {
  auto it = known_.find(url);
  if (it == known_.end()) return false;
  if (it->second.source == source) {
    seen_.insert(url);
    it->second.misses = 0;
  }
  return true;
}

std::vector<DlnaDiscoveryEvent> DlnaRendererTracker::end_search() {
  std::vector<DlnaDiscoveryEvent> lost;
  for (auto it = known_.begin(); it != known_.end();) {
    if (seen_.contains(it->first)) {
      ++it;
      continue;
    }
    if (++it->second.misses >= 2) {
      LOG_DEBUG(kTarget, "DLNA renderer lost", base::log::field("url", it->first));
      lost.push_back(DlnaDiscoveryLost{it->first});
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  seen_.clear();
  return lost;
}

asio::awaitable<void> dlna_discovery_loop(base::Sender<DlnaDiscoveryEvent> tx, DlnaDiscoveryOptions options) {
  auto executor = co_await asio::this_coro::executor;
  DlnaRendererTracker tracker;
  PeerLogLimit failures;
  for (;;) {
    {
      asio::ip::udp::socket socket(executor);
      if (auto sent = send_search(socket, options); !sent) {
        LOG_WARN(kTarget, "SSDP search for AVTransport devices failed", base::log::field("error", sent.error()));
      } else {
        tracker.begin_search();
        if (!co_await run_search(socket, options, tracker, tx, failures)) co_return;
        for (auto& lost : tracker.end_search()) (void)tx.try_send(std::move(lost));
      }
    }
    asio::steady_timer pause(executor, options.pause);
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}

DlnaDiscovery DlnaDiscovery::start() { return start(base::Runtime::current(), DlnaDiscoveryOptions{}); }

DlnaDiscovery DlnaDiscovery::start(base::Runtime& runtime, DlnaDiscoveryOptions options) {
  auto [tx, rx] = base::unbounded_channel<DlnaDiscoveryEvent>();
  auto task = runtime.spawn(dlna_discovery_loop(std::move(tx), std::move(options)));
  return DlnaDiscovery{std::move(task), std::move(rx)};
}

}  // namespace core
