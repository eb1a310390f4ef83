#include "caststream/message_port_bridge.h"

#include "castkit/util/logging.h"

namespace vorlacast_caststream {

MessagePortBridge::MessagePortBridge(void* user_data, vorlacast_caststream_send_fn send_fn)
    : user_data_(user_data), send_fn_(send_fn) {
  CK_CHECK(send_fn_);
}

void MessagePortBridge::PostMessage(const std::string& destination_id,
                                    const std::string& message_namespace,
                                    const std::string& message) {
  send_fn_(user_data_, destination_id.data(), destination_id.size(), message_namespace.data(),
           message_namespace.size(), message.data(), message.size());
}

void MessagePortBridge::DeliverMessage(const std::string& source_id,
                                       const std::string& message_namespace,
                                       const std::string& message) {
  if (client_ != nullptr) {
    client_->OnMessage(source_id, message_namespace, message);
  }
}

}  // namespace vorlacast_caststream
