#include "castwire/records.h"

#include <fmt/format.h>

namespace castwire {

using json::Member;
using json::Presence;
using json::RecordTable;

// ---- receiver status ----

namespace {

json::Read<AppNamespace> read_app_namespace(const Json::Value& v) {
  static const Member<AppNamespace> members[] = {
      {"name", Presence::Required, CASTWIRE_FIELD(AppNamespace, name, json::read_string)},
  };
  return json::read_record(v, RecordTable<AppNamespace>{"AppNamespace", members});
}

json::Read<std::vector<AppNamespace>> read_app_namespaces(const Json::Value& v) {
  return json::read_list<AppNamespace>(v, read_app_namespace);
}

json::Read<Application> read_application(const Json::Value& v) {
  static const Member<Application> members[] = {
      {"appId", Presence::Required, CASTWIRE_FIELD(Application, app_id, json::read_string)},
      {"sessionId", Presence::Required, CASTWIRE_FIELD(Application, session_id, json::read_string)},
      {"transportId", Presence::Defaulted, CASTWIRE_FIELD(Application, transport_id, json::read_string)},
      {"namespaces", Presence::Defaulted, CASTWIRE_FIELD(Application, namespaces, read_app_namespaces)},
      {"displayName", Presence::Required, CASTWIRE_FIELD(Application, display_name, json::read_string)},
      {"statusText", Presence::Required, CASTWIRE_FIELD(Application, status_text, json::read_string)},
  };
  return json::read_record(v, RecordTable<Application>{"Application", members});
}

json::Read<std::vector<Application>> read_applications(const Json::Value& v) {
  return json::read_list<Application>(v, read_application);
}

json::Read<Volume> read_volume(const Json::Value& v) {
  static const Member<Volume> members[] = {
      {"level", Presence::Optional, CASTWIRE_FIELD(Volume, level, json::read_f32)},
      {"muted", Presence::Optional, CASTWIRE_FIELD(Volume, muted, json::read_bool)},
  };
  return json::read_record(v, RecordTable<Volume>{"Volume", members});
}

}  // namespace

json::Read<Status> read_receiver_status(const Json::Value& v) {
  static const Member<Status> members[] = {
      {"applications", Presence::Defaulted, CASTWIRE_FIELD(Status, applications, read_applications)},
      {"isActiveInput", Presence::Defaulted, CASTWIRE_FIELD(Status, is_active_input, json::read_bool)},
      {"isStandBy", Presence::Defaulted, CASTWIRE_FIELD(Status, is_stand_by, json::read_bool)},
      {"volume", Presence::Required, CASTWIRE_FIELD(Status, volume, read_volume)},
  };
  return json::read_record(v, RecordTable<Status>{"Status", members});
}

// ---- media metadata ----

namespace wire {
namespace {

json::Read<Image> read_image(const Json::Value& v) {
  static const Member<Image> members[] = {
      {"url", Presence::Required, CASTWIRE_FIELD(Image, url, json::read_string)},
      {"width", Presence::Optional, CASTWIRE_FIELD(Image, width, json::read_u32)},
      {"height", Presence::Optional, CASTWIRE_FIELD(Image, height, json::read_u32)},
  };
  return json::read_record(v, RecordTable<Image>{"Image", members});
}

json::Read<std::vector<Image>> read_images(const Json::Value& v) { return json::read_list<Image>(v, read_image); }

}  // namespace

json::Read<Metadata> read_metadata(const Json::Value& v) {
  using json::read_f64;
  using json::read_string;
  using json::read_u32;
  constexpr auto O = Presence::Optional;
  static const Member<Metadata> members[] = {
      {"metadataType", Presence::Required, CASTWIRE_FIELD(Metadata, metadata_type, read_u32)},
      {"title", O, CASTWIRE_FIELD(Metadata, title, read_string)},
      {"seriesTitle", O, CASTWIRE_FIELD(Metadata, series_title, read_string)},
      {"albumName", O, CASTWIRE_FIELD(Metadata, album_name, read_string)},
      {"subtitle", O, CASTWIRE_FIELD(Metadata, subtitle, read_string)},
      {"albumArtist", O, CASTWIRE_FIELD(Metadata, album_artist, read_string)},
      {"artist", O, CASTWIRE_FIELD(Metadata, artist, read_string)},
      {"composer", O, CASTWIRE_FIELD(Metadata, composer, read_string)},
      {"images", Presence::Required, CASTWIRE_FIELD(Metadata, images, read_images)},
      {"releaseDate", O, CASTWIRE_FIELD(Metadata, release_date, read_string)},
      {"originalAirDate", O, CASTWIRE_FIELD(Metadata, original_air_date, read_string)},
      {"creationDateTime", O, CASTWIRE_FIELD(Metadata, creation_date_time, read_string)},
      {"studio", O, CASTWIRE_FIELD(Metadata, studio, read_string)},
      {"location", O, CASTWIRE_FIELD(Metadata, location, read_string)},
      {"latitude", O, CASTWIRE_FIELD(Metadata, latitude, read_f64)},
      {"longitude", O, CASTWIRE_FIELD(Metadata, longitude, read_f64)},
      {"season", O, CASTWIRE_FIELD(Metadata, season, read_u32)},
      {"episode", O, CASTWIRE_FIELD(Metadata, episode, read_u32)},
      {"trackNumber", O, CASTWIRE_FIELD(Metadata, track_number, read_u32)},
      {"discNumber", O, CASTWIRE_FIELD(Metadata, disc_number, read_u32)},
      {"width", O, CASTWIRE_FIELD(Metadata, width, read_u32)},
      {"height", O, CASTWIRE_FIELD(Metadata, height, read_u32)},
  };
  return json::read_record(v, RecordTable<Metadata>{"Metadata", members});
}

}  // namespace wire

std::vector<MediaImage> MediaImage::from_wire_list(const std::vector<wire::Image>& images) {
  std::vector<MediaImage> out;
  out.reserve(images.size());
  for (const auto& i : images) {
    MediaImage m{i.url, std::nullopt};
    if (i.width && i.height) m.dimensions = std::pair{*i.width, *i.height};
    out.push_back(std::move(m));
  }
  return out;
}

Result<MediaMetadata> MediaMetadata::from_wire(const wire::Metadata& m) {
  switch (m.metadata_type) {
    case 0:
      return MediaMetadata{Generic{m.title, m.subtitle, MediaImage::from_wire_list(m.images), m.release_date}};
    case 1:
      return MediaMetadata{
          Movie{m.title, m.subtitle, m.studio, MediaImage::from_wire_list(m.images), m.release_date}};
    case 2:
      return MediaMetadata{TvShow{m.series_title, m.subtitle, MediaImage::from_wire_list(m.images),
                                  m.original_air_date, m.season, m.episode}};
    case 3:
      return MediaMetadata{MusicTrack{m.title, m.album_name, m.album_artist, m.artist, m.composer,
                                      MediaImage::from_wire_list(m.images), m.release_date, m.track_number,
                                      m.disc_number}};
    case 4: {
      Photo p{m.title, m.artist, m.creation_date_time, m.location, std::nullopt, std::nullopt};
      if (m.latitude && m.longitude) p.coordinates = std::pair{*m.latitude, *m.longitude};
      if (m.width && m.height) p.dimensions = std::pair{*m.width, *m.height};
      return MediaMetadata{std::move(p)};
    }
    default:
      return fail(ChannelError::conversion(fmt::format("Bad metadataType {}", m.metadata_type)));
  }
}

// ---- media status ----

Result<PlayerState> player_state_from_text(std::string_view text) {
  if (text == "IDLE") return PlayerState::Idle;
  if (text == "PLAYING") return PlayerState::Playing;
  if (text == "BUFFERING") return PlayerState::Buffering;
  if (text == "PAUSED") return PlayerState::Paused;
  return fail(ChannelError::internal(fmt::format("Unknown player state {}", text)));
}

Result<IdleReason> idle_reason_from_text(std::string_view text) {
  if (text == "CANCELLED") return IdleReason::Cancelled;
  if (text == "INTERRUPTED") return IdleReason::Interrupted;
  if (text == "FINISHED") return IdleReason::Finished;
  if (text == "ERROR") return IdleReason::Error;
  return fail(ChannelError::internal(fmt::format("Unknown idle reason {}", text)));
}

StreamType stream_type_from_text(std::string_view text) {
  if (text == "BUFFERED" || text == "buffered") return StreamType::Buffered;
  if (text == "LIVE" || text == "live") return StreamType::Live;
  return StreamType::None;
}

const char* stream_type_text(StreamType t) {
  switch (t) {
    case StreamType::Buffered: return "BUFFERED";
    case StreamType::Live: return "LIVE";
    default: return "NONE";
  }
}

namespace wire {

json::Read<Media> read_media(const Json::Value& v) {
  static const Member<Media> members[] = {
      {"contentId", Presence::Required, CASTWIRE_FIELD(Media, content_id, json::read_string)},
      {"streamType", Presence::Defaulted, CASTWIRE_FIELD(Media, stream_type, json::read_string)},
      {"contentType", Presence::Required, CASTWIRE_FIELD(Media, content_type, json::read_string)},
      {"metadata", Presence::Optional, CASTWIRE_FIELD(Media, metadata, read_metadata)},
      {"duration", Presence::Optional, CASTWIRE_FIELD(Media, duration, json::read_f32)},
  };
  return json::read_record(v, RecordTable<Media>{"Media", members});
}

namespace {

json::Read<ExtendedStatus> read_extended_status(const Json::Value& v) {
  static const Member<ExtendedStatus> members[] = {
      {"playerState", Presence::Required, CASTWIRE_FIELD(ExtendedStatus, player_state, json::read_string)},
      {"mediaSessionId", Presence::Optional, CASTWIRE_FIELD(ExtendedStatus, media_session_id, json::read_i32)},
      {"media", Presence::Optional, CASTWIRE_FIELD(ExtendedStatus, media, read_media)},
  };
  return json::read_record(v, RecordTable<ExtendedStatus>{"ExtendedStatus", members});
}

}  // namespace

json::Read<Status> read_media_status(const Json::Value& v) {
  constexpr auto O = Presence::Optional;
  constexpr auto R = Presence::Required;
  static const Member<Status> members[] = {
      {"mediaSessionId", R, CASTWIRE_FIELD(Status, media_session_id, json::read_i32)},
      {"media", O, CASTWIRE_FIELD(Status, media, read_media)},
      {"playbackRate", R, CASTWIRE_FIELD(Status, playback_rate, json::read_f32)},
      {"playerState", R, CASTWIRE_FIELD(Status, player_state, json::read_string)},
      {"currentItemId", O, CASTWIRE_FIELD(Status, current_item_id, json::read_u16)},
      {"loadingItemId", O, CASTWIRE_FIELD(Status, loading_item_id, json::read_u16)},
      {"preloadedItemId", O, CASTWIRE_FIELD(Status, preloaded_item_id, json::read_u16)},
      {"idleReason", O, CASTWIRE_FIELD(Status, idle_reason, json::read_string)},
      {"extendedStatus", O, CASTWIRE_FIELD(Status, extended_status, read_extended_status)},
      {"currentTime", O, CASTWIRE_FIELD(Status, current_time, json::read_f32)},
      {"supportedMediaCommands", R, CASTWIRE_FIELD(Status, supported_media_commands, json::read_u32)},
  };
  return json::read_record(v, RecordTable<Status>{"Status", members});
}

json::Read<std::vector<Status>> read_media_status_list(const Json::Value& v) {
  return json::read_list<Status>(v, read_media_status);
}

}  // namespace wire

Result<MediaInfo> MediaInfo::from_wire(const wire::Media& m) {
  MediaInfo out;
  out.content_id = m.content_id;
  out.content_type = m.content_type;
  out.stream_type = stream_type_from_text(m.stream_type);
  if (m.metadata) {
    auto md = MediaMetadata::from_wire(*m.metadata);
    if (!md) return fail(md.error());
    out.metadata = std::move(*md);
  }
  out.duration = m.duration;
  return out;
}

Result<MediaExtendedStatus> MediaExtendedStatus::from_wire(const wire::ExtendedStatus& s) {
  if (s.player_state != "LOADING") {
    return fail(ChannelError::internal(fmt::format("Unknown extended player state {}", s.player_state)));
  }
  MediaExtendedStatus out;
  out.media_session_id = s.media_session_id;
  if (s.media) {
    auto m = MediaInfo::from_wire(*s.media);
    if (!m) return fail(m.error());
    out.media = std::move(*m);
  }
  return out;
}

Result<MediaStatusEntry> MediaStatusEntry::from_wire(const wire::Status& s) {
  MediaStatusEntry out;
  if (s.media) {
    auto m = MediaInfo::from_wire(*s.media);
    if (!m) return fail(m.error());
    out.media = std::move(*m);
  }
  auto ps = player_state_from_text(s.player_state);
  if (!ps) return fail(ps.error());
  out.player_state = *ps;
  if (s.idle_reason) {
    auto ir = idle_reason_from_text(*s.idle_reason);
    if (!ir) return fail(ir.error());
    out.idle_reason = *ir;
  }
  if (s.extended_status) {
    auto es = MediaExtendedStatus::from_wire(*s.extended_status);
    if (!es) return fail(es.error());
    out.extended_status = std::move(*es);
  }
  out.media_session_id = s.media_session_id;
  out.playback_rate = s.playback_rate;
  out.current_item_id = s.current_item_id;
  out.loading_item_id = s.loading_item_id;
  out.preloaded_item_id = s.preloaded_item_id;
  out.current_time = s.current_time;
  out.supported_media_commands = s.supported_media_commands;
  return out;
}

Result<std::vector<MediaStatusEntry>> media_status_entries_from_wire(const std::vector<wire::Status>& list) {
  std::vector<MediaStatusEntry> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    auto e = MediaStatusEntry::from_wire(s);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace castwire
