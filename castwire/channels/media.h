// The media namespace of an application: LOAD and the media replies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <json/json.h>

#include "castwire/channels/connection.h"
#include "castwire/error.h"
#include "castwire/message_manager.h"
#include "castwire/records.h"

namespace castwire {

inline constexpr std::string_view kMediaNamespace = "urn:x-cast:com.google.cast.media";

struct MediaStatus {
  uint32_t request_id = 0;  // 0 when the reply had none
  std::vector<MediaStatusEntry> entries;
};

// A detailed media error code of an ERROR reply (one of a fixed list).
struct DetailedErrorCode {
  uint16_t code = 0;
  static Result<DetailedErrorCode> from_i32(int32_t value);
  bool operator==(const DetailedErrorCode&) const = default;
};

struct MediaReply {
  struct Status {
    MediaStatus status;
  };
  struct LoadCancelled {
    uint32_t request_id = 0;
  };
  struct LoadFailed {
    uint32_t request_id = 0;
  };
  struct InvalidPlayerState {
    uint32_t request_id = 0;
  };
  struct InvalidRequest {
    uint32_t request_id = 0;
    std::optional<std::string> reason;
  };
  struct Error {
    DetailedErrorCode code;
  };
  struct NotImplemented {
    std::string type;
    Json::Value value;
  };
  std::variant<Status, LoadCancelled, LoadFailed, InvalidPlayerState, InvalidRequest, Error, NotImplemented> value;
};

// The "media" member of a LOAD request, written compactly in fixed member order.
std::string media_to_load_record(const MediaInfo& media);

struct MediaChannel {
  std::string_view sender = kSenderId;
  std::shared_ptr<MessageManager> manager;

  Result<MediaStatus> load(std::string_view destination, std::string_view session_id, const MediaInfo& media) const;
  static Result<MediaReply> parse(const RawMessage& message);
};

}  // namespace castwire
