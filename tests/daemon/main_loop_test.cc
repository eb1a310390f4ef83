// The discovery main loop: what it logs and publishes for each discovery
// event, what it forwards to the actor, and how it ends.
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "daemon/daemon_main.h"
#include "tests/base/log_capture.h"

namespace vorlacastd {
namespace {

class Published final : public BusPublisher {
 public:
  void device_found(std::string_view id, std::string_view name, std::string_view model,
                    DeviceProtocol protocol) override {
    lines.push_back(std::string(id) + "|" + std::string(name) + "|" + std::string(model) + "|" +
                    std::string(protocol_text(protocol)));
  }
  void mirroring_started(std::string_view, std::string_view, DeviceProtocol) override {}
  void mirroring_failed(std::string_view, std::string_view) override {}
  void mirroring_stopped() override {}
  std::vector<std::string> lines;
};

std::vector<std::string> forwarded(base::Receiver<DaemonCommand>& rx) {
  std::vector<std::string> out;
  while (auto c = rx.try_recv()) {
    if (auto* f = std::get_if<CastDeviceFound>(&*c)) out.push_back("cast found " + f->device.id + ":" +
                                                                    std::to_string(f->device.port));
    if (auto* l = std::get_if<CastDeviceLost>(&*c)) out.push_back("cast lost " + l->id);
    if (auto* f = std::get_if<DlnaDeviceFound>(&*c)) out.push_back("dlna found " + f->device.url);
    if (auto* l = std::get_if<DlnaDeviceLost>(&*c)) out.push_back("dlna lost " + l->url);
  }
  return out;
}

// The lines the loop logged, without the time stamp and the line feed.
std::vector<std::string> logged(const base::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.taken()) {
    auto at = line.find(" INFO ");
    std::string text = at == std::string::npos ? line : line.substr(at + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

TEST(DiscoveryMainLoop, CastEvents) {
  auto rt = base::Runtime::build(1);
  ASSERT_TRUE(rt.has_value());
  base::testing::LogCapture logs("vorlacastd=trace");
  auto [cast_tx, cast_rx] = base::unbounded_channel<core::CastDiscoveryEvent>();
  auto [dlna_tx, dlna_rx] = base::unbounded_channel<core::DlnaDiscoveryEvent>();
  auto [cmd_tx, cmd_rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
  core::CastDevice tv{"abc", "Living \"TV\"", "Chromecast", "10.0.0.2", 8009};
  core::CastDevice moved = tv.clone();
  moved.port = 8010;
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryFound{tv.clone()}).has_value());
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryFound{tv.clone()}).has_value());    // unchanged
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryFound{moved.clone()}).has_value()); // port changed
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryLost{"abc"}).has_value());
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryLost{"never"}).has_value());
  ASSERT_TRUE(cast_tx.try_send(core::CastDiscoveryFound{moved.clone()}).has_value()); // new again after the loss
  cast_tx = base::Sender<core::CastDiscoveryEvent>();

  Published bus;
  EXPECT_EQ((*rt)->block_on(discovery_main_loop(cast_rx, dlna_rx, bus, cmd_tx)), DiscoveryClosed::Cast);

  const std::string found_8009 =
      R"(INFO vorlacastd: Cast device found device=CastDevice {id: "abc", name: "Living \"TV\"", )"
      R"(model: "Chromecast", host: "10.0.0.2", port: 8009})";
  const std::string found_8010 =
      R"(INFO vorlacastd: Cast device found device=CastDevice {id: "abc", name: "Living \"TV\"", )"
      R"(model: "Chromecast", host: "10.0.0.2", port: 8010})";
  EXPECT_EQ(logged(logs), (std::vector<std::string>{found_8009, found_8010, "INFO vorlacastd: Cast device lost id=abc",
                                                    "INFO vorlacastd: Cast device lost id=never", found_8010}));
  const std::string published = "abc|Living \"TV\"|Chromecast|cast";
  EXPECT_EQ(bus.lines, (std::vector<std::string>{published, published, published}));
  EXPECT_EQ(forwarded(cmd_rx), (std::vector<std::string>{"cast found abc:8009", "cast found abc:8009",
                                                         "cast found abc:8010", "cast lost abc", "cast lost never",
                                                         "cast found abc:8010"}));
}

TEST(DiscoveryMainLoop, DlnaEvents) {
  auto rt = base::Runtime::build(1);
  ASSERT_TRUE(rt.has_value());
  base::testing::LogCapture logs("vorlacastd=trace");
  auto [cast_tx, cast_rx] = base::unbounded_channel<core::CastDiscoveryEvent>();
  auto [dlna_tx, dlna_rx] = base::unbounded_channel<core::DlnaDiscoveryEvent>();
  auto [cmd_tx, cmd_rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
  core::DlnaDevice renderer{"<Kitchen>", "http://10.0.0.3:49152/description.xml"};
  core::DlnaDevice renamed{"Other", renderer.url};
  ASSERT_TRUE(dlna_tx.try_send(core::DlnaDiscoveryFound{renderer.clone()}).has_value());
  ASSERT_TRUE(dlna_tx.try_send(core::DlnaDiscoveryFound{renderer.clone()}).has_value());
  ASSERT_TRUE(dlna_tx.try_send(core::DlnaDiscoveryFound{renamed.clone()}).has_value());
  ASSERT_TRUE(dlna_tx.try_send(core::DlnaDiscoveryLost{renderer.url}).has_value());
  dlna_tx = base::Sender<core::DlnaDiscoveryEvent>();

  Published bus;
  EXPECT_EQ((*rt)->block_on(discovery_main_loop(cast_rx, dlna_rx, bus, cmd_tx)), DiscoveryClosed::Dlna);

  EXPECT_EQ(logged(logs),
            (std::vector<std::string>{
                R"(INFO vorlacastd: DLNA device found device=DlnaDevice {friendly_name: "<Kitchen>", )"
                R"(url: "http://10.0.0.3:49152/description.xml"})",
                R"(INFO vorlacastd: DLNA device found device=DlnaDevice {friendly_name: "Other", )"
                R"(url: "http://10.0.0.3:49152/description.xml"})",
                "INFO vorlacastd: DLNA device lost url=http://10.0.0.3:49152/description.xml"}));
  EXPECT_EQ(bus.lines, (std::vector<std::string>{
                           "http://10.0.0.3:49152/description.xml|<Kitchen>|DLNA renderer|dlna",
                           "http://10.0.0.3:49152/description.xml|Other|DLNA renderer|dlna"}));
  const std::string found = "dlna found " + renderer.url;
  EXPECT_EQ(forwarded(cmd_rx), (std::vector<std::string>{found, found, found, "dlna lost " + renderer.url}));
}

}  // namespace
}  // namespace vorlacastd
