// The session messenger: what it sends, which incoming messages it accepts,
// how replies meet their requests, and the 4 s reply time-out, driven by a
// fake clock and task runner.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "castkit/cast/streaming/public/json_util.h"
#include "castkit/cast/streaming/public/session_messenger.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit::cast {
namespace {

using castkit::testing::FakeClock;
using castkit::testing::FakeTaskRunner;
using std::chrono::milliseconds;

constexpr char kReceiverId[] = "transport-7";

class RecordingPort : public MessagePort {
 public:
  struct Sent {
    std::string destination, message_namespace, body;
  };
  void SetClient(Client& client) override { client_ = &client; }
  void ResetClient() override { client_ = nullptr; }
  void PostMessage(const std::string& destination, const std::string& message_namespace,
                   const std::string& body) override {
    sent.push_back({destination, message_namespace, body});
  }
  void Deliver(const std::string& source, const std::string& message_namespace,
               const std::string& body) {
    if (client_) {
      client_->OnMessage(source, message_namespace, body);
    }
  }
  Client* client_ = nullptr;
  std::vector<Sent> sent;
};

std::string Answer(int sequence_number) {
  return R"({"type":"ANSWER","result":"ok","seqNum":)" + std::to_string(sequence_number) +
         R"(,"answer":{"udpPort":4000,"sendIndexes":[0],"ssrcs":[7]}})";
}

SenderMessage Offer(int sequence_number) {
  SenderMessage message;
  message.type = SenderMessage::Type::kOffer;
  message.sequence_number = sequence_number;
  message.valid = true;
  message.body = castkit::cast::Offer();
  return message;
}

class MessengerTest : public ::testing::Test {
 protected:
  MessengerTest()
      : runner_(&clock_),
        messenger_(std::make_unique<SenderSessionMessenger>(
            port_, "sender-0", kReceiverId, [this](Error e) { errors_.push_back(e); }, runner_)) {}

  // Sends a request whose replies land in replies_[tag].
  void Request(int sequence_number, int tag) {
    ASSERT_TRUE(messenger_
                    ->SendRequest(Offer(sequence_number), ReceiverMessage::Type::kAnswer,
                                  [this, tag](ErrorOr<ReceiverMessage> reply) {
                                    replies_.push_back({tag, std::move(reply)});
                                  })
                    .ok());
  }

  FakeClock clock_;
  FakeTaskRunner runner_;
  RecordingPort port_;
  std::vector<Error> errors_;
  std::vector<std::pair<int, ErrorOr<ReceiverMessage>>> replies_;
  std::unique_ptr<SenderSessionMessenger> messenger_;
};

TEST_F(MessengerTest, SendsCompactJsonToTheReceiverOnTheRightNamespace) {
  Request(1, 0);
  SenderMessage rpc;
  rpc.type = SenderMessage::Type::kRpc;
  rpc.body = std::vector<uint8_t>{1};
  ASSERT_TRUE(messenger_->SendOutboundMessage(rpc).ok());
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[0].destination, kReceiverId);
  EXPECT_EQ(port_.sent[0].message_namespace, kCastWebrtcNamespace);
  EXPECT_EQ(port_.sent[0].body,
            R"({"offer":{"castMode":"mirroring","supportedStreams":null},"seqNum":1,"type":"OFFER"})");
  EXPECT_EQ(port_.sent[1].message_namespace, kCastRemotingNamespace);
  EXPECT_EQ(port_.sent[1].body, R"({"rpc":"AQ==","type":"RPC"})");
}

TEST_F(MessengerTest, RequestWithoutCallbackSendsNothing) {
  Error error = messenger_->SendRequest(Offer(1), ReceiverMessage::Type::kAnswer, nullptr);
  EXPECT_EQ(error.code(), Error::Code::kParameterInvalid);
  EXPECT_EQ(error.message(), "Must provide a reply callback");
  EXPECT_TRUE(port_.sent.empty());
  EXPECT_EQ(runner_.delayed_task_count(), 0u);
}

TEST_F(MessengerTest, FiltersBySourceAndNamespace) {
  Request(1, 0);
  struct Case {
    const char* source;
    const char* message_namespace;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Transport-7", kCastWebrtcNamespace, false},
      {"transport-70", kCastWebrtcNamespace, false},
      {"", kCastWebrtcNamespace, false},
      {"**", kCastWebrtcNamespace, false},
      {kReceiverId, "urn:x-cast:com.google.cast.media", false},
      {kReceiverId, "urn:x-cast:com.google.cast.webrtc ", false},
      {"*", kCastWebrtcNamespace, true},
  };
  for (const Case& c : cases) {
    port_.Deliver(c.source, c.message_namespace, "not json at all");
    EXPECT_EQ(errors_.size(), c.accepted ? 1u : 0u) << c.source << " " << c.message_namespace;
    errors_.clear();
  }
  port_.Deliver("*", kCastWebrtcNamespace, Answer(1));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_TRUE(replies_[0].second.is_value());
}

TEST_F(MessengerTest, MalformedMessagesGoToTheErrorCallbackOnly) {
  Request(1, 0);
  struct Case {
    const char* body;
    const char* error;  // null: the reader's own text
  };
  const std::vector<Case> cases = {
      {"[1]", "Message is not a JSON object"},
      {"not json", nullptr},
      {"", "empty document"},
      {"{\"type\":\"ANSWER\"", nullptr},
  };
  for (const Case& c : cases) {
    errors_.clear();
    port_.Deliver(kReceiverId, kCastWebrtcNamespace, c.body);
    ASSERT_EQ(errors_.size(), 1u) << c.body;
    EXPECT_EQ(errors_[0].code(), Error::Code::kJsonParseError);
    if (c.error) {
      EXPECT_EQ(errors_[0].message(), c.error);
    }
  }
  EXPECT_TRUE(replies_.empty());
  // The request still waits: a good reply still reaches it.
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(1));
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(MessengerTest, RepliesMatchBySequenceNumberInAnyOrder) {
  Request(1, 1);
  Request(2, 2);
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(2));
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(1));
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(1));  // nobody waits any more
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(9));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].first, 2);
  EXPECT_EQ(replies_[0].second.value().sequence_number, 2);
  EXPECT_EQ(replies_[1].first, 1);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(MessengerTest, RpcNeverMatchesAnAwaitedReply) {
  Request(4, 0);
  port_.Deliver(kReceiverId, kCastRemotingNamespace, R"({"type":"RPC","seqNum":4,"rpc":"AA=="})");
  EXPECT_TRUE(replies_.empty());
  std::vector<ReceiverMessage> rpcs;
  messenger_->SetRpcHandler([&](ReceiverMessage m) { rpcs.push_back(std::move(m)); });
  port_.Deliver(kReceiverId, kCastRemotingNamespace, R"({"type":"RPC","seqNum":4,"rpc":"AA=="})");
  EXPECT_EQ(rpcs.size(), 1u);
  EXPECT_TRUE(replies_.empty());
}

TEST_F(MessengerTest, ReplyTimeOut) {
  struct Case {
    milliseconds reply_after;
    bool reply_in_time;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(3900), true}, {milliseconds(4100), false}}) {
    replies_.clear();
    Request(1, 0);
    runner_.AdvanceBy(c.reply_after);
    port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(1));
    runner_.AdvanceBy(milliseconds(5000));
    ASSERT_EQ(replies_.size(), 1u);
    if (c.reply_in_time) {
      EXPECT_TRUE(replies_[0].second.is_value());
    } else {
      ASSERT_TRUE(replies_[0].second.is_error());
      EXPECT_EQ(replies_[0].second.error().code(), Error::Code::kMessageTimeout);
      EXPECT_EQ(replies_[0].second.error().message(),
                "message timed out; max delay of 4000000 \xc2\xb5s");
    }
  }
}

TEST_F(MessengerTest, EqualSequenceNumbersServeTheOldestFirst) {
  Request(1, 1);
  runner_.AdvanceBy(milliseconds(1000));
  Request(1, 2);
  runner_.AdvanceBy(milliseconds(3000));  // the first one times out
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].first, 1);
  EXPECT_TRUE(replies_[0].second.is_error());
  port_.Deliver(kReceiverId, kCastWebrtcNamespace, Answer(1));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[1].first, 2);
  EXPECT_TRUE(replies_[1].second.is_value());
  runner_.AdvanceBy(milliseconds(5000));
  EXPECT_EQ(replies_.size(), 2u);
}

TEST_F(MessengerTest, DestroyedMessengerCallsNothingAndLeavesThePort) {
  Request(1, 0);
  EXPECT_EQ(port_.client_, messenger_.get());
  messenger_.reset();
  EXPECT_EQ(port_.client_, nullptr);
  runner_.AdvanceBy(milliseconds(5000));
  EXPECT_TRUE(replies_.empty());
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace castkit::cast
