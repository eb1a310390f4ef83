#include "daemon/records.h"

namespace vorlacastd {

std::string_view protocol_text(DeviceProtocol protocol) {
  return protocol == DeviceProtocol::Dlna ? "dlna" : "cast";
}

nlohmann::json device_infos_to_json(const std::vector<DeviceInfo>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) {
    list.push_back(nlohmann::json{
        {"id", d.id}, {"model", d.model}, {"name", d.name}, {"protocol", protocol_text(d.protocol)}});
  }
  return list;
}

nlohmann::json state_info_to_json(const StateInfo& state) {
  if (const auto* casting = std::get_if<StateCasting>(&state)) {
    return nlohmann::json{{"device_id", casting->device_id},
                          {"device_name", casting->device_name},
                          {"protocol", protocol_text(casting->protocol)},
                          {"state", "casting"}};
  }
  return nlohmann::json{{"state", "idle"}};
}

EventMessage state_changed_event(const StateInfo& state) {
  return EventMessage{"state_changed", state_info_to_json(state)};
}

EventMessage device_list_changed_event(const std::vector<DeviceInfo>& devices) {
  return EventMessage{"device_list_changed", device_infos_to_json(devices)};
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlacastd
