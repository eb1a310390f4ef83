// Renderer discovery with the shipped timing: a 3 s answer wait and 30 s
// between searches, so losing a renderer takes about a minute.
#include "tests/discovery/peer_fixture.h"

namespace core {
namespace {

using namespace peer_testing;

TEST_F(PeerTest, RendererIsLostAfterTwoSearchesWithTheShippedPause) {
  if (!have("gmediarender")) PEER_UNAVAILABLE("gmediarender not installed");
  const std::string url = "http://10.77.0.2:49494/description.xml";
  pid_t gmr = start_renderer(49494);
  ASSERT_GT(gmr, 0);
  dlna.emplace(DlnaDiscovery::start(*runtime, DlnaDiscoveryOptions{}));
  Events<DlnaDiscoveryEvent> events(dlna->events);
  ASSERT_TRUE(events.wait(dlna_found(url), 10s));
  // Answers the second search too (at about 33 s), then goes away.
  std::this_thread::sleep_for(36s);
  net.stop(gmr);
  const auto stopped = std::chrono::steady_clock::now();
  auto lost = events.wait(
      [&](const DlnaDiscoveryEvent& e) {
        const auto* l = std::get_if<DlnaDiscoveryEvent::Lost>(&e);
        return l && l->url == url;
      },
      100s);
  ASSERT_TRUE(lost);
  // Two full searches without it: not before the third search after it ended.
  EXPECT_GT(std::chrono::steady_clock::now() - stopped, 50s);
  EXPECT_EQ(events.seen().size(), 2u);
}

}  // namespace
}  // namespace core
