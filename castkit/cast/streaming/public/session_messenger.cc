#include "castkit/cast/streaming/public/session_messenger.h"

#include <algorithm>

#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

constexpr char kWildcardSourceId[] = "*";

// The stream keys of an OFFER are secrets: a copy of |value| with their
// values replaced, for diagnostics.
Json::Value RedactSecrets(const Json::Value& value) {
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& element : value) {
      copy.append(RedactSecrets(element));
    }
    return copy;
  }
  if (!value.isObject()) {
    return value;
  }
  Json::Value copy(Json::objectValue);
  for (const std::string& name : value.getMemberNames()) {
    if (name == "aesKey" || name == "aesIvMask") {
      copy[name] = "<redacted>";
    } else {
      copy[name] = RedactSecrets(value[name]);
    }
  }
  return copy;
}

}  // namespace

SessionMessenger::SessionMessenger(MessagePort& port, std::string source_id, ErrorCallback cb)
    : message_port_(&port), source_id_(std::move(source_id)), error_callback_(std::move(cb)) {
  CK_CHECK(!source_id_.empty());
  CK_CHECK(error_callback_);
  message_port_->SetClient(*this);
}

SessionMessenger::~SessionMessenger() {
  message_port_->ResetClient();
}

Error SessionMessenger::SendMessage(const std::string& destination_id,
                                    const std::string& message_namespace,
                                    const Json::Value& message_root) {
  const std::string& namespace_ = message_namespace;
  CK_CHECK(namespace_ == kCastRemotingNamespace || namespace_ == kCastWebrtcNamespace);
  ErrorOr<std::string> body = json::Stringify(message_root);
  if (body.is_error()) {
    return std::move(body.error());
  }
  CK_LOG_VERBOSE << "Sending message: DESTINATION[" << destination_id << "], NAMESPACE["
                 << message_namespace << "], BODY:\n"
                 << json::Stringify(RedactSecrets(message_root)).value();
  message_port_->PostMessage(destination_id, message_namespace, body.value());
  return Error::None();
}

void SessionMessenger::ReportError(Error error) {
  error_callback_(std::move(error));
}

SenderSessionMessenger::SenderSessionMessenger(MessagePort& port, std::string source_id,
                                               std::string receiver_id, ErrorCallback cb,
                                               TaskRunner& task_runner)
    : SessionMessenger(port, std::move(source_id), std::move(cb)),
      task_runner_(task_runner),
      receiver_id_(std::move(receiver_id)) {}

SenderSessionMessenger::~SenderSessionMessenger() = default;

Error SenderSessionMessenger::SendOutboundMessage(SenderMessage message) {
  const char* message_namespace =
      (message.type == SenderMessage::Type::kRpc || message.type == SenderMessage::Type::kInput)
          ? kCastRemotingNamespace
          : kCastWebrtcNamespace;
  ErrorOr<Json::Value> jsonified = message.ToJson();
  CK_CHECK(jsonified.is_value()) << "Tried to send an invalid message";
  return SessionMessenger::SendMessage(receiver_id_, message_namespace, jsonified.value());
}

Error SenderSessionMessenger::SendRequest(SenderMessage message,
                                          ReceiverMessage::Type reply_type,
                                          ReplyCallback cb) {
  CK_CHECK(reply_type != ReceiverMessage::Type::kRpc);
  CK_CHECK(reply_type != ReceiverMessage::Type::kInput);
  if (!cb) {
    return Error(Error::Code::kParameterInvalid, "Must provide a reply callback");
  }
  const int32_t sequence_number = message.sequence_number;
  Error error = SendOutboundMessage(std::move(message));
  if (!error.ok()) {
    return error;
  }
  awaiting_replies_.emplace_back(sequence_number, std::move(cb));
  task_runner_.PostTaskWithDelay(
      [weak = weak_factory_.GetWeakPtr(), sequence_number] {
        if (SenderSessionMessenger* self = weak.get()) {
          self->OnReplyTimeout(sequence_number);
        }
      },
      kReplyTimeout);
  return Error::None();
}

void SenderSessionMessenger::OnMessage(const std::string& source_id,
                                       const std::string& message_namespace,
                                       const std::string& message) {
  if (source_id != receiver_id_ && source_id != kWildcardSourceId) {
    return;
  }
  if (message_namespace != kCastWebrtcNamespace && message_namespace != kCastRemotingNamespace) {
    return;
  }

  ErrorOr<Json::Value> root = json::Parse(message);
  if (root.is_error()) {
    ReportError(std::move(root.error()));
    return;
  }
  if (!root.value().isObject()) {
    ReportError(Error(Error::Code::kJsonParseError, "Message is not a JSON object"));
    return;
  }

  ErrorOr<ReceiverMessage> parsed = ReceiverMessage::Parse(root.value());
  if (parsed.is_error()) {
    ReportError(std::move(parsed.error()));
    return;
  }
  ReceiverMessage& receiver_message = parsed.value();

  if (receiver_message.type == ReceiverMessage::Type::kRpc) {
    if (rpc_handler_) {
      rpc_handler_(receiver_message);
    }
    return;
  }
  if (receiver_message.type == ReceiverMessage::Type::kInput) {
    if (input_handler_) {
      input_handler_(receiver_message);
    }
    return;
  }

  auto it = std::find_if(awaiting_replies_.begin(), awaiting_replies_.end(),
                         [&](const auto& entry) {
                           return entry.first == receiver_message.sequence_number;
                         });
  // An ANSWER without a readable seqNum can only be the reply to a waiting
  // OFFER, the one request an ANSWER answers; it goes to the oldest, which
  // refuses it as invalid, instead of leaving the OFFER to time out.
  if (it == awaiting_replies_.end() && receiver_message.type == ReceiverMessage::Type::kAnswer &&
      receiver_message.sequence_number < 0 && !awaiting_replies_.empty()) {
    it = awaiting_replies_.begin();
  }
  if (it == awaiting_replies_.end()) {
    return;
  }
  ReplyCallback callback = std::move(it->second);
  awaiting_replies_.erase(it);
  callback(std::move(parsed));
}

void SenderSessionMessenger::OnError(Error error) {
  ReportError(std::move(error));
}

void SenderSessionMessenger::OnReplyTimeout(int32_t sequence_number) {
  auto it = std::find_if(awaiting_replies_.begin(), awaiting_replies_.end(),
                         [&](const auto& entry) { return entry.first == sequence_number; });
  if (it == awaiting_replies_.end()) {
    return;
  }
  CK_LOG_VERBOSE << "Reply was an error with due to timeout for sequence number: "
                 << sequence_number;
  ReplyCallback callback = std::move(it->second);
  awaiting_replies_.erase(it);
  std::ostringstream text;
  text << "message timed out; max delay of " << Clock::duration(kReplyTimeout);
  callback(Error(Error::Code::kMessageTimeout, text.str()));
}

}  // namespace castkit::cast
