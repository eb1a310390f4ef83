// The receiver platform ("receiver-0"): launch and stop applications.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <json/json.h>

#include "castwire/channels/connection.h"
#include "castwire/error.h"
#include "castwire/message_manager.h"
#include "castwire/records.h"

namespace castwire {

inline constexpr std::string_view kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";

struct CastApp {
  enum class Kind { DefaultMediaReceiver, Backdrop, YouTube, Custom };
  Kind kind = Kind::DefaultMediaReceiver;
  std::string custom_id;  // Custom only

  static CastApp custom(std::string app_id) { return {Kind::Custom, std::move(app_id)}; }
  // The app id text: "CC1AD845", "E8C28D3C", "233637DE" or the custom id.
  std::string app_id() const;
  // DefaultMediaReceiver, Backdrop, YouTube or Custom("<id>").
  std::string debug_form() const;
};

struct ReceiverReply {
  struct Status {
    uint32_t request_id = 0;
    castwire::Status status;
  };
  struct LaunchError {
    uint32_t request_id = 0;
    std::optional<std::string> reason;
  };
  struct InvalidRequest {
    uint32_t request_id = 0;
    std::optional<std::string> reason;
  };
  struct NotImplemented {
    std::string type;
    Json::Value value;
  };
  std::variant<Status, LaunchError, InvalidRequest, NotImplemented> value;
};

// The INVALID_REQUEST record shared by the receiver and media namespaces.
struct InvalidRequestReply {
  uint32_t request_id = 0;
  std::string type;
  std::optional<std::string> reason;
};
json::Read<InvalidRequestReply> read_invalid_request_reply(const Json::Value& v);

struct ReceiverChannel {
  std::string_view sender = kSenderId;
  std::string_view receiver = kReceiverId;
  std::shared_ptr<MessageManager> manager;

  // Launches the application and returns its entry of the receiver status:
  // the one with the launched app id, else the first.
  Result<Application> launch_app(const CastApp& app) const;
  Result<void> stop_app(std::string_view session_id) const;
  static Result<ReceiverReply> parse(const RawMessage& message);
};

}  // namespace castwire
