// The service's bridge to the ecosystem bus: the events it publishes and the
// handler of the bus commands it subscribes to.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/commands.h"
#include "daemon/records.h"
#include "vorla-utils/vorla_client.h"

namespace vorlacastd {

// Topics and payloads of the published events ({"id","model","name",
// "protocol"}, {"device_id","device_name","protocol"}, {"device_id","error"}).
inline constexpr std::string_view kDeviceFoundTopic = "vorla.cast.device_found";
inline constexpr std::string_view kMirroringStartedTopic = "vorla.cast.mirroring_started";
inline constexpr std::string_view kMirroringFailedTopic = "vorla.cast.mirroring_failed";
inline constexpr std::string_view kMirroringStoppedTopic = "vorla.cast.mirroring_stopped";

nlohmann::json device_found_data(std::string_view id, std::string_view name, std::string_view model,
                                 DeviceProtocol protocol);
nlohmann::json mirroring_started_data(std::string_view device_id, std::string_view device_name,
                                      DeviceProtocol protocol);
nlohmann::json mirroring_failed_data(std::string_view device_id, std::string_view error);

void publish_device_found(const vorla::VorlaClient& client, std::string_view id, std::string_view name,
                          std::string_view model, DeviceProtocol protocol);
void publish_mirroring_started(const vorla::VorlaClient& client, std::string_view device_id,
                               std::string_view device_name, DeviceProtocol protocol);
void publish_mirroring_failed(const vorla::VorlaClient& client, std::string_view device_id, std::string_view error);
// "vorla.cast.mirroring_stopped" with the empty object.
void publish_mirroring_stopped(const vorla::VorlaClient& client);

// What the daemon publishes, as one interface so the actor and the main loop
// can be watched in tests. Publishing never fails to its caller.
class BusPublisher {
 public:
  virtual ~BusPublisher() = default;
  virtual void device_found(std::string_view id, std::string_view name, std::string_view model,
                            DeviceProtocol protocol) = 0;
  virtual void mirroring_started(std::string_view device_id, std::string_view device_name,
                                 DeviceProtocol protocol) = 0;
  virtual void mirroring_failed(std::string_view device_id, std::string_view error) = 0;
  virtual void mirroring_stopped() = 0;
};

// Publishes through a bus client.
class VorlaBusPublisher final : public BusPublisher {
 public:
  explicit VorlaBusPublisher(vorla::VorlaClient client) : client_(std::move(client)) {}
  void device_found(std::string_view id, std::string_view name, std::string_view model,
                    DeviceProtocol protocol) override;
  void mirroring_started(std::string_view device_id, std::string_view device_name, DeviceProtocol protocol) override;
  void mirroring_failed(std::string_view device_id, std::string_view error) override;
  void mirroring_stopped() override;

 private:
  vorla::VorlaClient client_;
};

// The bus command handler, run on the subscriber's plain thread: turns
// vorla.command.cast.start {device_id} and vorla.command.cast.stop into actor
// commands with a blocking send, dropping the reply receiver at once.
void handle_bus_command(const vorla::BusEvent& event, CommandSender& commands);

}  // namespace vorlacastd
