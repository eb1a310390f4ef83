#include "castwire/channels/media.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "castwire/channels/receiver.h"
#include "castwire/json.h"

namespace castwire {
namespace {

using json::Member;
using json::Presence;
using json::RecordTable;

constexpr int32_t kErrorCodes[] = {100, 101, 102, 103, 104, 110, 200, 201, 202, 203, 300, 301, 311, 312,
                                   313, 314, 315, 316, 321, 322, 331, 332, 400, 411, 412, 420, 421, 422,
                                   423, 431, 500, 600, 900, 901, 902, 903, 904, 905, 906, 999};

struct StatusReply {
  uint32_t request_id = 0;
  std::string type;
  std::vector<wire::Status> status;
};

struct RequestIdReply {
  uint32_t request_id = 0;
};

struct MediaErrorReply {
  int32_t detailed_error_code = 0;
  std::string type;
};

json::Read<StatusReply> read_status_reply(const Json::Value& v) {
  static const Member<StatusReply> members[] = {
      {"requestId", Presence::Defaulted, CASTWIRE_FIELD(StatusReply, request_id, json::read_u32)},
      {"type", Presence::Required, CASTWIRE_FIELD(StatusReply, type, json::read_string)},
      {"status", Presence::Required, CASTWIRE_FIELD(StatusReply, status, wire::read_media_status_list)},
  };
  return json::read_record(v, RecordTable<StatusReply>{"StatusReply", members});
}

json::Read<RequestIdReply> read_request_id_reply(const Json::Value& v, const char* name) {
  static const Member<RequestIdReply> members[] = {
      {"requestId", Presence::Required, CASTWIRE_FIELD(RequestIdReply, request_id, json::read_u32)},
  };
  return json::read_record(v, RecordTable<RequestIdReply>{name, members});
}

json::Read<MediaErrorReply> read_error_reply(const Json::Value& v) {
  static const Member<MediaErrorReply> members[] = {
      {"detailedErrorCode", Presence::Required,
       CASTWIRE_FIELD(MediaErrorReply, detailed_error_code, json::read_i32)},
      {"type", Presence::Required, CASTWIRE_FIELD(MediaErrorReply, type, json::read_string)},
  };
  return json::read_record(v, RecordTable<MediaErrorReply>{"MediaErrorReply", members});
}

void write_opt_string(std::string& out, const char* key, const std::optional<std::string>& v) {
  if (!v) return;
  out += fmt::format(",\"{}\":", key);
  json::write_string(out, *v);
}

void write_opt_u32(std::string& out, const char* key, const std::optional<uint32_t>& v) {
  if (v) out += fmt::format(",\"{}\":{}", key, *v);
}

void write_images(std::string& out, const std::vector<MediaImage>& images) {
  out += ",\"images\":[";
  for (size_t i = 0; i < images.size(); ++i) {
    if (i) out += ',';
    out += "{\"url\":";
    json::write_string(out, images[i].url);
    if (images[i].dimensions) {
      out += fmt::format(",\"width\":{},\"height\":{}", images[i].dimensions->first, images[i].dimensions->second);
    }
    out += '}';
  }
  out += ']';
}

// The members a metadata kind holds, laid out flat so they are written in the
// record's one fixed order.
struct FlatMetadata {
  uint32_t type = 0;
  std::optional<std::string> title, series_title, album_name, subtitle, album_artist, artist, composer;
  const std::vector<MediaImage>* images = nullptr;
  std::optional<std::string> release_date, original_air_date, creation_date_time, studio, location;
  std::optional<double> latitude, longitude;
  std::optional<uint32_t> season, episode, track_number, disc_number, width, height;
};

FlatMetadata flatten(const MediaMetadata& md) {
  FlatMetadata f;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MediaMetadata::Generic>) {
          f.type = 0;
          f.title = m.title;
          f.subtitle = m.subtitle;
          f.images = &m.images;
          f.release_date = m.release_date;
        } else if constexpr (std::is_same_v<T, MediaMetadata::Movie>) {
          f.type = 1;
          f.title = m.title;
          f.subtitle = m.subtitle;
          f.studio = m.studio;
          f.images = &m.images;
          f.release_date = m.release_date;
        } else if constexpr (std::is_same_v<T, MediaMetadata::TvShow>) {
          f.type = 2;
          f.series_title = m.series_title;
          f.subtitle = m.subtitle;
          f.season = m.season;
          f.episode = m.episode;
          f.images = &m.images;
          f.original_air_date = m.original_air_date;
        } else if constexpr (std::is_same_v<T, MediaMetadata::MusicTrack>) {
          f.type = 3;
          f.album_name = m.album_name;
          f.title = m.title;
          f.album_artist = m.album_artist;
          f.artist = m.artist;
          f.composer = m.composer;
          f.track_number = m.track_number;
          f.disc_number = m.disc_number;
          f.images = &m.images;
          f.release_date = m.release_date;
        } else {
          f.type = 4;
          f.title = m.title;
          f.artist = m.artist;
          f.location = m.location;
          if (m.coordinates) {
            f.latitude = m.coordinates->first;
            f.longitude = m.coordinates->second;
          }
          if (m.dimensions) {
            f.width = m.dimensions->first;
            f.height = m.dimensions->second;
          }
          f.creation_date_time = m.creation_date_time;
        }
      },
      md.value);
  return f;
}

void write_metadata(std::string& out, const MediaMetadata& md) {
  static const std::vector<MediaImage> kNoImages;
  FlatMetadata f = flatten(md);
  out += fmt::format("{{\"metadataType\":{}", f.type);
  write_opt_string(out, "title", f.title);
  write_opt_string(out, "seriesTitle", f.series_title);
  write_opt_string(out, "albumName", f.album_name);
  write_opt_string(out, "subtitle", f.subtitle);
  write_opt_string(out, "albumArtist", f.album_artist);
  write_opt_string(out, "artist", f.artist);
  write_opt_string(out, "composer", f.composer);
  write_images(out, f.images ? *f.images : kNoImages);
  write_opt_string(out, "releaseDate", f.release_date);
  write_opt_string(out, "originalAirDate", f.original_air_date);
  write_opt_string(out, "creationDateTime", f.creation_date_time);
  write_opt_string(out, "studio", f.studio);
  write_opt_string(out, "location", f.location);
  if (f.latitude) {
    out += ",\"latitude\":";
    json::write_f64(out, *f.latitude);
  }
  if (f.longitude) {
    out += ",\"longitude\":";
    json::write_f64(out, *f.longitude);
  }
  write_opt_u32(out, "season", f.season);
  write_opt_u32(out, "episode", f.episode);
  write_opt_u32(out, "trackNumber", f.track_number);
  write_opt_u32(out, "discNumber", f.disc_number);
  write_opt_u32(out, "width", f.width);
  write_opt_u32(out, "height", f.height);
  out += '}';
}

}  // namespace

Result<DetailedErrorCode> DetailedErrorCode::from_i32(int32_t value) {
  if (std::find(std::begin(kErrorCodes), std::end(kErrorCodes), value) != std::end(kErrorCodes)) {
    return DetailedErrorCode{static_cast<uint16_t>(value)};
  }
  return fail(ChannelError::conversion(fmt::format("media error code {} is not supported", value)));
}

std::string media_to_load_record(const MediaInfo& media) {
  std::string out = "{\"contentId\":";
  json::write_string(out, media.content_id);
  out += ",\"streamType\":";
  json::write_string(out, stream_type_text(media.stream_type));
  out += ",\"contentType\":";
  json::write_string(out, media.content_type);
  if (media.metadata) {
    out += ",\"metadata\":";
    write_metadata(out, *media.metadata);
  }
  if (media.duration) {
    out += ",\"duration\":";
    json::write_f32(out, *media.duration);
  }
  out += '}';
  return out;
}

Result<MediaReply> MediaChannel::parse(const RawMessage& message) {
  const std::string* text = message.payload.as_text();
  if (!text) return fail(ChannelError::internal("Binary payload is not supported!"));
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  std::string type = json::message_type(*v);
  if (type == "MEDIA_STATUS") {
    auto r = read_status_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    auto entries = media_status_entries_from_wire(r->status);
    if (!entries) return fail(entries.error());
    return MediaReply{MediaReply::Status{MediaStatus{r->request_id, std::move(*entries)}}};
  }
  if (type == "LOAD_CANCELLED" || type == "LOAD_FAILED" || type == "INVALID_PLAYER_STATE") {
    const char* name = type == "LOAD_CANCELLED" ? "LoadCancelledReply"
                       : type == "LOAD_FAILED"  ? "LoadFailedReply"
                                                : "InvalidPlayerStateReply";
    auto r = read_request_id_reply(*v, name);
    if (!r) return fail(ChannelError::json(r.error()));
    if (type == "LOAD_CANCELLED") return MediaReply{MediaReply::LoadCancelled{r->request_id}};
    if (type == "LOAD_FAILED") return MediaReply{MediaReply::LoadFailed{r->request_id}};
    return MediaReply{MediaReply::InvalidPlayerState{r->request_id}};
  }
  if (type == "INVALID_REQUEST") {
    auto r = read_invalid_request_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    return MediaReply{MediaReply::InvalidRequest{r->request_id, std::move(r->reason)}};
  }
  if (type == "ERROR") {
    auto r = read_error_reply(*v);
    if (!r) return fail(ChannelError::json(r.error()));
    auto code = DetailedErrorCode::from_i32(r->detailed_error_code);
    if (!code) return fail(code.error());
    return MediaReply{MediaReply::Error{*code}};
  }
  return MediaReply{MediaReply::NotImplemented{std::move(type), std::move(*v)}};
}

Result<MediaStatus> MediaChannel::load(std::string_view destination, std::string_view session_id,
                                       const MediaInfo& media) const {
  const uint32_t id = manager->generate_request_id();
  std::string request = fmt::format("{{\"requestId\":{},\"sessionId\":", id);
  json::write_string(request, session_id);
  request += ",\"type\":\"LOAD\",\"media\":";
  request += media_to_load_record(media);
  request += ",\"currentTime\":0.0,\"customData\":{},\"autoplay\":true}";
  RawMessage m{RawPayload::text(std::move(request)), std::string(kMediaNamespace), std::string(sender),
               std::string(destination)};
  if (auto s = manager->send(m); !s) return fail(s.error());

  size_t parked = 0;
  while (true) {
    auto in = manager->read();
    if (!in) return fail(in.error());
    if (in->namespace_ == kMediaNamespace) {
      auto reply = parse(*in);
      if (!reply) return fail(reply.error());
      if (auto* st = std::get_if<MediaReply::Status>(&reply->value)) {
        const auto& entries = st->status.entries;
        bool ours = st->status.request_id == id || std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
                      return e.media && e.media->content_id == media.content_id;
                    });
        if (ours) return std::move(st->status);
      } else if (auto* lc = std::get_if<MediaReply::LoadCancelled>(&reply->value); lc && lc->request_id == id) {
        return fail(ChannelError::internal("Load cancelled by another request."));
      } else if (auto* lf = std::get_if<MediaReply::LoadFailed>(&reply->value); lf && lf->request_id == id) {
        return fail(ChannelError::internal("Failed to load media."));
      } else if (auto* ip = std::get_if<MediaReply::InvalidPlayerState>(&reply->value);
                 ip && ip->request_id == id) {
        return fail(ChannelError::internal("Load failed because of invalid player state."));
      } else if (auto* ir = std::get_if<MediaReply::InvalidRequest>(&reply->value); ir && ir->request_id == id) {
        return fail(ChannelError::internal(fmt::format(
            "Load failed because of invalid media request (reason: {}).", ir->reason.value_or("UNKNOWN"))));
      }
    }
    if (auto p = manager->park_unrelated(std::move(*in), parked); !p) return fail(p.error());
  }
}

}  // namespace castwire
