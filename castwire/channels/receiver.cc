#include "castwire/channels/receiver.h"

#include <algorithm>

#include <fmt/format.h>

#include "castwire/cast_message.h"
#include "castwire/json.h"

namespace castwire {
namespace {

using json::Member;
using json::Presence;
using json::RecordTable;

struct StatusReply {
  uint32_t request_id = 0;
  std::string type;
  castwire::Status status;
};

struct LaunchErrorReply {
  uint32_t request_id = 0;
  std::string type;
  std::optional<std::string> reason;
};

json::Read<StatusReply> read_status_reply(const Json::Value& v) {
  static const Member<StatusReply> members[] = {
      {"requestId", Presence::Required, CASTWIRE_FIELD(StatusReply, request_id, json::read_u32)},
      {"type", Presence::Required, CASTWIRE_FIELD(StatusReply, type, json::read_string)},
      {"status", Presence::Required, CASTWIRE_FIELD(StatusReply, status, read_receiver_status)},
  };
  return json::read_record(v, RecordTable<StatusReply>{"StatusReply", members});
}

json::Read<LaunchErrorReply> read_launch_error_reply(const Json::Value& v) {
  static const Member<LaunchErrorReply> members[] = {
      {"requestId", Presence::Required, CASTWIRE_FIELD(LaunchErrorReply, request_id, json::read_u32)},
      {"type", Presence::Required, CASTWIRE_FIELD(LaunchErrorReply, type, json::read_string)},
      {"reason", Presence::Optional, CASTWIRE_FIELD(LaunchErrorReply, reason, json::read_string)},
  };
  return json::read_record(v, RecordTable<LaunchErrorReply>{"LaunchErrorReply", members});
}

std::string launch_request(uint32_t request_id, std::string_view app_id) {
  std::string out;
  out.reserve(128);
  out += fmt::format("{{\"requestId\":{},\"type\":\"LAUNCH\",\"appId\":", request_id);
  json::write_string(out, app_id);
  out += "}";
  return out;
}

std::string stop_request(uint32_t request_id, std::string_view session_id) {
  std::string out;
  out.reserve(128);
  out += fmt::format("{{\"requestId\":{},\"type\":\"STOP\",\"sessionId\":", request_id);
  json::write_string(out, session_id);
  out += "}";
  return out;
}

ChannelError launch_refused(const std::optional<std::string>& reason) {
  return ChannelError::internal(fmt::format("Could not run application ({}).", reason.value_or("Unknown")));
}

// Reads until `match` settles the request; every other message is parked.
// `match` returns nothing to keep waiting.
template <typename T, typename Match>
Result<T> wait_for_reply(MessageManager& manager, Match match) {
  size_t parked = 0;
  while (true) {
    auto m = manager.read();
    if (!m) return fail(m.error());
    if (m->namespace_ == kReceiverNamespace) {
      auto reply = ReceiverChannel::parse(*m);
      if (!reply) return fail(reply.error());
      std::optional<Result<T>> settled = match(*reply);
      if (settled) return std::move(*settled);
    }
    if (auto p = manager.park_unrelated(std::move(*m), parked); !p) return fail(p.error());
  }
}

}  // namespace

json::Read<InvalidRequestReply> read_invalid_request_reply(const Json::Value& v) {
  static const Member<InvalidRequestReply> members[] = {
      {"requestId", Presence::Required, CASTWIRE_FIELD(InvalidRequestReply, request_id, json::read_u32)},
      {"type", Presence::Required, CASTWIRE_FIELD(InvalidRequestReply, type, json::read_string)},
      {"reason", Presence::Optional, CASTWIRE_FIELD(InvalidRequestReply, reason, json::read_string)},
  };
  return json::read_record(v, RecordTable<InvalidRequestReply>{"InvalidRequestReply", members});
}

std::string CastApp::app_id() const {
  switch (kind) {
    case Kind::DefaultMediaReceiver: return "CC1AD845";
    case Kind::Backdrop: return "E8C28D3C";
    case Kind::YouTube: return "233637DE";
    default: return custom_id;
  }
}

std::string CastApp::debug_form() const {
  switch (kind) {
    case Kind::DefaultMediaReceiver: return "DefaultMediaReceiver";
    case Kind::Backdrop: return "Backdrop";
    case Kind::YouTube: return "YouTube";
    default: return "Custom(" + debug_quote(custom_id) + ")";
  }
}

Result<ReceiverReply> ReceiverChannel::parse(const RawMessage& message) {
  const std::string* text = message.payload.as_text();
  if (!text) return fail(ChannelError::internal("Binary payload is not supported!"));
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  std::string type = json::message_type(*v);
  if (type == "RECEIVER_STATUS") {
    auto r = read_status_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    return ReceiverReply{ReceiverReply::Status{r->request_id, std::move(r->status)}};
  }
  if (type == "LAUNCH_ERROR") {
    auto r = read_launch_error_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    return ReceiverReply{ReceiverReply::LaunchError{r->request_id, std::move(r->reason)}};
  }
  if (type == "INVALID_REQUEST") {
    auto r = read_invalid_request_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    return ReceiverReply{ReceiverReply::InvalidRequest{r->request_id, std::move(r->reason)}};
  }
  return ReceiverReply{ReceiverReply::NotImplemented{std::move(type), std::move(*v)}};
}

Result<Application> ReceiverChannel::launch_app(const CastApp& app) const {
  const uint32_t id = manager->generate_request_id();
  const std::string app_id = app.app_id();
  RawMessage request{RawPayload::text(launch_request(id, app_id)), std::string(kReceiverNamespace),
                     std::string(sender), std::string(receiver)};
  if (auto s = manager->send(request); !s) return fail(s.error());
  return wait_for_reply<Application>(*manager, [&](ReceiverReply& reply) -> std::optional<Result<Application>> {
    if (auto* st = std::get_if<ReceiverReply::Status>(&reply.value); st && st->request_id == id) {
      auto& apps = st->status.applications;
      if (apps.empty()) return Result<Application>(fail(launch_refused(std::nullopt)));
      auto it = std::find_if(apps.begin(), apps.end(), [&](const Application& a) { return a.app_id == app_id; });
      Application chosen = std::move(it != apps.end() ? *it : apps.front());
      // Without a transport id the application cannot be addressed.
      if (chosen.transport_id.empty()) return Result<Application>(fail(launch_refused(std::nullopt)));
      return Result<Application>(std::move(chosen));
    }
    if (auto* le = std::get_if<ReceiverReply::LaunchError>(&reply.value); le && le->request_id == id) {
      return Result<Application>(fail(launch_refused(le->reason)));
    }
    return std::nullopt;
  });
}

Result<void> ReceiverChannel::stop_app(std::string_view session_id) const {
  const uint32_t id = manager->generate_request_id();
  RawMessage request{RawPayload::text(stop_request(id, session_id)), std::string(kReceiverNamespace),
                     std::string(sender), std::string(receiver)};
  if (auto s = manager->send(request); !s) return fail(s.error());
  return wait_for_reply<void>(*manager, [&](ReceiverReply& reply) -> std::optional<Result<void>> {
    if (auto* st = std::get_if<ReceiverReply::Status>(&reply.value); st && st->request_id == id) {
      return Result<void>();
    }
    if (auto* ir = std::get_if<ReceiverReply::InvalidRequest>(&reply.value); ir && ir->request_id == id) {
      return Result<void>(
          fail(ChannelError::internal(fmt::format("Invalid request ({}).", ir->reason.value_or("Unknown")))));
    }
    return std::nullopt;
  });
}

}  // namespace castwire
