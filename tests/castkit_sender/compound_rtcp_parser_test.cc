#include "castkit/cast/streaming/impl/compound_rtcp_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "castkit/cast/streaming/impl/rtcp_session.h"
#include "tests/castkit_sender/byte_builder.h"

namespace castkit::cast {
namespace {

using test::Bytes;
using test::Concat;
using test::RtcpPacket;

constexpr Ssrc kSenderSsrc = 0x01020304;
constexpr Ssrc kReceiverSsrc = 0x0A0B0C0D;
const Clock::time_point kStart{std::chrono::seconds(5000)};

// Records every callback as one line, so a test compares whole sequences.
class RecordingClient : public CompoundRtcpParser::Client {
 public:
  void OnReceiverReferenceTime(Clock::time_point t) override {
    Add("ref " + std::to_string((t - kStart).count()));
  }
  void OnReceiverReport(const RtcpReportBlock& b) override {
    std::ostringstream s;
    s << "report lsr=" << b.last_sender_report_id
      << " dlsr=" << b.delay_since_last_sender_report
      << " lost=" << b.cumulative_packets_lost;
    Add(s.str());
  }
  void OnReceiverFrameLogs(std::vector<FrameLogMessage> messages) override {
    std::ostringstream s;
    s << "logs";
    for (const FrameLogMessage& m : messages) {
      s << " " << m.rtp_timestamp << "[";
      for (const FrameLogEvent& e : m.events) {
        s << static_cast<int>(e.type) << "@" << (e.timestamp - kStart).count()
          << "/d" << e.delay.count() << "/p" << e.packet_id << ";";
      }
      s << "]";
    }
    Add(s.str());
  }
  void OnReceiverPictureLoss() override { Add("pli"); }
  void OnReceiverCheckpoint(FrameId id, std::chrono::milliseconds delay) override {
    Add("checkpoint " + id.ToString() + " " + std::to_string(delay.count()));
  }
  void OnReceiverAckedFrames(std::vector<FrameId> acks) override {
    std::string s = "acks";
    for (FrameId id : acks) s += " " + id.ToString();
    Add(s);
  }
  void OnReceiverMissingPackets(std::vector<NackEntry> nacks) override {
    std::string s = "nacks";
    for (const NackEntry& n : nacks) {
      s += " " + n.frame_id.ToString() + "/" + std::to_string(n.packet_id);
    }
    Add(s);
  }

  std::vector<std::string> TakeCalls() { return std::move(calls_); }

 private:
  void Add(std::string s) { calls_.push_back(std::move(s)); }
  std::vector<std::string> calls_;
};

// Cast feedback: checkpoint byte, loss fields, then whatever |tail| holds.
struct LossField {
  uint8_t frame;
  uint16_t packet;
  uint8_t mask;
};
Bytes Feedback(uint8_t checkpoint, uint16_t delay_ms, std::vector<LossField> losses,
               Bytes tail = {}, Ssrc from = kReceiverSsrc, Ssrc about = kSenderSsrc) {
  Bytes p;
  p.u32(from).u32(about).text("CAST").u8(checkpoint).u8(static_cast<uint8_t>(losses.size()))
      .u16(delay_ms);
  for (const LossField& l : losses) {
    p.u8(l.frame).u16(l.packet).u8(l.mask);
  }
  p.append(tail);
  return RtcpPacket(206, 15, p);
}

Bytes Cst2(std::vector<uint8_t> bits) {
  Bytes b;
  b.text("CST2").u8(0).u8(static_cast<uint8_t>(bits.size()));
  for (uint8_t x : bits) b.u8(x);
  return b;
}

Bytes ReceiverReport(Ssrc reporter, std::vector<Bytes> blocks) {
  Bytes p;
  p.u32(reporter);
  for (const Bytes& b : blocks) p.append(b);
  return RtcpPacket(201, static_cast<uint8_t>(blocks.size()), p);
}

Bytes ReportBlock(Ssrc about, uint32_t lsr, uint32_t dlsr, uint32_t lost = 0x000002) {
  return Bytes().u32(about).u8(0x10).u24(lost).u32(1000).u32(7).u32(lsr).u32(dlsr);
}

Bytes Pli(Ssrc from = kReceiverSsrc, Ssrc about = kSenderSsrc) {
  return RtcpPacket(206, 1, Bytes().u32(from).u32(about));
}

class CompoundRtcpParserTest : public ::testing::Test {
 protected:
  NtpTimestamp Ntp(Clock::duration after_start) {
    return session_.ntp_converter().ToNtpTimestamp(kStart + after_start);
  }
  Bytes ExtendedReport(Clock::duration after_start) {
    return RtcpPacket(207, 0,
                      Bytes().u32(kReceiverSsrc).u8(4).u8(0).u16(2).u64(Ntp(after_start)));
  }
  std::vector<std::string> Parse(const Bytes& datagram, FrameId max = FrameId(300),
                                 bool expect_ok = true) {
    EXPECT_EQ(expect_ok, parser_.Parse(datagram.vec(), max));
    return client_.TakeCalls();
  }

  RtcpSession session_{kSenderSsrc, kReceiverSsrc, kStart};
  RecordingClient client_;
  CompoundRtcpParser parser_{session_, client_};
};

using Calls = std::vector<std::string>;

TEST_F(CompoundRtcpParserTest, EmptyDatagramIsWellFormedAndSilent) {
  EXPECT_EQ(Parse(Bytes()), Calls{});
}

TEST_F(CompoundRtcpParserTest, DispatchesInFixedOrderWhateverThePacketOrder) {
  // Picture loss first, feedback, receiver report, receiver log, extended report.
  const Bytes log = RtcpPacket(
      204, 2,
      Bytes().u32(kReceiverSsrc).text("CAST")
          .u32(90000).u8(1).u24(100)       // two events, base 100 ms
          .u16(0xFFF6).u16(0x2000 | 5)     // code 2 (played out), delay -10 ms, +5 ms
          .u16(17).u16(0x4000 | 7));       // code 4 (packet), packet 17, +7 ms
  const Bytes datagram = Concat({
      Pli(),
      Feedback(0x05, 400, {{0x07, 3, 0x00}}, Cst2({0x01})),
      ReceiverReport(kReceiverSsrc, {ReportBlock(kSenderSsrc, 0x12345678, 0x10000)}),
      log,
      ExtendedReport(std::chrono::seconds(2)),
  });
  EXPECT_EQ(Parse(datagram, FrameId(300)),
            (Calls{"ref 2000000",
                   "report lsr=305419896 dlsr=65536 lost=2",
                   "logs RTP@90000[7@105000/d-10000/p0;11@107000/d0/p17;]",
                   "checkpoint F261 400",
                   "acks F263",
                   "nacks F263/3",
                   "pli"}));
}

struct CheckpointCase {
  int64_t max_frame_id;
  uint8_t byte;
  int64_t expected;
};

TEST_F(CompoundRtcpParserTest, ExpandsCheckpointToNewestIdNotAfterTheBound) {
  for (const CheckpointCase& c : {CheckpointCase{258, 0x05, 5}, CheckpointCase{511, 0x05, 261},
                                  CheckpointCase{-1, 0xFF, -1}, CheckpointCase{256, 0x00, 256},
                                  CheckpointCase{255, 0x00, 0}, CheckpointCase{-1, 0x05, -251}}) {
    SCOPED_TRACE(c.max_frame_id);
    EXPECT_EQ(Parse(Feedback(c.byte, 0, {}), FrameId(c.max_frame_id)),
              Calls{"checkpoint " + FrameId(c.expected).ToString() + " 0"});
  }
}

TEST_F(CompoundRtcpParserTest, LossFieldsExpandMasksAndCanonicalize) {
  // Frame byte equal to the checkpoint's names checkpoint + 256; mask 0x05
  // adds packets 11 and 13; duplicates and packets of a whole-frame NACK go.
  EXPECT_EQ(Parse(Feedback(0x10, 0,
                           {{0x12, 10, 0x05},
                            {0x10, 1, 0x00},
                            {0x11, 7, 0x00},
                            {0x11, kWholeFramePacketId, 0xFF},
                            {0x11, 7, 0x00},
                            {0x12, 10, 0x00}}),
                  FrameId(0x110)),
            (Calls{"checkpoint F272 0",
                   "nacks F273/65535 F274/10 F274/11 F274/13 F528/1"}));
}

// Loss fields about frames the sender no longer holds (or never sent) are
// not expanded: a hostile receiver's 255 loss fields with full masks cost
// nothing unless they name frames in flight.
TEST(CompoundRtcpParserInFlightTest, OnlyFramesInFlightAreExpanded) {
  class InFlightClient : public RecordingClient {
   public:
    bool IsFrameInFlight(FrameId frame_id) const override {
      return frame_id >= FrameId(12) && frame_id <= FrameId(14);
    }
  };
  struct Case {
    std::vector<LossField> losses;
    Calls expected;
  };
  std::vector<LossField> flood;
  for (int i = 0; i < 255; ++i) {
    flood.push_back({static_cast<uint8_t>(20 + i % 200), static_cast<uint16_t>(i), 0xFF});
  }
  const std::vector<Case> cases = {
      {{{11, 1, 0xFF}, {15, 0, 0x01}}, {"checkpoint F10 0"}},
      {{{12, 1, 0x01}, {16, kWholeFramePacketId, 0}, {14, kWholeFramePacketId, 0}},
       {"checkpoint F10 0", "nacks F12/1 F12/2 F14/65535"}},
      {flood, {"checkpoint F10 0"}},
  };
  for (const Case& c : cases) {
    RtcpSession session{kSenderSsrc, kReceiverSsrc, kStart};
    InFlightClient client;
    CompoundRtcpParser parser{session, client};
    EXPECT_TRUE(parser.Parse(Feedback(10, 0, c.losses).vec(), FrameId(14)));
    EXPECT_EQ(client.TakeCalls(), c.expected);
  }
}

TEST_F(CompoundRtcpParserTest, CanonicalOrderOfTheDocumentedExample) {
  std::vector<NackEntry> nacks = {{FrameId(7), 3},
                                  {FrameId(7), kWholeFramePacketId},
                                  {FrameId(7), 3},
                                  {FrameId(6), 1}};
  CanonicalizeNackEntries(&nacks);
  EXPECT_EQ(nacks, (std::vector<NackEntry>{{FrameId(6), 1}, {FrameId(7), kWholeFramePacketId}}));
}

TEST_F(CompoundRtcpParserTest, MaskOnPacket0xFFFENamesTheWholeFrame) {
  EXPECT_EQ(Parse(Feedback(0x00, 0, {{0x01, 0xFFFE, 0x01}}), FrameId(10)),
            (Calls{"checkpoint F0 0", "nacks F1/65535"}));
}

TEST_F(CompoundRtcpParserTest, Cst2BitVectorAcknowledgesFramesAfterCheckpointPlusTwo) {
  EXPECT_EQ(Parse(Feedback(3, 0, {}, Cst2({})), FrameId(100)), Calls{"checkpoint F3 0"});
  EXPECT_EQ(Parse(Feedback(3, 0, {}, Cst2({0x01, 0x80})), FrameId(100)),
            (Calls{"checkpoint F3 0", "acks F5 F20"}));
  // Something other than CST2 after the loss fields is ignored.
  EXPECT_EQ(Parse(Feedback(3, 0, {}, Bytes().text("XXXX").u8(0).u8(1).u8(0xFF)), FrameId(100)),
            Calls{"checkpoint F3 0"});
}

TEST_F(CompoundRtcpParserTest, OlderFeedbackInTheSameDatagramIsSkipped) {
  EXPECT_EQ(Parse(Concat({Feedback(10, 0, {{11, 1, 0}}), Feedback(9, 0, {{12, 2, 0}})}),
                  FrameId(50)),
            (Calls{"checkpoint F10 0", "nacks F11/1"}));
  EXPECT_EQ(Parse(Concat({Feedback(10, 0, {{11, 1, 0}}, Cst2({1})),
                          Feedback(11, 0, {{13, 2, 0}})}),
                  FrameId(50)),
            (Calls{"checkpoint F11 0", "nacks F13/2"}));
}

TEST_F(CompoundRtcpParserTest, PacketsAboutOtherStreamsAreSkipped) {
  const Ssrc other = 99;
  EXPECT_EQ(Parse(Concat({Feedback(1, 0, {{2, 0, 0}}, {}, other),
                          Feedback(1, 0, {{2, 0, 0}}, {}, kReceiverSsrc, other),
                          Pli(other), Pli(kReceiverSsrc, other),
                          ReceiverReport(other, {ReportBlock(kSenderSsrc, 1, 1)}),
                          ReceiverReport(kReceiverSsrc, {ReportBlock(other, 1, 1)})}),
                  FrameId(10)),
            Calls{});
}

TEST_F(CompoundRtcpParserTest, LaterReceiverReportReplacesOrClearsTheBlock) {
  EXPECT_EQ(Parse(Concat({ReceiverReport(kReceiverSsrc, {ReportBlock(kSenderSsrc, 1, 2)}),
                          ReceiverReport(kReceiverSsrc, {ReportBlock(kSenderSsrc, 3, 4)})})),
            Calls{"report lsr=3 dlsr=4 lost=2"});
  EXPECT_EQ(Parse(Concat({ReceiverReport(kReceiverSsrc, {ReportBlock(kSenderSsrc, 1, 2)}),
                          ReceiverReport(kReceiverSsrc, {})})),
            Calls{});
  // The 24-bit loss count is unsigned; the last matching block wins.
  EXPECT_EQ(Parse(ReceiverReport(kReceiverSsrc, {ReportBlock(kSenderSsrc, 1, 2),
                                                 ReportBlock(kSenderSsrc, 5, 6, 0xFFFFFF)})),
            Calls{"report lsr=5 dlsr=6 lost=16777215"});
}

TEST_F(CompoundRtcpParserTest, StaleDatagramsDispatchNothing) {
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(5)), Pli()})),
            (Calls{"ref 5000000", "pli"}));
  // Equal: not stale.
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(5)), Pli()})),
            (Calls{"ref 5000000", "pli"}));
  // Earlier: stale, even its picture loss and feedback.
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(4)), Pli(), Feedback(1, 0, {})}),
                  FrameId(5)),
            Calls{});
  // Without a reference time a datagram is never stale.
  EXPECT_EQ(Parse(Pli()), Calls{"pli"});
}

TEST_F(CompoundRtcpParserTest, ReferenceTimeFarInThePastIsAReceiverClockStep) {
  EXPECT_EQ(Parse(ExtendedReport(std::chrono::seconds(100))), Calls{"ref 100000000"});
  // More than 10 s older: the receiver's clock stepped back; accepted.
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(50)), Pli()})),
            (Calls{"ref 50000000", "pli"}));
  // Times are now judged against the new latest one.
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(45)), Pli()})), Calls{});
  EXPECT_EQ(Parse(Concat({ExtendedReport(std::chrono::seconds(51)), Pli()})),
            (Calls{"ref 51000000", "pli"}));
}

TEST_F(CompoundRtcpParserTest, ExtendedReportSkipsOtherBlocksAndLastType4Wins) {
  const Bytes xr = RtcpPacket(
      207, 0,
      Bytes().u32(kReceiverSsrc)
          .u8(5).u8(0).u16(1).u32(0xDEADBEEF)
          .u8(4).u8(0).u16(2).u64(Ntp(std::chrono::seconds(1)))
          .u8(4).u8(0).u16(2).u64(Ntp(std::chrono::seconds(3))));
  EXPECT_EQ(Parse(xr), Calls{"ref 3000000"});
  EXPECT_EQ(Parse(RtcpPacket(207, 0, Bytes().u32(kReceiverSsrc))), Calls{});
}

TEST_F(CompoundRtcpParserTest, ReceiverLogDropsUnknownCodesAndExpandsTimestamps) {
  const Bytes log = RtcpPacket(
      204, 2,
      Bytes().u32(kReceiverSsrc).text("CAST")
          .u32(0xFFFFFFF0).u8(0).u24(0).u16(0).u16(0x9000)   // code 9: dropped
          .u32(0x00000010).u8(0).u24(1).u16(3).u16(0x1001));  // code 1, +1 ms
  // The first record expands around 0 to -16; the second around -16 to 16.
  EXPECT_EQ(Parse(log), (Calls{"logs RTP@-16[] RTP@16[5@2000/d3000/p0;]"}));
}

TEST_F(CompoundRtcpParserTest, ApplicationDefinedNames) {
  EXPECT_EQ(Parse(RtcpPacket(204, 0, Bytes().u32(kReceiverSsrc).text("TIME").u32(1))), Calls{});
  EXPECT_EQ(Parse(RtcpPacket(204, 3, Bytes().u32(kReceiverSsrc).text("CAST").u32(1))), Calls{});
  Parse(RtcpPacket(204, 0, Bytes().u32(kReceiverSsrc).text("NOPE")), FrameId(1), false);
}

TEST_F(CompoundRtcpParserTest, MalformedDatagramsDeliverNothing) {
  const Bytes good = Pli();
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"bad header after a good packet", Concat({good, Bytes{0x40, 201, 0, 0}})},
      {"padding bit", Concat({good, Bytes{0xA0, 201, 0, 0}})},
      {"goodbye packet type", Concat({good, Bytes{0x80, 203, 0, 0}})},
      {"truncated header", Concat({good, Bytes{0x80, 201}})},
      {"length beyond datagram", Concat({good, Bytes{0x80, 201, 0, 2}.u32(kReceiverSsrc)})},
      {"short receiver report", Concat({good, RtcpPacket(201, 0, Bytes())})},
      {"short picture loss", Concat({good, RtcpPacket(206, 1, Bytes().u32(kReceiverSsrc))})},
      {"short feedback", Concat({good, RtcpPacket(206, 15, Bytes().u32(kReceiverSsrc).u32(kSenderSsrc).text("CAST"))})},
      {"feedback name", Concat({good, RtcpPacket(206, 15, Bytes().u32(kReceiverSsrc).u32(kSenderSsrc).text("CASX").u32(0))})},
      {"too many loss fields", Concat({good, RtcpPacket(206, 15, Bytes().u32(kReceiverSsrc).u32(kSenderSsrc).text("CAST").u8(0).u8(2).u16(0).u32(0))})},
      {"CST2 longer than payload", Concat({good, Feedback(0, 0, {}, Bytes().text("CST2").u8(0).u8(9).u16(0))})},
      {"short application packet", Concat({good, RtcpPacket(204, 2, Bytes().u32(kReceiverSsrc))})},
      {"receiver log short header", Concat({good, RtcpPacket(204, 2, Bytes().u32(kReceiverSsrc).text("CAST").u32(1))})},
      {"receiver log missing events", Concat({good, RtcpPacket(204, 2, Bytes().u32(kReceiverSsrc).text("CAST").u32(1).u8(1).u24(0).u32(0))})},
      {"extended report empty", Concat({good, RtcpPacket(207, 0, Bytes())})},
      {"xr type 4 length 3", Concat({good, RtcpPacket(207, 0, Bytes().u32(kReceiverSsrc).u8(4).u8(0).u16(3).zeros(12))})},
      {"xr block beyond payload", Concat({good, RtcpPacket(207, 0, Bytes().u32(kReceiverSsrc).u8(5).u8(0).u16(2).u32(0))})},
  };
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Parse(datagram, FrameId(10), false), Calls{});
  }
}

}  // namespace
}  // namespace castkit::cast
