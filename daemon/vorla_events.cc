#include "daemon/vorla_events.h"

#include "base/log.h"

namespace vorlacastd {

namespace {
constexpr const char* kTarget = "vorlacastd::vorla_events";
constexpr std::string_view kCommandPrefix = "vorla.command.cast.";
}  // namespace

nlohmann::json device_found_data(std::string_view id, std::string_view name, std::string_view model,
                                 DeviceProtocol protocol) {
  return nlohmann::json{{"id", id}, {"model", model}, {"name", name}, {"protocol", protocol_text(protocol)}};
}

nlohmann::json mirroring_started_data(std::string_view device_id, std::string_view device_name,
                                      DeviceProtocol protocol) {
  return nlohmann::json{
      {"device_id", device_id}, {"device_name", device_name}, {"protocol", protocol_text(protocol)}};
}

nlohmann::json mirroring_failed_data(std::string_view device_id, std::string_view error) {
  return nlohmann::json{{"device_id", device_id}, {"error", error}};
}

void publish_device_found(const vorla::VorlaClient& client, std::string_view id, std::string_view name,
                          std::string_view model, DeviceProtocol protocol) {
  client.emit(kDeviceFoundTopic, device_found_data(id, name, model, protocol));
}

void publish_mirroring_started(const vorla::VorlaClient& client, std::string_view device_id,
                               std::string_view device_name, DeviceProtocol protocol) {
  client.emit(kMirroringStartedTopic, mirroring_started_data(device_id, device_name, protocol));
}

void publish_mirroring_failed(const vorla::VorlaClient& client, std::string_view device_id, std::string_view error) {
  client.emit(kMirroringFailedTopic, mirroring_failed_data(device_id, error));
}

void publish_mirroring_stopped(const vorla::VorlaClient& client) {
  client.emit(kMirroringStoppedTopic, nlohmann::json::object());
}

void VorlaBusPublisher::device_found(std::string_view id, std::string_view name, std::string_view model,
                                     DeviceProtocol protocol) {
  publish_device_found(client_, id, name, model, protocol);
}
void VorlaBusPublisher::mirroring_started(std::string_view device_id, std::string_view device_name,
                                          DeviceProtocol protocol) {
  publish_mirroring_started(client_, device_id, device_name, protocol);
}
void VorlaBusPublisher::mirroring_failed(std::string_view device_id, std::string_view error) {
  publish_mirroring_failed(client_, device_id, error);
}
void VorlaBusPublisher::mirroring_stopped() { publish_mirroring_stopped(client_); }

void handle_bus_command(const vorla::BusEvent& event, CommandSender& commands) {
  std::string_view topic = event.event;
  if (topic.size() < kCommandPrefix.size() || topic.substr(0, kCommandPrefix.size()) != kCommandPrefix) return;
  std::string_view verb = topic.substr(kCommandPrefix.size());

  if (verb == "stop") {
    auto [reply_tx, reply_rx] = base::oneshot<CommandResult>();
    auto sent = commands.blocking_send(StopCast{std::move(reply_tx)});
    if (!sent) LOG_WARN(kTarget, "daemon actor unavailable, dropping vorla.command.cast.stop");
    return;
  }
  if (verb == "start") {
    const nlohmann::json& data = event.data;
    auto device_id = data.is_object() ? data.find("device_id") : data.end();
    if (!data.is_object() || device_id == data.end() || !device_id->is_string()) {
      LOG_WARN(kTarget, "vorla.command.cast.start missing a string \"device_id\", ignoring");
      return;
    }
    auto [reply_tx, reply_rx] = base::oneshot<CommandResult>();
    auto sent = commands.blocking_send(StartCast{device_id->get<std::string>(), std::move(reply_tx)});
    if (!sent) LOG_WARN(kTarget, "daemon actor unavailable, dropping vorla.command.cast.start");
    return;
  }
  LOG_INFO(kTarget, "ignoring unknown vorla.command.cast verb", base::log::field("verb", verb));
}

}  // namespace vorlacastd
