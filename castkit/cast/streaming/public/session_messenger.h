// Carries the JSON session messages of one streaming session between the
// sender's session and the receiver, over a MessagePort. Requests are
// matched to their replies by sequence number, with a 4 s reply time-out.
// Everything runs on the task-runner thread.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_SESSION_MESSENGER_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_SESSION_MESSENGER_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "castkit/cast/streaming/public/message_port.h"
#include "castkit/cast/streaming/public/receiver_message.h"
#include "castkit/cast/streaming/sender_message.h"
#include "castkit/platform/api/task_runner.h"
#include "castkit/platform/base/error.h"
#include "castkit/util/weak_ptr.h"

namespace castkit::cast {

inline constexpr char kCastWebrtcNamespace[] = "urn:x-cast:com.google.cast.webrtc";
inline constexpr char kCastRemotingNamespace[] = "urn:x-cast:com.google.cast.remoting";

class SessionMessenger : public MessagePort::Client {
 public:
  using ErrorCallback = std::function<void(Error)>;

  SessionMessenger(MessagePort& port, std::string source_id, ErrorCallback cb);
  ~SessionMessenger() override;
  SessionMessenger(const SessionMessenger&) = delete;
  SessionMessenger& operator=(const SessionMessenger&) = delete;

  // Sends one JSON message on one of the two session namespaces.
  Error SendMessage(const std::string& destination_id, const std::string& message_namespace,
                    const Json::Value& message_root);

  void ReportError(Error error);

  // MessagePort::Client
  const std::string& source_id() override { return source_id_; }

 private:
  MessagePort* const message_port_;
  const std::string source_id_;
  ErrorCallback error_callback_;
};

class SenderSessionMessenger final : public SessionMessenger {
 public:
  using ReplyCallback = std::function<void(ErrorOr<ReceiverMessage>)>;
  using HandlerCallback = std::function<void(ReceiverMessage)>;

  static constexpr std::chrono::microseconds kReplyTimeout{4000000};

  SenderSessionMessenger(MessagePort& port, std::string source_id, std::string receiver_id,
                         ErrorCallback cb, TaskRunner& task_runner);
  ~SenderSessionMessenger() override;

  Error SendOutboundMessage(SenderMessage message);
  Error SendRequest(SenderMessage message, ReceiverMessage::Type reply_type, ReplyCallback cb);

  // Handlers of the RPC and INPUT messages from the receiver; none by
  // default, and then those messages are dropped.
  void SetRpcHandler(HandlerCallback handler) { rpc_handler_ = std::move(handler); }
  void SetInputHandler(HandlerCallback handler) { input_handler_ = std::move(handler); }

  // MessagePort::Client
  void OnMessage(const std::string& source_id, const std::string& message_namespace,
                 const std::string& message) override;
  void OnError(Error error) override;

 private:
  void OnReplyTimeout(int32_t sequence_number);

  TaskRunner& task_runner_;
  const std::string receiver_id_;
  std::vector<std::pair<int32_t, ReplyCallback>> awaiting_replies_;
  HandlerCallback rpc_handler_;
  HandlerCallback input_handler_;
  WeakPtrFactory<SenderSessionMessenger> weak_factory_{this};
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_SESSION_MESSENGER_H_
