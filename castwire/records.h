// Records read from receiver payloads: the receiver status (what runs on the
// receiver), the media status entries and the media metadata, each on the
// wire level (as the receiver wrote it) and, for media, the typed level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <json/json.h>

#include "castwire/error.h"
#include "castwire/json.h"

namespace castwire {

// ---- receiver status ----

struct AppNamespace {
  std::string name;
  bool operator==(const AppNamespace&) const = default;
};

struct Application {
  std::string app_id;
  std::string session_id;
  std::string transport_id;  // empty when absent
  std::vector<AppNamespace> namespaces;
  std::string display_name;
  std::string status_text;
  bool operator==(const Application&) const = default;
};

struct Volume {
  std::optional<float> level;
  std::optional<bool> muted;
  bool operator==(const Volume&) const = default;
};

// The receiver's `status` object of a RECEIVER_STATUS.
struct Status {
  std::vector<Application> applications;
  bool is_active_input = false;
  bool is_stand_by = false;
  Volume volume;
  bool operator==(const Status&) const = default;
};

json::Read<Status> read_receiver_status(const Json::Value& v);

// ---- media metadata ----

namespace wire {

struct Image {
  std::string url;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

struct Metadata {
  uint32_t metadata_type = 0;
  std::optional<std::string> title, series_title, album_name, subtitle, album_artist, artist, composer;
  std::vector<Image> images;
  std::optional<std::string> release_date, original_air_date, creation_date_time, studio, location;
  std::optional<double> latitude, longitude;
  std::optional<uint32_t> season, episode, track_number, disc_number, width, height;
};

json::Read<Metadata> read_metadata(const Json::Value& v);

}  // namespace wire

struct MediaImage {
  std::string url;
  std::optional<std::pair<uint32_t, uint32_t>> dimensions;  // width, height
  bool operator==(const MediaImage&) const = default;

  static std::vector<MediaImage> from_wire_list(const std::vector<wire::Image>& images);
};

struct MediaMetadata {
  struct Generic {
    std::optional<std::string> title, subtitle;
    std::vector<MediaImage> images;
    std::optional<std::string> release_date;
    bool operator==(const Generic&) const = default;
  };
  struct Movie {
    std::optional<std::string> title, subtitle, studio;
    std::vector<MediaImage> images;
    std::optional<std::string> release_date;
    bool operator==(const Movie&) const = default;
  };
  struct TvShow {
    std::optional<std::string> series_title, subtitle;
    std::vector<MediaImage> images;
    std::optional<std::string> original_air_date;
    std::optional<uint32_t> season, episode;
    bool operator==(const TvShow&) const = default;
  };
  struct MusicTrack {
    std::optional<std::string> title, album_name, album_artist, artist, composer;
    std::vector<MediaImage> images;
    std::optional<std::string> release_date;
    std::optional<uint32_t> track_number, disc_number;
    bool operator==(const MusicTrack&) const = default;
  };
  struct Photo {
    std::optional<std::string> title, artist, creation_date_time, location;
    std::optional<std::pair<double, double>> coordinates;      // latitude, longitude
    std::optional<std::pair<uint32_t, uint32_t>> dimensions;  // width, height
    bool operator==(const Photo&) const = default;
  };
  std::variant<Generic, Movie, TvShow, MusicTrack, Photo> value;
  bool operator==(const MediaMetadata&) const = default;

  static Result<MediaMetadata> from_wire(const wire::Metadata& m);
};

// ---- media status ----

enum class PlayerState { Idle, Playing, Buffering, Paused };
enum class IdleReason { Cancelled, Interrupted, Finished, Error };
enum class ExtendedPlayerState { Loading };
enum class StreamType { None, Buffered, Live };

Result<PlayerState> player_state_from_text(std::string_view text);
Result<IdleReason> idle_reason_from_text(std::string_view text);
StreamType stream_type_from_text(std::string_view text);
const char* stream_type_text(StreamType t);

namespace wire {

struct Media {
  std::string content_id;
  std::string stream_type;  // empty when absent
  std::string content_type;
  std::optional<Metadata> metadata;
  std::optional<float> duration;
};

struct ExtendedStatus {
  std::string player_state;
  std::optional<int32_t> media_session_id;
  std::optional<Media> media;
};

struct Status {
  int32_t media_session_id = 0;
  std::optional<Media> media;
  float playback_rate = 0;
  std::string player_state;
  std::optional<uint16_t> current_item_id, loading_item_id, preloaded_item_id;
  std::optional<std::string> idle_reason;
  std::optional<ExtendedStatus> extended_status;
  std::optional<float> current_time;
  uint32_t supported_media_commands = 0;
};

json::Read<Media> read_media(const Json::Value& v);
json::Read<Status> read_media_status(const Json::Value& v);
json::Read<std::vector<Status>> read_media_status_list(const Json::Value& v);

}  // namespace wire

struct MediaInfo {
  std::string content_id;
  StreamType stream_type = StreamType::None;
  std::string content_type;
  std::optional<MediaMetadata> metadata;
  std::optional<float> duration;
  bool operator==(const MediaInfo&) const = default;

  static Result<MediaInfo> from_wire(const wire::Media& m);
};

struct MediaExtendedStatus {
  ExtendedPlayerState player_state = ExtendedPlayerState::Loading;
  std::optional<int32_t> media_session_id;
  std::optional<MediaInfo> media;
  bool operator==(const MediaExtendedStatus&) const = default;

  static Result<MediaExtendedStatus> from_wire(const wire::ExtendedStatus& s);
};

struct MediaStatusEntry {
  int32_t media_session_id = 0;
  std::optional<MediaInfo> media;
  float playback_rate = 0;
  PlayerState player_state = PlayerState::Idle;
  std::optional<uint16_t> current_item_id, loading_item_id, preloaded_item_id;
  std::optional<IdleReason> idle_reason;
  std::optional<MediaExtendedStatus> extended_status;
  std::optional<float> current_time;
  uint32_t supported_media_commands = 0;
  bool operator==(const MediaStatusEntry&) const = default;

  static Result<MediaStatusEntry> from_wire(const wire::Status& s);
};

// Converts every entry, or fails with the first entry's error.
Result<std::vector<MediaStatusEntry>> media_status_entries_from_wire(const std::vector<wire::Status>& list);

}  // namespace castwire
