#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/rtcp_session.h"
#include "castkit/cast/streaming/impl/sender_report_builder.h"

namespace castkit::cast {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct HeaderCase {
  std::vector<uint8_t> bytes;
  bool valid;
  RtcpPacketType type;
  int low5;  // report count or subtype
  int payload_size;
};

TEST(RtcpCommonHeaderTest, ParseTable) {
  const std::vector<HeaderCase> cases = {
      {{0x80, 200, 0x00, 0x06}, true, RtcpPacketType::kSenderReport, 0, 24},
      {{0x9F, 201, 0x00, 0x01}, true, RtcpPacketType::kReceiverReport, 31, 4},
      {{0x81, 206, 0xFF, 0xFF}, true, RtcpPacketType::kPayloadSpecific, 1, 262140},
      {{0x8F, 206, 0x00, 0x00}, true, RtcpPacketType::kPayloadSpecific, 15, 0},
      {{0x83, 206, 0x00, 0x00}, true, RtcpPacketType::kPayloadSpecific, 0, 0},  // subtype 3: null
      {{0x82, 204, 0x00, 0x02}, true, RtcpPacketType::kApplicationDefined, 2, 8},
      {{0x80, 207, 0x00, 0x03}, true, RtcpPacketType::kExtendedReports, 0, 12},
      {{0xA0, 201, 0x00, 0x00}, false, {}, 0, 0},  // padding
      {{0x40, 201, 0x00, 0x00}, false, {}, 0, 0},  // version 1
      {{0x80, 203, 0x00, 0x00}, false, {}, 0, 0},  // goodbye
      {{0x80, 205, 0x00, 0x00}, false, {}, 0, 0},  // transport feedback
      {{0x80, 201, 0x00}, false, {}, 0, 0},        // too short
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto header = RtcpCommonHeader::Parse(c.bytes);
    ASSERT_EQ(header.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(header->packet_type, c.type);
    EXPECT_EQ(header->payload_size, c.payload_size);
    if (c.type == RtcpPacketType::kSenderReport || c.type == RtcpPacketType::kReceiverReport) {
      EXPECT_EQ(header->with.report_count, c.low5);
    } else if (c.type != RtcpPacketType::kExtendedReports) {
      EXPECT_EQ(static_cast<int>(header->with.subtype), c.low5);
    }
  }
}

TEST(RtcpCommonHeaderTest, AppendFieldsRoundTrips) {
  RtcpCommonHeader h;
  h.packet_type = RtcpPacketType::kPayloadSpecific;
  h.with.subtype = RtcpSubtype::kFeedback;
  h.payload_size = 20;
  std::array<uint8_t, 4> buf{};
  std::span<uint8_t> cursor(buf);
  h.AppendFields(&cursor);
  EXPECT_TRUE(cursor.empty());
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{0x8F, 206, 0x00, 0x05}));
}

TEST(RtcpCommonHeaderDeathTest, WriterGuardsItsOwnData) {
  std::array<uint8_t, 4> buf{};
  RtcpCommonHeader h;
  h.packet_type = RtcpPacketType::kPayloadSpecific;
  h.with.subtype = RtcpSubtype::kNull;
  EXPECT_DEATH(
      {
        std::span<uint8_t> c(buf);
        h.AppendFields(&c);
      },
      "AppendFields: NOTREACHED\\(\\) hit.");
  h.packet_type = RtcpPacketType::kSenderReport;
  h.with.report_count = 32;
  EXPECT_DEATH(
      {
        std::span<uint8_t> c(buf);
        h.AppendFields(&c);
      },
      "CK_CHECK\\(\\(with\\.report_count\\) <= "
      "\\(FieldBitmask<int>\\(kRtcpReportCountFieldNumBits\\)\\)\\) failed: 32 vs\\. 31: ");
  h.with.report_count = 0;
  h.payload_size = 6;
  EXPECT_DEATH(
      {
        std::span<uint8_t> c(buf);
        h.AppendFields(&c);
      },
      "CK_CHECK\\(\\(0\\) == \\(payload_size % sizeof\\(uint32_t\\)\\)\\) failed: 0 vs\\. 2: ");
}

TEST(RtcpReportBlockTest, ParseOneFindsTheLastMatchingBlock) {
  std::vector<uint8_t> two_blocks = {
      0, 0, 0, 7, 0x10, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,
      0, 0, 0, 2, 0, 0, 0, 3,
      0, 0, 0, 7, 0x20, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 9,
      0, 0, 0, 4, 0, 0, 0, 5};
  auto block = RtcpReportBlock::ParseOne(two_blocks, 2, 7);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->packet_fraction_lost_numerator, 0x20);
  EXPECT_EQ(block->cumulative_packets_lost, 5);
  EXPECT_EQ(block->last_sender_report_id, 4u);
  block = RtcpReportBlock::ParseOne(std::span(two_blocks).first(24), 1, 7);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->cumulative_packets_lost, 0xFFFFFF);
  EXPECT_EQ(block->jitter, 0xFFFFFFFF);
  EXPECT_FALSE(RtcpReportBlock::ParseOne(std::span(two_blocks).first(40), 2, 7));
  EXPECT_FALSE(RtcpReportBlock::ParseOne(two_blocks, 2, 8));
  EXPECT_FALSE(RtcpReportBlock::ParseOne(two_blocks, 0, 7));
}

TEST(RtcpReportBlockTest, AppendFieldsIsByteExact) {
  RtcpReportBlock b;
  b.ssrc = 0x01020304;
  b.packet_fraction_lost_numerator = 0xAB;
  b.cumulative_packets_lost = 0x0C0D0E;
  b.extended_high_sequence_number = 0x11121314;
  b.jitter = 0x21222324;
  b.last_sender_report_id = 0x31323334;
  b.delay_since_last_sender_report = 0x41424344;
  std::array<uint8_t, 24> buf{};
  std::span<uint8_t> cursor(buf);
  b.AppendFields(&cursor);
  EXPECT_EQ(buf, (std::array<uint8_t, 24>{1, 2, 3, 4, 0xAB, 0x0C, 0x0D, 0x0E, 0x11, 0x12,
                                          0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32,
                                          0x33, 0x34, 0x41, 0x42, 0x43, 0x44}));
  const auto parsed = RtcpReportBlock::ParseOne(buf, 1, 0x01020304);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->delay_since_last_sender_report, 0x41424344);
}

TEST(RtcpReportBlockDeathTest, OutOfRangeFieldsEndTheProcess) {
  std::array<uint8_t, 24> buf{};
  RtcpReportBlock b;
  b.packet_fraction_lost_numerator = 256;
  EXPECT_DEATH(
      {
        std::span<uint8_t> c(buf);
        b.AppendFields(&c);
      },
      "packet_fraction_lost_numerator");
  b.packet_fraction_lost_numerator = 0;
  b.jitter = -1;
  EXPECT_DEATH(
      {
        std::span<uint8_t> c(buf);
        b.AppendFields(&c);
      },
      "jitter");
}

TEST(ToStatisticsEventTypeTest, MapsCodes) {
  using T = StatisticsEvent::Type;
  const T expected[16] = {T::kUnknown,        T::kFrameAckSent,   T::kFramePlayedOut,
                          T::kFrameDecoded,   T::kPacketReceived, T::kFrameAckSent,
                          T::kFramePlayedOut, T::kFrameDecoded,   T::kPacketReceived,
                          T::kUnknown,        T::kUnknown,        T::kFrameAckSent,
                          T::kFramePlayedOut, T::kFrameDecoded,   T::kPacketReceived,
                          T::kUnknown};
  for (int code = 0; code < 16; ++code) {
    EXPECT_EQ(ToStatisticsEventType(code), expected[code]) << code;
  }
}

const Clock::time_point kStart{std::chrono::seconds(777)};

TEST(NtpTimeConverterTest, ConvertsBothWays) {
  const NtpTimeConverter c(kStart, std::chrono::seconds(1700000000));
  const uint64_t s0 = 1700000000ull + 2208988800ull;
  EXPECT_EQ(c.ToNtpTimestamp(kStart), s0 << 32);
  EXPECT_EQ(c.ToNtpTimestamp(kStart + milliseconds(500)), (s0 << 32) | 0x80000000u);
  EXPECT_EQ(c.ToNtpTimestamp(kStart + microseconds(1)), (s0 << 32) | 4294u);
  EXPECT_EQ(c.ToLocalTime(c.ToNtpTimestamp(kStart + microseconds(1))), kStart);
  EXPECT_EQ(c.ToLocalTime(c.ToNtpTimestamp(kStart + microseconds(1500000))),
            kStart + microseconds(1500000));
  // Seconds of exactly 2208988800 are taken as the next NTP era.
  EXPECT_EQ(c.ToLocalTime(uint64_t{2208988800} << 32),
            kStart + std::chrono::seconds(int64_t{2208988800} + (int64_t{1} << 32) -
                                          static_cast<int64_t>(s0)));
}

class SenderReportBuilderTest : public ::testing::Test {
 protected:
  RtcpSession session_{0x11223344, 0x55667788, kStart};
  SenderReportBuilder builder_{session_};
};

TEST_F(SenderReportBuilderTest, BuildsByteExactReports) {
  RtcpSenderReport report;
  report.reference_time = kStart + microseconds(1500000);
  report.rtp_timestamp = RtpTime((int64_t{1} << 32) + 0x0A0B0C0D);
  report.packet_count = 0x01020304;
  report.octet_count = 0x05060708;
  std::array<uint8_t, 52> buf{};
  const auto [packet, id] = builder_.BuildPacket(report, buf);
  ASSERT_EQ(packet.size(), 28u);
  const uint64_t ntp = session_.ntp_converter().ToNtpTimestamp(report.reference_time);
  const std::vector<uint8_t> expected = {
      0x80, 0xC8, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44,
      uint8_t(ntp >> 56), uint8_t(ntp >> 48), uint8_t(ntp >> 40), uint8_t(ntp >> 32),
      uint8_t(ntp >> 24), uint8_t(ntp >> 16), uint8_t(ntp >> 8), uint8_t(ntp),
      0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.end()), expected);
  const uint32_t seconds = static_cast<uint32_t>(session_.ntp_converter().ntp_seconds_at_start() + 1);
  EXPECT_EQ(id, ((seconds & 0xFFFF) << 16) | 0x8000);

  report.report_block = RtcpReportBlock{};
  report.report_block->ssrc = 0x55667788;
  const auto [with_block, id2] = builder_.BuildPacket(report, buf);
  ASSERT_EQ(with_block.size(), 52u);
  EXPECT_EQ(with_block[0], 0x81);
  EXPECT_EQ(with_block[3], 0x0C);
  EXPECT_EQ(id2, id);
}

TEST_F(SenderReportBuilderTest, RecentReportTimeFromId) {
  RtcpSenderReport report;
  std::array<uint8_t, 52> buf{};
  for (const Clock::duration t0_offset : {Clock::duration(microseconds(1500000)),
                                          Clock::duration(microseconds(123456789)),
                                          Clock::duration(microseconds(65535999999))}) {
    const Clock::time_point t0 = kStart + t0_offset;
    report.reference_time = t0;
    const auto id = builder_.BuildPacket(report, buf).second;
    for (const Clock::duration later : {Clock::duration(0), Clock::duration(std::chrono::seconds(1)),
                                        Clock::duration(std::chrono::hours(18))}) {
      const Clock::time_point got = builder_.GetRecentReportTime(id, t0 + later);
      EXPECT_LE(got, t0);
      EXPECT_GE(got, t0 - microseconds(16));
    }
  }
  report.reference_time = kStart + microseconds(1500000);
  EXPECT_EQ(builder_.GetRecentReportTime(builder_.BuildPacket(report, buf).second,
                                         kStart + std::chrono::seconds(30)),
            kStart + microseconds(1500000));
}

TEST_F(SenderReportBuilderTest, BufferUnder52BytesEndsTheProcess) {
  std::array<uint8_t, 51> small{};
  EXPECT_DEATH(builder_.BuildPacket(RtcpSenderReport{}, small), "kRequiredBufferSize");
}

TEST(RtcpSessionDeathTest, RejectsNullOrEqualSsrcs) {
  EXPECT_DEATH(RtcpSession(0, 2, kStart), "kNullSsrc");
  EXPECT_DEATH(RtcpSession(2, 2, kStart), "receiver_ssrc_");
}

}  // namespace
}  // namespace castkit::cast
