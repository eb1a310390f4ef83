// The bus bridge: command topics become actor commands; published events
// reach a fake bus daemon as exact lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "daemon/vorla_events.h"
#include "tests/base/log_capture.h"
#include "tests/peers/fake_bus/fake_bus.h"

namespace vorlacastd {
namespace {

TEST(HandleBusCommand, Table) {
  struct Case {
    std::string topic;
    nlohmann::json data;
    std::string sent;    // "" when nothing reaches the actor
    std::string logged;  // the one line logged, "" when none
  };
  const std::string missing =
      R"(WARN vorlacastd::vorla_events: vorla.command.cast.start missing a string "device_id", ignoring)";
  const std::vector<Case> cases = {
      {"vorla.command.cast.stop", nullptr, "stop", ""},
      {"vorla.command.cast.start", {{"device_id", "abc"}, {"x", 1}}, "start abc", ""},
      {"vorla.command.cast.start", {{"device_id", 7}}, "", missing},
      {"vorla.command.cast.start", nullptr, "", missing},
      {"vorla.command.cast.start", nlohmann::json::array({"abc"}), "", missing},
      {"vorla.command.cast.restart", nullptr, "",
       "INFO vorlacastd::vorla_events: ignoring unknown vorla.command.cast verb verb=restart"},
      {"vorla.command.cast.stopall", nullptr, "",
       "INFO vorlacastd::vorla_events: ignoring unknown vorla.command.cast verb verb=stopall"},
      {"vorla.command.cast.", nullptr, "", "INFO vorlacastd::vorla_events: ignoring unknown vorla.command.cast verb verb="},
      {"vorla.command.cast", nullptr, "", ""},
      {"vorla.command.castle.stop", nullptr, "", ""},
      {"other.stop", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    base::testing::LogCapture logs;
    auto [tx, rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);
    handle_bus_command(vorla::BusEvent{c.topic, 0, c.data}, tx);
    auto lines = logs.taken();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
    auto got = rx.try_recv();
    std::string sent;
    if (got && std::holds_alternative<StopCast>(*got)) sent = "stop";
    if (got && std::holds_alternative<StartCast>(*got)) sent = "start " + std::get<StartCast>(*got).device_id;
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST(HandleBusCommand, ClosedQueueDropsTheCommand) {
  for (std::string verb : {"stop", "start"}) {
    SCOPED_TRACE(verb);
    base::testing::LogCapture logs;
    auto [tx, rx] = base::bounded_channel<DaemonCommand>(1);
    { auto gone = std::move(rx); }
    nlohmann::json data = {{"device_id", "abc"}};
    handle_bus_command(vorla::BusEvent{"vorla.command.cast." + verb, 0, data}, tx);  // logs, does not block
    EXPECT_TRUE(logs.contains(
        {"WARN vorlacastd::vorla_events: daemon actor unavailable, dropping vorla.command.cast." + verb}));
  }
}

TEST(Publishers, ExactLinesOnTheBus) {
  fake_bus::FakeBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", bus.runtime_dir().c_str(), 1), 0);
  ASSERT_EQ(setenv("HOME", bus.runtime_dir().c_str(), 1), 0);
  vorla::VorlaClient client{"cast"};
  VorlaBusPublisher publisher(client);
  publisher.device_found("id\"1", "Living\nRoom", "Model", DeviceProtocol::Cast);
  publisher.mirroring_started("http://r/1", "Renderer", DeviceProtocol::Dlna);
  publisher.mirroring_failed("id1", "Cast mirroring is not available yet");
  publisher.mirroring_stopped();
  const std::vector<std::string> expected = {
      R"({"id":"0","method":"emit","params":{"data":{"id":"id\"1","model":"Model","name":"Living\nRoom","protocol":"cast"},"event":"vorla.cast.device_found","kind":"vorla.cast.device_found","source":"cast"}})",
      R"({"id":"0","method":"emit","params":{"data":{"device_id":"http://r/1","device_name":"Renderer","protocol":"dlna"},"event":"vorla.cast.mirroring_started","kind":"vorla.cast.mirroring_started","source":"cast"}})",
      R"({"id":"0","method":"emit","params":{"data":{"device_id":"id1","error":"Cast mirroring is not available yet"},"event":"vorla.cast.mirroring_failed","kind":"vorla.cast.mirroring_failed","source":"cast"}})",
      R"({"id":"0","method":"emit","params":{"data":{},"event":"vorla.cast.mirroring_stopped","kind":"vorla.cast.mirroring_stopped","source":"cast"}})",
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(bus.wait_for_lines(i, 1)) << i;
    EXPECT_EQ(bus.lines(i), std::vector<std::string>{expected[i]});
  }
}

}  // namespace
}  // namespace vorlacastd
