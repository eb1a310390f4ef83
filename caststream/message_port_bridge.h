// The session messenger's port over the flat interface: outgoing messages
// leave through the caller's send callback, incoming ones (handed to
// vorlacast_caststream_sender_on_message) go to the registered client. No
// queue, no copy; everything on the task-runner thread.
#ifndef CASTSTREAM_MESSAGE_PORT_BRIDGE_H_
#define CASTSTREAM_MESSAGE_PORT_BRIDGE_H_

#include <string>

#include "castkit/cast/streaming/public/message_port.h"
#include "caststream/caststream.h"

namespace vorlacast_caststream {

class MessagePortBridge final : public castkit::cast::MessagePort {
 public:
  MessagePortBridge(void* user_data, vorlacast_caststream_send_fn send_fn);
  ~MessagePortBridge() override = default;

  // MessagePort
  void SetClient(Client& client) override { client_ = &client; }
  void ResetClient() override { client_ = nullptr; }
  void PostMessage(const std::string& destination_id, const std::string& message_namespace,
                   const std::string& message) override;

  // One incoming message; dropped when no client is set.
  void DeliverMessage(const std::string& source_id, const std::string& message_namespace,
                      const std::string& message);

 private:
  void* const user_data_;
  const vorlacast_caststream_send_fn send_fn_;
  Client* client_ = nullptr;
};

}  // namespace vorlacast_caststream

#endif  // CASTSTREAM_MESSAGE_PORT_BRIDGE_H_
