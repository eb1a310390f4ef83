// Receiver JSON: the record reader (object and array forms), the replies of
// the four namespaces, media status and metadata conversion, and the LOAD
// request's fixed member order.
#include <gtest/gtest.h>

#include "castwire/castwire.h"
#include "base/text.h"
#include "castwire/json.h"

namespace castwire {
namespace {

Json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json::Value();
}

RawMessage text(std::string_view ns, std::string payload) {
  return {RawPayload::text(std::move(payload)), std::string(ns), "receiver-0", "sender-0"};
}

TEST(StrictJson, ReaderSettings) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
    std::string error = {};  // the start of the error text
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1,})", false},         // trailing comma
      {R"({"a":1} // c)", false},     // comment
      {R"({"a":1} {"b":2})", false},  // something after the value
      {R"({'a':1})", false},
      {"5", true},
      {"[1,2]", true},
      {"{not json", false},
      {"NaN", false},
      // The whole text is one value with optional blanks around it.
      {" \t\r\n{\"a\":1} \n", true},
      {"{\"a\":1}\0"s, false, "NUL byte in the payload at line 1 column 8"},
      {"{\"a\":1}\0garbage"s, false, "NUL byte"},
      {"{\"a\":1} \n\0 {\"b\":2}"s, false, "NUL byte in the payload at line 2 column 1"},
      {"\0{\"a\":1}"s, false, "NUL byte"},
      {"{\"a\":1}\f", false},  // form feed is no JSON blank
      {"\xef\xbb\xbf{\"a\":1}", false},  // byte-order mark
      {"{\"a\":1} x", false},
      // Raw control characters are not allowed inside strings, escaped ones are.
      {"{\"a\":\"x\0y\"}"s, false, "NUL byte"},
      {"{\"a\":\"x\x01y\"}", false, "control character in a string at line 1 column 8"},
      {"{\"a\":\"two\nlines\"}", false, "control character in a string"},
      {R"({"a":"x\u0000y\n\"\\"})", true},
      {R"({"a\"":"\\"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::debug_quote(c.text));
    auto r = json::parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, ChannelError::Kind::Json);
      EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
    }
  }
  // A repeated key keeps its last value.
  EXPECT_EQ(parse(R"({"a":1,"a":2})")["a"].asInt(), 2);
  // Deep nesting fails instead of exhausting the stack.
  std::string deep(10000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChannelError::Kind::Json);
  // Errors carry a position.
  auto pos = json::parse("{\n\"a\":}");
  ASSERT_FALSE(pos);
  EXPECT_NE(pos.error().text.find(" at line 2 column"), std::string::npos) << pos.error().text;
}

TEST(ReceiverStatusReader, ObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const char* app = R"({"appId":"A","sessionId":"S","transportId":"T","displayName":"D","statusText":"X"})";
  const std::vector<Case> cases = {
      {"only volume", R"({"volume":{}})", true},
      {"no volume", R"({"applications":[]})", false},
      {"null volume", R"({"volume":null})", false},
      {"null isActiveInput", R"({"volume":{},"isActiveInput":null})", false},
      {"level as text", R"({"volume":{"level":"1"}})", false},
      {"null level", R"({"volume":{"level":null,"muted":null}})", true},
      {"null namespaces", R"({"volume":{},"applications":[{"appId":"A","sessionId":"S","displayName":"D","statusText":"X","namespaces":null}]})", false},
      {"app without statusText", R"({"volume":{},"applications":[{"appId":"A","sessionId":"S","displayName":"D"}]})", false},
      {"namespace without name", R"({"volume":{},"applications":[{"appId":"A","sessionId":"S","displayName":"D","statusText":"X","namespaces":[{}]}]})", false},
      {"namespace with extra member", R"({"volume":{},"applications":[{"appId":"A","sessionId":"S","displayName":"D","statusText":"X","namespaces":[{"name":"n","x":1}]}]})", true},
      {"other-case key ignored", R"({"volume":{},"isStandby":true})", true},
      {"array of four", R"([[], true, false, {"level":0.5,"muted":true}])", true},
      {"array of two", R"([[], true])", false},
      {"array of five", R"([[], true, false, {}, 1])", false},
      {"volume array needs both", R"({"volume":[0.5]})", false},
      {"volume array of two", R"({"volume":[0.5,null]})", true},
      {"a number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_receiver_status(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  (void)app;

  auto only_volume = read_receiver_status(parse(R"({"volume":{}})"));
  ASSERT_TRUE(only_volume);
  EXPECT_EQ(*only_volume, Status{});

  auto missing = read_receiver_status(parse(R"({"applications":[]})"));
  EXPECT_NE(missing.error().find("volume"), std::string::npos);
  auto short_array = read_receiver_status(parse(R"([[], true])"));
  EXPECT_NE(short_array.error().find("2"), std::string::npos);

  auto full = read_receiver_status(parse(
      R"({"applications":[{"appId":"A","sessionId":"S","displayName":"D","statusText":"X","namespaces":[]}],"volume":{"level":1,"muted":false},"isActiveInput":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->applications[0].transport_id, "");
  EXPECT_TRUE(full->is_active_input);
  EXPECT_EQ(full->volume.level, 1.0f);
  auto arr = read_receiver_status(parse(R"([[["A","S","T",[{"name":"n"}],"D","X"]], false, true, [0.35, null]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->applications[0].transport_id, "T");
  EXPECT_EQ(arr->applications[0].namespaces[0].name, "n");
  EXPECT_EQ(arr->volume.level, 0.35f);
  EXPECT_FALSE(arr->volume.muted);
}

TEST(Dispatch, SortsByNamespaceAndType) {
  using K = ChannelError::Kind;
  struct Case {
    const char* name;
    std::string ns;
    std::string payload;
    size_t variant;                  // index in ChannelMessage::value
    size_t reply = 0;                // index in the reply's variant
    std::optional<K> error = {};
  };
  const std::string conn(kConnectionNamespace), hb(kHeartbeatNamespace), rcv(kReceiverNamespace),
      media(kMediaNamespace), webrtc = "urn:x-cast:com.google.cast.webrtc";
  const std::vector<Case> cases = {
      {"connect", conn, R"({"type":"CONNECT"})", 0, 0},
      {"close", conn, R"({"type":"CLOSE","reasonCode":5})", 0, 1},
      {"connection array", conn, "[1]", 0, 2},
      {"connection number", conn, "5", 0, 2},
      {"ping", hb, R"({"type":"PING"})", 1, 0},
      {"ping with extra", hb, R"({"type":"PING","x":[1]})", 1, 0},
      {"pong", hb, R"({"type":"PONG"})", 1, 1},
      {"lower-case ping", hb, R"({"type":"ping"})", 1, 2},
      {"heartbeat not JSON", hb, "{not json", 1, 0, K::Json},
      {"ping with a NUL after it", hb, std::string("{\"type\":\"PING\"}\0", 16), 1, 0, K::Json},
      {"ping with text after a NUL", hb, std::string("{\"type\":\"PING\"}\0{}", 18), 1, 0, K::Json},
      {"receiver status", rcv, R"({"requestId":0,"type":"RECEIVER_STATUS","status":{"volume":{}}})", 3, 0},
      {"launch error", rcv, R"({"requestId":1,"type":"LAUNCH_ERROR"})", 3, 1},
      {"invalid request", rcv, R"({"requestId":1,"type":"INVALID_REQUEST","reason":null})", 3, 2},
      {"type not text", rcv, R"({"type":5})", 3, 3},
      {"status without requestId", rcv, R"({"type":"RECEIVER_STATUS","status":{"volume":{}}})", 3, 0, K::Json},
      {"request id too big", rcv, R"({"requestId":4294967296,"type":"LAUNCH_ERROR"})", 3, 0, K::Json},
      {"media not JSON", media, "{not json", 2, 0, K::Json},
      {"media error 104", media, R"({"type":"ERROR","detailedErrorCode":104})", 2, 5},
      {"media error 12345", media, R"({"type":"ERROR","detailedErrorCode":12345})", 2, 0, K::Conversion},
      {"load failed", media, R"({"type":"LOAD_FAILED","requestId":3})", 2, 2},
      {"load failed without id", media, R"({"type":"LOAD_FAILED"})", 2, 0, K::Json},
      {"load cancelled", media, R"({"type":"LOAD_CANCELLED","requestId":3})", 2, 1},
      {"invalid player state", media, R"({"type":"INVALID_PLAYER_STATE","requestId":3})", 2, 3},
      {"media invalid request", media, R"({"type":"INVALID_REQUEST","requestId":3})", 2, 4},
      {"media array", media, "[]", 2, 6},
      {"media status empty", media, R"({"type":"MEDIA_STATUS","status":[]})", 2, 0},
      {"request id 7.0", media, R"({"type":"LOAD_FAILED","requestId":7.0})", 2, 0, K::Json},
      {"webrtc not JSON", webrtc, "{not json", 4},
      {"media with capital M", "urn:x-cast:com.google.cast.Media", "{not json", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dispatch(text(c.ns, c.payload));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->value.index(), c.variant);
    size_t reply = std::visit(
        [](const auto& m) -> size_t {
          if constexpr (requires { m.reply.value; }) {
            return m.reply.value.index();
          } else {
            return 0;
          }
        },
        r->value);
    EXPECT_EQ(reply, c.reply);
  }
  // Binary payloads fail on the four namespaces and pass through elsewhere.
  RawMessage bin{RawPayload::binary({1, 2}), hb, "receiver-0", "sender-0"};
  auto b = dispatch(bin);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "an internal error occurred, Binary payload is not supported!");
  bin.namespace_ = webrtc;
  auto raw = dispatch(bin);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<ChannelMessage::Raw>(raw->value).message, bin);
  // The NotImplemented variants keep the type and the value.
  auto lower = dispatch(text(hb, R"({"type":"ping"})"));
  auto& ni = std::get<HeartbeatReply::NotImplemented>(std::get<ChannelMessage::Heartbeat>(lower->value).reply.value);
  EXPECT_EQ(ni.type, "ping");
  EXPECT_EQ(ni.value["type"].asString(), "ping");
  auto code = dispatch(text(media, R"({"type":"ERROR","detailedErrorCode":12345})"));
  EXPECT_EQ(code.error().to_string(), "media error code 12345 is not supported");
}

std::string status_entry(const std::string& members) {
  return R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"PLAYING","supportedMediaCommands":15)" +
         members + "}]}";
}

TEST(MediaStatus, EntryRulesAndConversion) {
  using K = ChannelError::Kind;
  struct Case {
    const char* name;
    std::string payload;
    std::optional<K> error;
    std::string text = "";
  };
  const std::vector<Case> cases = {
      {"plain", status_entry(""), {}},
      {"LOADING player state", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"LOADING","supportedMediaCommands":1}]})", K::Internal, "an internal error occurred, Unknown player state LOADING"},
      {"lower-case playing", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"playing","supportedMediaCommands":1}]})", K::Internal, "an internal error occurred, Unknown player state playing"},
      {"empty idle reason", status_entry(R"(,"idleReason":"")"), K::Internal, "an internal error occurred, Unknown idle reason "},
      {"null idle reason", status_entry(R"(,"idleReason":null)"), {}},
      {"item id 65535", status_entry(R"(,"currentItemId":65535)"), {}},
      {"item id 65536", status_entry(R"(,"currentItemId":65536)"), K::Json},
      {"item id -1", status_entry(R"(,"currentItemId":-1)"), K::Json},
      {"item id 3.0", status_entry(R"(,"currentItemId":3.0)"), K::Json},
      {"null current time", status_entry(R"(,"currentTime":null)"), {}},
      {"null playback rate", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":null,"playerState":"IDLE","supportedMediaCommands":1}]})", K::Json},
      {"session id 2^31", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":2147483648,"playbackRate":1,"playerState":"IDLE","supportedMediaCommands":1}]})", K::Json},
      {"session id -2^31", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":-2147483648,"playbackRate":1,"playerState":"IDLE","supportedMediaCommands":4294967295}]})", {}},
      {"no supported commands", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"IDLE"}]})", K::Json},
      {"extended IDLE", status_entry(R"(,"extendedStatus":{"playerState":"IDLE"})"), K::Internal, "an internal error occurred, Unknown extended player state IDLE"},
      {"extended LOADING", status_entry(R"(,"extendedStatus":{"playerState":"LOADING"})"), {}},
      {"media without contentType", status_entry(R"(,"media":{"contentId":"c"})"), K::Json},
      {"null streamType", status_entry(R"(,"media":{"contentId":"c","contentType":"t","streamType":null})"), K::Json},
      {"bad metadataType", status_entry(R"(,"media":{"contentId":"c","contentType":"t","metadata":{"metadataType":5,"images":[]}})"), K::Conversion, "Bad metadataType 5"},
      {"metadataType 1.5", status_entry(R"(,"media":{"contentId":"c","contentType":"t","metadata":{"metadataType":1.5,"images":[]}})"), K::Json},
      {"photo without images", status_entry(R"(,"media":{"contentId":"c","contentType":"t","metadata":{"metadataType":4}})"), K::Json},
      {"image without url", status_entry(R"(,"media":{"contentId":"c","contentType":"t","metadata":{"metadataType":0,"images":[{}]}})"), K::Json},
      {"track number 2^32", status_entry(R"(,"media":{"contentId":"c","contentType":"t","metadata":{"metadataType":3,"images":[],"trackNumber":4294967296}})"), K::Json},
      {"second entry bad", R"({"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"IDLE","supportedMediaCommands":1},{"mediaSessionId":2,"playbackRate":1,"playerState":"STOPPED","supportedMediaCommands":1}]})", K::Internal},
      {"11-element array", R"({"type":"MEDIA_STATUS","status":[[1,null,1,"IDLE",null,null,null,null,null,null,3]]})", {}},
      {"10-element array", R"({"type":"MEDIA_STATUS","status":[[1,null,1,"IDLE",null,null,null,null,null,null]]})", K::Json},
      {"12-element array", R"({"type":"MEDIA_STATUS","status":[[1,null,1,"IDLE",null,null,null,null,null,null,3,4]]})", K::Json},
      {"unknown keys", status_entry(R"(,"zzz":{"q":[1]},"media":{"contentId":"c","contentType":"t","other":1})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MediaChannel::parse(text(kMediaNamespace, c.payload));
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.error) << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }

  auto entry = MediaChannel::parse(text(kMediaNamespace, status_entry(
      R"(,"media":{"contentId":"c","contentType":"t","streamType":"live","duration":12},"extendedStatus":{"playerState":"LOADING"})")));
  ASSERT_TRUE(entry);
  const auto& st = std::get<MediaReply::Status>(entry->value).status;
  EXPECT_EQ(st.request_id, 0u);
  ASSERT_EQ(st.entries.size(), 1u);
  EXPECT_EQ(st.entries[0].playback_rate, 1.0f);
  EXPECT_EQ(st.entries[0].media->stream_type, StreamType::Live);
  EXPECT_EQ(st.entries[0].media->duration, 12.0f);
  EXPECT_FALSE(st.entries[0].extended_status->media_session_id);
  EXPECT_EQ(stream_type_from_text("Live"), StreamType::None);
  EXPECT_EQ(stream_type_from_text(""), StreamType::None);
  EXPECT_EQ(stream_type_from_text("buffered"), StreamType::Buffered);
}

TEST(MediaMetadata, Conversion) {
  auto read = [](const std::string& j) {
    auto w = wire::read_metadata(parse(j));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return MediaMetadata::from_wire(*w);
  };
  auto generic = read(R"({"metadataType":0,"images":[],"title":"t","studio":"s","artist":"a"})");
  ASSERT_TRUE(generic);
  EXPECT_EQ(std::get<MediaMetadata::Generic>(generic->value), (MediaMetadata::Generic{"t", {}, {}, {}}));
  auto tv = read(R"({"metadataType":2,"images":[],"title":"t","subtitle":"s","season":null})");
  ASSERT_TRUE(tv);
  EXPECT_EQ(std::get<MediaMetadata::TvShow>(tv->value).subtitle, "s");
  EXPECT_FALSE(std::get<MediaMetadata::TvShow>(tv->value).season);
  auto photo = read(R"({"metadataType":4,"images":[{"url":"u"}],"latitude":48,"width":1,"height":2})");
  ASSERT_TRUE(photo);
  const auto& p = std::get<MediaMetadata::Photo>(photo->value);
  EXPECT_FALSE(p.coordinates);  // no longitude
  EXPECT_EQ(p.dimensions, (std::pair<uint32_t, uint32_t>{1, 2}));
  auto images = MediaImage::from_wire_list({{"a", 640, std::nullopt}, {"b", 640, 480}});
  EXPECT_FALSE(images[0].dimensions);
  EXPECT_EQ(images[1].dimensions, (std::pair<uint32_t, uint32_t>{640, 480}));
  auto lat = wire::read_metadata(parse(R"({"metadataType":4,"images":[],"latitude":48,"longitude":2.5})"));
  EXPECT_EQ(lat->latitude, 48.0);
}

TEST(LoadRequest, FixedMemberOrder) {
  MediaInfo plain{"http://x/a.mp4", StreamType::Buffered, "video/mp4", std::nullopt, std::nullopt};
  EXPECT_EQ(media_to_load_record(plain),
            R"({"contentId":"http://x/a.mp4","streamType":"BUFFERED","contentType":"video/mp4"})");

  MediaInfo photo = plain;
  photo.metadata = MediaMetadata{MediaMetadata::Photo{"t", "a", "2020", "here", std::pair{1.5, 2.0},
                                                      std::pair<uint32_t, uint32_t>{640, 480}}};
  photo.duration = std::numeric_limits<float>::infinity();
  EXPECT_EQ(media_to_load_record(photo),
            R"({"contentId":"http://x/a.mp4","streamType":"BUFFERED","contentType":"video/mp4","metadata":{"metadataType":4,"title":"t","artist":"a","images":[],"creationDateTime":"2020","location":"here","latitude":1.5,"longitude":2.0,"width":640,"height":480},"duration":null})");

  MediaInfo track = plain;
  track.stream_type = StreamType::Live;
  track.metadata = MediaMetadata{MediaMetadata::MusicTrack{
      "song", "album", std::nullopt, "artist", std::nullopt, {{"u", std::pair<uint32_t, uint32_t>{1, 2}}, {"v", {}}},
      std::nullopt, 4, std::nullopt}};
  track.duration = 3;
  EXPECT_EQ(media_to_load_record(track),
            R"({"contentId":"http://x/a.mp4","streamType":"LIVE","contentType":"video/mp4","metadata":{"metadataType":3,"title":"song","albumName":"album","artist":"artist","images":[{"url":"u","width":1,"height":2},{"url":"v"}],"trackNumber":4},"duration":3.0})");
}

TEST(CastApp, IdsAndDebugForms) {
  EXPECT_EQ(CastApp{}.app_id(), "CC1AD845");
  EXPECT_EQ((CastApp{CastApp::Kind::Backdrop, {}}).app_id(), "E8C28D3C");
  EXPECT_EQ((CastApp{CastApp::Kind::YouTube, {}}).debug_form(), "YouTube");
  EXPECT_EQ(CastApp::custom("0F5096E8").debug_form(), "Custom(\"0F5096E8\")");
  EXPECT_EQ(CastApp::custom("a\"b").debug_form(), "Custom(\"a\\\"b\")");
  EXPECT_EQ(serialize_connection_request({"CONNECT"}), R"({"type":"CONNECT","userAgent":"CastWire"})");
}

}  // namespace
}  // namespace castwire
