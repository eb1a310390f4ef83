// The transport-state poll with the shipped HTTP limits: a renderer that
// stops answering, or whose address no longer accepts connections, ends the
// session within the limits (3 s to connect, 10 s per action) instead of
// freezing it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "daemon/dlna_mirror.h"
#include "tests/dlna/renderer_network.h"
#include "tests/peers/fake_renderer/fake_renderer.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_required.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;

// Runs the poll (every 50 ms, shipped HTTP limits) until it ends; how long
// it took, and whether it sent the end notice.
std::pair<std::chrono::steady_clock::duration, bool> poll_until_end(const std::string& control_url) {
  auto runtime = base::Runtime::build(2);
  auto [tx, rx] = base::unbounded_channel<SessionEnded>();
  TransportPollOptions options;
  options.period = 50ms;
  const auto before = std::chrono::steady_clock::now();
  const core::dlna::AvTransportService service{"", "", control_url,
                                               asio::ip::make_address(vorlacast_test::kRendererAddress)};
  auto task = (*runtime)->spawn(transport_state_poll(service, "TV", SessionEndNotice(tx, 1),
                                                     std::make_shared<std::atomic<bool>>(false), options));
  while (!task.finished() && std::chrono::steady_clock::now() < before + 60s) std::this_thread::sleep_for(20ms);
  return {std::chrono::steady_clock::now() - before, rx.try_recv().has_value()};
}

TEST(TransportPollLimits, AHangingRendererEndsTheSessionAfterTheActionLimit) {
  vorlacast_test::RendererNetwork net;
  if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
  vorlacast_test::FakeRendererProcess renderer;
  if (auto why = renderer.start(nlohmann::json::parse(R"({"actions": {"GetTransportInfo": [{"hang": true}]}})"),
                                vorlacast_test::kRendererAddress, net.peer_wrapper()))
    PEER_UNAVAILABLE(*why);
  auto [took, ended] = poll_until_end(renderer.control_url());
  EXPECT_TRUE(ended);
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
}

TEST(TransportPollLimits, AConnectionThatNeverCompletesEndsItAfterTheConnectLimit) {
  vorlacast_test::RendererNetwork net;
  if (auto why = net.setup()) PEER_UNAVAILABLE(*why);
  std::optional<vorlacast_test::StalledListener> stalled;
  net.in_peer([&] { stalled.emplace(vorlacast_test::kRendererAddress); });
  auto [took, ended] = poll_until_end("http://" + std::string(vorlacast_test::kRendererAddress) + ":" +
                                      std::to_string(stalled->port()) + "/ctl");
  EXPECT_TRUE(ended);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 9s);
}

}  // namespace
}  // namespace vorlacastd
