// Reading and writing of the streaming session messages: fractions and
// dimensions, the OFFER text, the receiver messages and the ANSWER rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "castkit/cast/streaming/public/answer_messages.h"
#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/cast/streaming/public/offer_messages.h"
#include "castkit/cast/streaming/public/receiver_message.h"
#include "castkit/cast/streaming/resolution.h"
#include "castkit/cast/streaming/sender_message.h"

namespace castkit::cast {
namespace {

Json::Value ParseOrDie(const std::string& text) {
  ErrorOr<Json::Value> value = json::Parse(text);
  EXPECT_TRUE(value.is_value()) << text;
  return value.is_value() ? value.value() : Json::Value();
}

// --- json::Parse / json::Stringify -------------------------------------------

TEST(JsonTextTest, ParseRefusesWhatIsNotOneStrictDocument) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"{}", true},
      {"[1]", true},
      {"{} x", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{'a':1}", false},
      {"17", false},  // the root must be an object or an array
      {"{\"a\":NaN}", false},
      {std::string(63, '[') + std::string(63, ']'), true},
      {std::string(100000, '['), false},
      {std::string(5000, '[') + std::string(5000, ']'), false},
      {std::string(65, '[') + std::string(65, ']'), false},
      // The whole text is the value and blanks, byte for byte.
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("{\"a\":1}\0\n", 9), false},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), false},
      {std::string("{\"a\":1} \0 ", 10), false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},  // a raw NUL in a string
      {"{\"a\":\"x\\u0000y\"}", true},                 // an escaped one
      {"{\"a\":\"x\ty\"}", false},                       // a raw tab in a string
      {"{\"a\":\"x\\ty\", \"b\":\"\\\"\\\\\"}", true},      // escapes, quotes
      {"{\"a\":\"\\\n\"}", false},                      // an escaped raw newline
      {"\xEF\xBB\xBF{\"a\":1}", false},                   // byte-order mark
      {"{\"a\":1}\f", false},                             // not a JSON blank
      {"{\"a\":1}/* */", false},
  };
  for (const Case& c : cases) {
    ErrorOr<Json::Value> result = json::Parse(c.text);
    EXPECT_EQ(result.is_value(), c.ok) << c.text.substr(0, 40);
    if (result.is_error()) {
      EXPECT_EQ(result.error().code(), Error::Code::kJsonParseError);
    }
  }
  EXPECT_EQ(json::Parse("").error().message(), "empty document");
}

TEST(JsonTextTest, StringifyIsCompactAndOrdersMembersByName) {
  Json::Value root(Json::objectValue);
  root["type"] = "OFFER";
  root["seqNum"] = 3;
  root["list"].append(1);
  root["list"].append("x y");
  EXPECT_EQ(json::Stringify(root).value(), R"({"list":[1,"x y"],"seqNum":3,"type":"OFFER"})");
}

TEST(JsonReadersTest, ArrayReadersLeaveNoPartialList) {
  std::vector<int> ints = {7};
  EXPECT_FALSE(json::ReadIntArray(ParseOrDie("[1,2,-3]"), &ints));
  EXPECT_TRUE(ints.empty());
  EXPECT_FALSE(json::ReadIntArray(ParseOrDie("[]"), &ints));
  EXPECT_TRUE(json::ReadIntArray(ParseOrDie("[0,5]"), &ints));
  EXPECT_EQ(ints, (std::vector<int>{0, 5}));

  uint32_t value = 9;
  EXPECT_TRUE(json::ReadUint(ParseOrDie("[4294967295]")[0], &value));
  EXPECT_EQ(value, 4294967295u);
  EXPECT_FALSE(json::ReadUint(ParseOrDie("[4294967296]")[0], &value));
  EXPECT_FALSE(json::ReadUint(ParseOrDie("[-1]")[0], &value));
  EXPECT_EQ(value, 4294967295u);  // untouched on failure
}

// --- SimpleFraction ------------------------------------------------------------

TEST(SimpleFractionTest, ToString) {
  struct Case {
    SimpleFraction fraction;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{{30, 1}, "30"},
                                         {{30000, 1001}, "30000/1001"},
                                         {{0, 1}, "0"},
                                         {{-2, 1}, "-2"},
                                         {{5, 0}, "5/0"}}) {
    EXPECT_EQ(c.fraction.ToString(), c.text);
  }
}

TEST(SimpleFractionTest, FromString) {
  struct Case {
    const char* text;
    bool ok;
    SimpleFraction expected;
  };
  const std::vector<Case> cases = {
      {"30", true, {30, 1}},
      {"30000/1001", true, {30000, 1001}},
      {"24fps", true, {24, 1}},
      {"-5/-2", true, {-5, -2}},
      {"0/0", true, {0, 0}},
      {"/1", false, {}},
      {"", false, {}},
      {"1/2/3", false, {}},
      {"a/1", false, {}},
      {"1/", false, {}},
      {"+1", false, {}},
      {" 1", false, {}},
      {"-", false, {}},
      {"2147483648", false, {}},
      {"-2147483648", true, {-2147483647 - 1, 1}},
  };
  for (const Case& c : cases) {
    ErrorOr<SimpleFraction> result = SimpleFraction::FromString(c.text);
    ASSERT_EQ(result.is_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(result.value(), c.expected) << c.text;
    } else {
      EXPECT_EQ(result.error().code(), Error::Code::kParameterInvalid);
    }
  }
}

// --- Dimensions / AspectRatio ------------------------------------------------

TEST(DimensionsTest, Parse) {
  struct Case {
    const char* json;
    const char* error;  // null: success
    Dimensions expected;
  };
  const std::vector<Case> cases = {
      {R"({"width":1280,"height":720,"frameRate":"60"})", nullptr, {1280, 720, {60, 1}}},
      {R"({"width":1280,"height":720,"frameRate":30})", nullptr, {1280, 720, {30, 1}}},
      {R"({"width":1280,"height":720,"frameRate":"30000/1001"})", nullptr,
       {1280, 720, {30000, 1001}}},
      {R"({"width":1280,"height":720})", nullptr, {1280, 720, {0, 1}}},
      {R"({"width":1280,"height":720,"frameRate":null})", nullptr, {1280, 720, {0, 1}}},
      {R"({"width":1280,"height":720,"frameRate":"0/0"})", "Invalid frame rate", {}},
      {R"({"width":1280,"height":720,"frameRate":-1})", "Invalid frame rate", {}},
      {R"({"width":1280,"height":720,"frameRate":"-30"})", "Invalid frame rate", {}},
      {R"({"width":1280,"height":720,"frameRate":30.5})", "Invalid frame rate", {}},
      {R"({"width":1280,"height":720,"frameRate":[30]})", "Invalid frame rate", {}},
      {R"({"width":0,"height":720})", "Invalid dimensions values", {}},
      {R"({"width":-1,"height":720})", "Invalid dimensions", {}},
      {R"({"width":"1280","height":720})", "Invalid dimensions", {}},
      {R"({"height":720})", "Invalid dimensions", {}},
      {R"([1280,720])", "Dimensions is not a JSON object", {}},
  };
  for (const Case& c : cases) {
    ErrorOr<Dimensions> result = Dimensions::Parse(ParseOrDie(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(result.is_value()) << c.json << ": " << result.error();
      EXPECT_EQ(result.value(), c.expected) << c.json;
    } else {
      ASSERT_TRUE(result.is_error()) << c.json;
      EXPECT_EQ(result.error().code(), Error::Code::kJsonParseError);
      EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
  }
}

TEST(AspectRatioTest, Parse) {
  struct Case {
    const char* json;
    const char* error;
    AspectRatio expected;
  };
  const std::vector<Case> cases = {
      {R"(["16:9"])", nullptr, {16, 9}},
      {R"(["16x:9"])", nullptr, {16, 9}},
      {R"(["16:9:1"])", "Invalid aspect ratio format", {}},
      {R"(["169"])", "Invalid aspect ratio format", {}},
      {R"(["16:"])", "Invalid aspect ratio values", {}},
      {R"(["a:9"])", "Invalid aspect ratio values", {}},
      {R"(["+16:9"])", "Invalid aspect ratio values", {}},
      {R"(["99999999999:9"])", "Invalid aspect ratio values", {}},
      {R"(["0:9"])", "Invalid aspect ratio", {}},
      {R"(["-16:9"])", "Invalid aspect ratio", {}},
      {R"([16])", "Invalid aspect ratio string", {}},
  };
  for (const Case& c : cases) {
    ErrorOr<AspectRatio> result = AspectRatio::Parse(ParseOrDie(c.json)[0]);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.is_value()) << c.json;
      EXPECT_EQ(result.value(), c.expected);
    } else {
      ASSERT_TRUE(result.is_error()) << c.json;
      EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
  }
}

// --- OFFER -------------------------------------------------------------------

VideoStream MakeVideoStream() {
  VideoStream video;
  video.stream.index = 0;
  video.stream.type = Stream::Type::kVideoSource;
  video.stream.channels = 1;
  video.stream.rtp_payload_type = GetPayloadType(VideoCodec::kH264, true);
  video.stream.ssrc = 77777;
  video.stream.target_delay = std::chrono::milliseconds(400);
  for (int i = 0; i < 16; ++i) {
    video.stream.aes_key[i] = static_cast<uint8_t>(i);
    video.stream.aes_iv_mask[i] = static_cast<uint8_t>(0xf0 + i);
  }
  video.stream.receiver_rtcp_event_log = true;
  video.stream.rtp_timebase = 90000;
  video.codec = VideoCodec::kH264;
  video.max_frame_rate = {30, 1};
  video.max_bit_rate = 8000000;
  video.resolutions = {{1920, 1080}};
  return video;
}

TEST(OfferTest, OfferMessageText) {
  SenderMessage message;
  message.type = SenderMessage::Type::kOffer;
  message.sequence_number = 1;
  message.valid = true;
  Offer offer;
  offer.video_streams.push_back(MakeVideoStream());
  message.body = offer;
  EXPECT_EQ(
      json::Stringify(message.ToJson().value()).value(),
      R"({"offer":{"castMode":"mirroring","supportedStreams":[{"aesIvMask":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)"
      R"("aesKey":"000102030405060708090a0b0c0d0e0f","channels":1,"codecName":"h264","codecParameter":"",)"
      R"("errorRecoveryMode":"","index":0,"level":"","maxBitRate":8000000,"maxFrameRate":"30",)"
      R"("profile":"","protection":"","receiverRtcpEventLog":true,"resolutions":[{"height":1080,"width":1920}],)"
      R"("rtpPayloadType":96,"rtpProfile":"cast","ssrc":77777,"targetDelay":400,"timeBase":"1/90000",)"
      R"("type":"video_source"}]},"seqNum":1,"type":"OFFER"})");
}

TEST(OfferTest, StreamOrderOptionalMembersAndEmptyLists) {
  Offer offer;
  EXPECT_EQ(json::Stringify(offer.ToJson()).value(),
            R"({"castMode":"mirroring","supportedStreams":null})");

  AudioStream audio;
  audio.stream = MakeVideoStream().stream;
  audio.stream.type = Stream::Type::kAudioSource;
  audio.stream.index = 1;
  audio.stream.receiver_rtcp_dscp = 46;
  audio.stream.rtp_extensions = {"adaptive_playout_delay"};
  audio.codec = AudioCodec::kOpus;
  audio.bit_rate = 64000;
  VideoStream video = MakeVideoStream();
  video.resolutions.clear();
  offer.video_streams.push_back(video);
  offer.audio_streams.push_back(audio);

  const Json::Value root = offer.ToJson();
  ASSERT_EQ(root["supportedStreams"].size(), 2u);
  EXPECT_EQ(root["supportedStreams"][0]["type"].asString(), "audio_source");
  EXPECT_EQ(root["supportedStreams"][0]["codecName"].asString(), "opus");
  EXPECT_EQ(root["supportedStreams"][0]["receiverRtcpDscp"].asInt(), 46);
  EXPECT_EQ(root["supportedStreams"][0]["rtpExtensions"][0].asString(), "adaptive_playout_delay");
  EXPECT_TRUE(root["supportedStreams"][1]["resolutions"].isNull());
  EXPECT_FALSE(root["supportedStreams"][1].isMember("receiverRtcpDscp"));
  EXPECT_FALSE(root["supportedStreams"][1].isMember("rtpExtensions"));
}

TEST(OfferTest, SequenceNumberAndBinaryBodies) {
  SenderMessage message;
  message.type = SenderMessage::Type::kGetCapabilities;
  message.sequence_number = -1;
  EXPECT_EQ(json::Stringify(message.ToJson().value()).value(), R"({"type":"GET_CAPABILITIES"})");
  message.sequence_number = 0;
  EXPECT_EQ(json::Stringify(message.ToJson().value()).value(),
            R"({"seqNum":0,"type":"GET_CAPABILITIES"})");
  message.type = SenderMessage::Type::kRpc;
  message.body = std::vector<uint8_t>{0, 1, 2};
  EXPECT_EQ(json::Stringify(message.ToJson().value()).value(),
            R"({"rpc":"AAEC","seqNum":0,"type":"RPC"})");
}

TEST(OfferTest, WriterRefusesInvalidStreams) {
  VideoStream video = MakeVideoStream();
  video.max_frame_rate = {30, 0};
  EXPECT_DEATH(video.ToJson(), "IsValid\\(\\)");
  SenderMessage unknown;
  EXPECT_DEATH(unknown.ToJson(), "Trying to send an unknown message is a developer error");
}

TEST(OfferTest, PayloadAndStreamTypes) {
  EXPECT_EQ(GetPayloadType(VideoCodec::kH264, false), 101);
  EXPECT_EQ(GetPayloadType(VideoCodec::kVp8, false), 100);
  EXPECT_EQ(GetPayloadType(VideoCodec::kAv1, false), 104);
  EXPECT_EQ(GetPayloadType(VideoCodec::kVp9, true), 96);
  EXPECT_EQ(ToStreamType(96, true), StreamType::kVideo);
  EXPECT_EQ(ToStreamType(96, false), StreamType::kAudio);
  EXPECT_EQ(ToStreamType(127, true), StreamType::kAudio);
  EXPECT_EQ(ToStreamType(127, false), StreamType::kUnknown);
  EXPECT_EQ(ToStreamType(102, true), StreamType::kVideo);
  EXPECT_EQ(CodecToString(static_cast<VideoCodec>(9)).error().message(),
            "Enum value not in array");
}

// --- ANSWER ------------------------------------------------------------------

constexpr char kVideoConstraints[] =
    R"("video":{"maxPixelsPerSecond":62208000,"maxDimensions":{"width":1920,"height":1080,"frameRate":"30"},"maxBitRate":10000000)";
constexpr char kAudioConstraints[] =
    R"("audio":{"maxSampleRate":48000,"maxChannels":2,"maxBitRate":32000})";

std::string AnswerWith(const std::string& extra) {
  return R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[80000])" + extra + "}";
}

std::string AnswerWithVideo(const std::string& video_extra) {
  return AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints + "," +
                    kVideoConstraints + video_extra + "}}");
}

TEST(AnswerTest, ValidityRulesAndTexts) {
  struct Case {
    std::string json;
    const char* error;  // null: a valid ANSWER
  };
  const std::vector<Case> cases = {
      {AnswerWith(""), nullptr},
      {AnswerWith(R"(,"constraints":null,"display":null)"), nullptr},
      {R"({"udpPort":0,"sendIndexes":[0],"ssrcs":[1]})", "Invalid answer"},
      {R"({"udpPort":70000,"sendIndexes":[0],"ssrcs":[1]})", "Invalid answer"},
      {R"({"udpPort":-1,"sendIndexes":[0],"ssrcs":[1]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":"2344","sendIndexes":[0],"ssrcs":[1]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[],"ssrcs":[1]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[-1],"ssrcs":[1]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[-5]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[4294967295]})", nullptr},
      {R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[4294967296]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"({"udpPort":2344,"sendIndexes":[0]})",
       "Invalid answer: missing or invalid mandatory fields"},
      {R"([1])", "Answer is not a JSON object"},
      // Constraints.
      {AnswerWithVideo(""), nullptr},
      {AnswerWith(R"(,"constraints":[])"), "Constraints is not a JSON object"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kVideoConstraints + "}}"),
       "Audio constraints is not a JSON object"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints + "}"),
       "Video constraints is not a JSON object"},
      {AnswerWith(R"(,"constraints":{"audio":{"maxSampleRate":48000,"maxChannels":2},)" +
                  std::string(kVideoConstraints) + "}}"),
       "Invalid audio constraints"},
      {AnswerWith(R"(,"constraints":{"audio":{"maxSampleRate":48000,"maxChannels":2,"maxBitRate":32000,"minBitRate":40000},)" +
                  std::string(kVideoConstraints) + "}}"),
       "Invalid audio constraints"},
      {AnswerWith(R"(,"constraints":{"audio":{"maxSampleRate":48000,"maxChannels":2,"maxBitRate":32000,"maxDelay":0},)" +
                  std::string(kVideoConstraints) + "}}"),
       nullptr},
      {AnswerWithVideo(R"(,"maxDelay":0)"), "Invalid video constraints"},
      {AnswerWithVideo(R"(,"minBitRate":10000000)"), "Invalid video constraints"},
      {AnswerWithVideo(R"(,"minResolution":{"width":0,"height":1})"),
       "Invalid dimensions values"},
      {AnswerWithVideo(R"(,"minResolution":{"width":320,"height":240})"), nullptr},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints +
                  R"(,"video":{"maxPixelsPerSecond":1,"maxDimensions":{"width":1920,"height":1080,"frameRate":30},"maxBitRate":300000}})"),
       "Invalid video constraints"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints +
                  R"(,"video":{"maxDimensions":{"width":1920,"height":1080,"frameRate":30},"maxBitRate":400000}})"),
       "Invalid video constraints"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints +
                  R"(,"video":{"maxPixelsPerSecond":1,"maxDimensions":{"width":1920,"height":1080},"maxBitRate":400000}})"),
       "Invalid video constraints"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints +
                  R"(,"video":{"maxPixelsPerSecond":1,"maxBitRate":400000}})"),
       "Dimensions is not a JSON object"},
      {AnswerWith(std::string(R"(,"constraints":{)") + kAudioConstraints +
                  R"(,"video":{"maxPixelsPerSecond":1,"maxDimensions":{"width":1920,"height":1080,"frameRate":30}}})"),
       "Invalid video constraints: missing maxBitRate"},
      // Display.
      {AnswerWith(R"(,"display":{})"), "Invalid display description"},
      {AnswerWith(R"(,"display":"tv")"), "Display description is not a JSON object"},
      {AnswerWith(R"(,"display":{"scaling":"receiver"})"), nullptr},
      {AnswerWith(R"(,"display":{"scaling":"SENDER"})"), "Invalid display description"},
      {AnswerWith(R"(,"display":{"scaling":"sender","aspectRatio":"16:9"})"), nullptr},
      {AnswerWith(R"(,"display":{"aspectRatio":"16:9:1"})"), "Invalid aspect ratio format"},
      {AnswerWith(R"(,"display":{"dimensions":{"width":1920,"height":1080}})"), nullptr},
      {AnswerWith(R"(,"display":{"dimensions":{"width":-1,"height":1080}})"),
       "Invalid dimensions"},
      // Lenient members never fail the read.
      {AnswerWith(R"(,"rtpExtensions":["a","b"],"receiverRtcpEventLog":"x","receiverRtcpDscp":[-1])"),
       nullptr},
  };
  for (const Case& c : cases) {
    ErrorOr<Answer> answer = Answer::Parse(ParseOrDie(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(answer.is_value()) << c.json << ": " << answer.error();
    } else {
      ASSERT_TRUE(answer.is_error()) << c.json;
      EXPECT_EQ(answer.error().code(), Error::Code::kJsonParseError);
      EXPECT_EQ(answer.error().message(), c.error) << c.json;
    }
  }
}

TEST(AnswerTest, KeepsWhatItReads) {
  ErrorOr<Answer> answer = Answer::Parse(ParseOrDie(
      R"({"udpPort":9,"sendIndexes":[0,1],"ssrcs":[5,6],"display":{"scaling":"Sender","aspectRatio":"4:3"},)"
      R"("rtpExtensions":[["x"],["y","z"]],"receiverRtcpEventLog":[0,1]})"));
  ASSERT_TRUE(answer.is_value());
  EXPECT_EQ(answer.value().udp_port, 9);
  EXPECT_EQ(answer.value().ssrcs, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(answer.value().send_indexes, (std::vector<int>{0, 1}));
  ASSERT_TRUE(answer.value().display.has_value());
  EXPECT_EQ(answer.value().display->aspect_ratio_constraint, AspectRatioConstraint::kSender);
  EXPECT_EQ(answer.value().display->aspect_ratio, (AspectRatio{4, 3}));
  EXPECT_EQ(answer.value().rtp_extensions.size(), 2u);
  EXPECT_EQ(answer.value().receiver_rtcp_event_log, (std::vector<int>{0, 1}));
}

// --- Receiver messages -------------------------------------------------------

constexpr char kGoodAnswer[] = R"({"udpPort":2344,"sendIndexes":[0],"ssrcs":[80000]})";

TEST(ReceiverMessageTest, Classification) {
  enum class Body { kNone, kAnswer, kBytes, kCapability, kError };
  struct Case {
    std::string json;
    ReceiverMessage::Type type;
    int sequence_number;
    bool valid;
    Body body;
  };
  const std::string answer = kGoodAnswer;
  const std::vector<Case> cases = {
      {R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, 1, true, Body::kAnswer},
      {R"({"type":"answer","seqNum":1,"result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, 1, true, Body::kAnswer},
      {R"({"type":"AnSwEr","seqNum":1,"result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, 1, true, Body::kAnswer},
      {R"({"type":"ANSWER","seqNum":1,"result":"OK","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, 1, false, Body::kNone},
      {R"({"type":"ANSWER","seqNum":1,"result":"OK","error":{"code":1,"description":"x"}})",
       ReceiverMessage::Type::kAnswer, 1, false, Body::kError},
      {R"({"type":"ANSWER","seqNum":1,"answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, 1, false, Body::kNone},
      {R"({"type":"ANSWER","result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, -1, false, Body::kNone},
      {R"({"type":"ANSWER","seqNum":-1,"result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, -1, false, Body::kNone},
      {R"({"type":"ANSWER","seqNum":1.5,"result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, -1, false, Body::kNone},
      {R"({"type":"ANSWER","seqNum":"1","result":"ok","answer":)" + answer + "}",
       ReceiverMessage::Type::kAnswer, -1, false, Body::kNone},
      {R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":2344,"sendIndexes":[0],"ssrcs":[]}})",
       ReceiverMessage::Type::kAnswer, 1, false, Body::kNone},
      {R"({"type":"RPC","seqNum":4,"rpc":"AAEC"})", ReceiverMessage::Type::kRpc, -1, true,
       Body::kBytes},
      {R"({"type":"RPC","rpc":"AAE"})", ReceiverMessage::Type::kRpc, -1, true, Body::kNone},
      {R"({"type":"INPUT","input":"AAEC"})", ReceiverMessage::Type::kInput, -1, true,
       Body::kBytes},
      {R"({"type":"RPC"})", ReceiverMessage::Type::kRpc, -1, true, Body::kNone},
      {R"({"type":"CAPABILITIES_RESPONSE","seqNum":2,"result":"ok","capabilities":{"mediaCaps":["H264","opus"]}})",
       ReceiverMessage::Type::kCapabilitiesResponse, 2, true, Body::kCapability},
      {R"({"type":"CAPABILITIES_RESPONSE","seqNum":2,"result":"ok","capabilities":{"mediaCaps":["vp10"]}})",
       ReceiverMessage::Type::kCapabilitiesResponse, 2, true, Body::kNone},
      {R"({"type":"OFFER","seqNum":3,"result":"ok"})", ReceiverMessage::Type::kUnknown, 3, true,
       Body::kNone},
      {R"({"type":7,"seqNum":3,"result":"ok"})", ReceiverMessage::Type::kUnknown, 3, true,
       Body::kNone},
      {R"({"result":"error","seqNum":1,"error":{"code":10039,"description":"bad"}})",
       ReceiverMessage::Type::kUnknown, 1, false, Body::kError},
      {R"({"result":"error","seqNum":1,"error":{"code":-5,"description":"bad"}})",
       ReceiverMessage::Type::kUnknown, 1, false, Body::kNone},
      {R"({"result":"error","seqNum":1,"error":{"code":5}})", ReceiverMessage::Type::kUnknown, 1,
       false, Body::kNone},
      {R"({})", ReceiverMessage::Type::kUnknown, -1, false, Body::kNone},
  };
  for (const Case& c : cases) {
    ErrorOr<ReceiverMessage> parsed = ReceiverMessage::Parse(ParseOrDie(c.json));
    ASSERT_TRUE(parsed.is_value()) << c.json;
    const ReceiverMessage& m = parsed.value();
    EXPECT_EQ(m.type, c.type) << c.json;
    EXPECT_EQ(m.sequence_number, c.sequence_number) << c.json;
    EXPECT_EQ(m.valid, c.valid) << c.json;
    EXPECT_EQ(m.body.index(), static_cast<size_t>(c.body)) << c.json;
  }
}

TEST(ReceiverMessageTest, BodiesCarryTheirValues) {
  ErrorOr<ReceiverMessage> rpc =
      ReceiverMessage::Parse(ParseOrDie(R"({"type":"RPC","rpc":"AAEC"})"));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(rpc.value().body), (std::vector<uint8_t>{0, 1, 2}));

  ErrorOr<ReceiverMessage> caps = ReceiverMessage::Parse(ParseOrDie(
      R"({"type":"CAPABILITIES_RESPONSE","seqNum":2,"result":"ok","capabilities":{"mediaCaps":["H264","opus","h264"]}})"));
  const auto& capability = std::get<ReceiverCapability>(caps.value().body);
  EXPECT_EQ(capability.remoting_version, -1);
  EXPECT_EQ(capability.media_capabilities,
            (std::vector<MediaCapability>{MediaCapability::kH264, MediaCapability::kOpus,
                                          MediaCapability::kH264}));

  ErrorOr<ReceiverMessage> error = ReceiverMessage::Parse(ParseOrDie(
      R"({"result":"error","seqNum":1,"error":{"code":10039,"description":"bad offer"}})"));
  const auto& receiver_error = std::get<ReceiverError>(error.value().body);
  EXPECT_EQ(receiver_error.code, 10039);
  EXPECT_EQ(receiver_error.description, "bad offer");
  EXPECT_EQ(receiver_error.mapped_code, Error::Code::kJsonParseError);
  EXPECT_EQ(ReceiverError(10110, "").mapped_code, Error::Code::kMessageTimeout);
  EXPECT_FALSE(ReceiverError(9999, "").mapped_code.has_value());

  EXPECT_EQ(ReceiverMessage::Parse(ParseOrDie("[]")).error().message(), "Invalid message body");
}

}  // namespace
}  // namespace castkit::cast
