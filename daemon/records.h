// What clients see of the service: device entries, the idle/casting state,
// the outgoing IPC record, and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlacastd {

enum class DeviceProtocol : uint8_t { Cast = 0, Dlna = 1 };

// "cast" or "dlna".
std::string_view protocol_text(DeviceProtocol protocol);

// Model text that every DLNA renderer is listed with.
inline constexpr std::string_view kDlnaModel = "DLNA renderer";

// One entry of the device list that clients see.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string model;
  DeviceProtocol protocol = DeviceProtocol::Cast;

  bool operator==(const DeviceInfo&) const = default;
};

struct StateIdle {
  bool operator==(const StateIdle&) const = default;
};
struct StateCasting {
  std::string device_id;
  std::string device_name;
  DeviceProtocol protocol = DeviceProtocol::Cast;

  bool operator==(const StateCasting&) const = default;
};
using StateInfo = std::variant<StateIdle, StateCasting>;

// A message the service writes to an IPC client.
struct ResponseMessage {
  uint64_t id = 0;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;

  bool operator==(const ResponseMessage&) const = default;
};
struct EventMessage {
  std::string event;
  nlohmann::json data;

  bool operator==(const EventMessage&) const = default;
};
using ServerMessage = std::variant<ResponseMessage, EventMessage>;

// JSON array of {"id","model","name","protocol"} objects, in list order.
nlohmann::json device_infos_to_json(const std::vector<DeviceInfo>& devices);
// {"state":"idle"} or {"device_id","device_name","protocol","state":"casting"}.
nlohmann::json state_info_to_json(const StateInfo& state);

// The two pushed events.
EventMessage state_changed_event(const StateInfo& state);
EventMessage device_list_changed_event(const std::vector<DeviceInfo>& devices);

// Compact JSON text of a value: object keys sorted, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);

}  // namespace vorlacastd
