// JSON forms of device lists and of the state, and the two pushed events.
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/ipc_protocol.h"
#include "daemon/records.h"

namespace vorlacastd {
namespace {

TEST(Records, JsonForms) {
  struct Case {
    ServerMessage message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {device_list_changed_event({}), "{\"type\":\"event\",\"event\":\"device_list_changed\",\"data\":[]}\n"},
      {device_list_changed_event({DeviceInfo{"id1", "Living \"TV\"\t\x01", "Chromecast", DeviceProtocol::Cast},
                                  DeviceInfo{"http://10.0.0.2/d.xml", "", "DLNA renderer", DeviceProtocol::Dlna}}),
       R"({"type":"event","event":"device_list_changed","data":[)"
       R"({"id":"id1","model":"Chromecast","name":"Living \"TV\"\t\u0001","protocol":"cast"},)"
       R"({"id":"http://10.0.0.2/d.xml","model":"DLNA renderer","name":"","protocol":"dlna"}]})"
       "\n"},
      {state_changed_event(StateIdle{}), "{\"type\":\"event\",\"event\":\"state_changed\",\"data\":{\"state\":\"idle\"}}\n"},
      {state_changed_event(StateCasting{"u", "Caf\xc3\xa9 \\", DeviceProtocol::Dlna}),
       R"({"type":"event","event":"state_changed","data":{"device_id":"u","device_name":"Café \\","protocol":"dlna","state":"casting"}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_message_line(c.message), c.line);
}

TEST(Records, DeviceInfoFromDevices) {
  EXPECT_EQ(device_info(core::CastDevice{"abc", "TV", "Model", "10.0.0.7", 8009}),
            (DeviceInfo{"abc", "TV", "Model", DeviceProtocol::Cast}));
  EXPECT_EQ(device_info(core::DlnaDevice{"Renderer", "http://10.0.0.2:49494/description.xml"}),
            (DeviceInfo{"http://10.0.0.2:49494/description.xml", "Renderer", "DLNA renderer", DeviceProtocol::Dlna}));
}

TEST(Records, SnapshotListsEveryCastEntryBeforeEveryDlnaEntry) {
  Daemon daemon;
  EXPECT_TRUE(device_snapshot(daemon).empty());
  for (int i = 0; i < 50; ++i) {
    auto n = std::to_string(i);
    daemon.cast_devices.emplace("c" + n, core::CastDevice{"c" + n, "cast " + n, "m", "10.0.0.1", 8009});
    daemon.dlna_devices.emplace("http://d/" + n, core::DlnaDevice{"dlna " + n, "http://d/" + n});
  }
  auto list = device_snapshot(daemon);
  ASSERT_EQ(list.size(), 100u);
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].protocol, i < 50 ? DeviceProtocol::Cast : DeviceProtocol::Dlna) << i;
  std::string text = device_infos_to_json(list).dump();
  EXPECT_EQ(text.find("10.0.0.1"), std::string::npos);  // host and port never reach clients
  EXPECT_EQ(text.find("8009"), std::string::npos);
}

}  // namespace
}  // namespace vorlacastd
