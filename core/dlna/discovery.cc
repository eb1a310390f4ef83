#include "core/dlna/discovery.h"

// GCC 12 mistakes the frame allocation of Asio coroutines that use awaitable
// operators for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"

namespace core {
namespace {

constexpr const char* kTarget = "vorlacast_core::dlna::discovery";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxDatagram = 8192;

// Sends the request from a fresh socket, which then receives the answers.
base::Result<void> send_search(asio::ip::udp::socket& socket, const DlnaDiscoveryOptions& options) {
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(options.multicast_ttl), ec);
  if (ec) return base::fail(ec.message());
  const auto request = dlna::ssdp_search_request(dlna::kAvTransportSearchTarget, options.mx);
  socket.send_to(asio::buffer(request), options.destination, 0, ec);
  if (ec) return base::fail(ec.message());
  return {};
}

}  // namespace

void DlnaRendererTracker::begin_search() { seen_.clear(); }

std::optional<DlnaDiscoveryEvent> DlnaRendererTracker::on_device(DlnaDevice device) {
  seen_.insert(device.url);
  if (auto it = known_.find(device.url); it != known_.end()) {
    it->second.misses = 0;
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "DLNA renderer found", base::log::field("dlna_device", debug_form(device)));
  known_.emplace(device.url, Known{device, 0});
  return DlnaDiscoveryEvent{DlnaDiscoveryFound{std::move(device)}};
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
  using namespace asio::experimental::awaitable_operators;
  auto& runtime = base::Runtime::current();
  auto executor = co_await asio::this_coro::executor;
  DlnaRendererTracker tracker;
  std::vector<char> buf(kMaxDatagram);
  for (;;) {
    {
      asio::ip::udp::socket socket(executor);
      if (auto sent = send_search(socket, options); !sent) {
        LOG_WARN(kTarget, "SSDP search for AVTransport devices failed", base::log::field("error", sent.error()));
      } else {
        tracker.begin_search();
        const auto deadline = std::chrono::steady_clock::now() + options.max_search;
        size_t answers = 0;
        while (answers < options.max_answers) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          asio::steady_timer timer(executor, std::min(left, options.answer_wait));
          asio::ip::udp::endpoint from;
          auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, use_tuple) ||
                               timer.async_wait(use_tuple));
          if (got.index() == 1) {
            auto [ec] = std::get<1>(got);
            if (ec == asio::error::operation_aborted) co_return;  // the task was aborted
            break;                                                // no answer in time
          }
          auto [ec, n] = std::get<0>(got);
          if (ec == asio::error::operation_aborted) co_return;
          ++answers;  // errors count too, so a storm of them cannot hold the search open
          if (ec) continue;
          // Named first: GCC 12 destroys temporaries of a co_await full
          // expression twice when they own memory.
          auto resolve = [datagram = std::string(buf.data(), n), limits = options.fetch]() -> base::Result<DlnaDevice> {
            return dlna::resolve_ssdp_answer(datagram, limits);
          };
          auto device = co_await runtime.spawn_blocking(std::move(resolve));
          if (!device) {
            LOG_WARN(kTarget, "failed to resolve a discovered UPnP device, skipping",
                     base::log::field("error", device.error()));
            continue;
          }
          if (auto found = tracker.on_device(std::move(*device))) {
            if (!tx.try_send(std::move(*found))) co_return;
          }
        }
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
