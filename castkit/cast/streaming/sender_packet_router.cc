#include "castkit/cast/streaming/sender_packet_router.h"

#include <algorithm>
#include <cstring>

#include "castkit/cast/streaming/impl/lehmer_random.h"
#include "castkit/cast/streaming/impl/packet_util.h"
#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/rtp_defines.h"
#include "castkit/util/logging.h"
#include "castkit/util/stringutil.h"

namespace castkit::cast {

SenderPacketRouter::Sender::~Sender() = default;

SenderPacketRouter::SenderPacketRouter(Environment& environment, int max_burst_bitrate)
    : SenderPacketRouter(environment,
                         ComputeMaxPacketsPerBurst(max_burst_bitrate,
                                                   environment.GetMaxPacketSize(),
                                                   kDefaultBurstInterval),
                         kDefaultBurstInterval) {}

SenderPacketRouter::SenderPacketRouter(Environment& environment,
                                       int max_packets_per_burst,
                                       std::chrono::milliseconds burst_interval)
    : bandwidth_estimator_(max_packets_per_burst, burst_interval, environment.now()),
      environment_(&environment),
      packet_buffer_size_(environment.GetMaxPacketSize()),
      max_packets_per_burst_(max_packets_per_burst),
      burst_interval_(burst_interval),
      alarm_(environment.now_function(), environment.task_runner()) {
  CK_CHECK_GT(packet_buffer_size_, kRequiredNetworkPacketSize);
  const size_t slots = static_cast<size_t>(std::max(max_packets_per_burst_, 1)) + 1;
  burst_buffer_.resize(slots * static_cast<size_t>(packet_buffer_size_));
  burst_packets_.reserve(slots);
}

SenderPacketRouter::~SenderPacketRouter() {
  CK_CHECK(senders_.empty());
}

void SenderPacketRouter::RegisterSender(Ssrc receiver_ssrc, Sender* sender) {
  CK_CHECK(sender);
  CK_CHECK(FindEntry(receiver_ssrc) == senders_.end());
  senders_.push_back(RouterEntry{receiver_ssrc, sender, kNever, kNever});
  if (senders_.size() == 1) {
    environment_->ConsumeIncomingPackets(this);
  } else {
    std::sort(senders_.begin(), senders_.end(),
              [](const RouterEntry& a, const RouterEntry& b) {
                return static_cast<int32_t>(a.receiver_ssrc) <
                       static_cast<int32_t>(b.receiver_ssrc);
              });
  }
}

void SenderPacketRouter::UnregisterSender(Ssrc receiver_ssrc) {
  const auto it = FindEntry(receiver_ssrc);
  CK_CHECK(it != senders_.end());
  senders_.erase(it);
  if (senders_.empty()) {
    environment_->DropIncomingPackets();
  }
}

void SenderPacketRouter::RequestRtcpSend(Ssrc receiver_ssrc) {
  const auto it = FindEntry(receiver_ssrc);
  CK_CHECK(it != senders_.end());
  it->next_rtcp_send_time = kAsap;
  ScheduleNextBurst();
}

void SenderPacketRouter::RequestRtpSend(Ssrc receiver_ssrc) {
  const auto it = FindEntry(receiver_ssrc);
  CK_CHECK(it != senders_.end());
  it->next_rtp_send_time = kAsap;
  ScheduleNextBurst();
}

void SenderPacketRouter::OnReceivedPacket(const IPEndpoint& source,
                                          Clock::time_point arrival_time,
                                          std::vector<uint8_t> packet) {
  if (source != environment_->remote_endpoint()) {
    return;
  }
  const std::span<const uint8_t> bytes(packet.data(), packet.size());
  const auto [kind, ssrc] = ClassifyDatagram(bytes);
  if (kind == ApparentPacketType::RTCP) {
    const auto it = FindEntry(ssrc);
    if (it != senders_.end()) {
      it->sender->OnReceivedRtcpPacket(arrival_time, bytes);
      RefreshRtpSendTime(ssrc);
    }
    return;
  }
  int64_t suppressed = 0;
  if (unknown_packet_log_limiter_.ShouldLog(arrival_time, &suppressed)) {
    CK_LOG_WARN << "UNKNOWN packet of " << packet.size()
                << " bytes. Partial hex dump: "
                << HexEncode(bytes.first(std::min(bytes.size(), kMaxPartialHexDumpSize)))
                << CK_SUPPRESSED_SUFFIX(suppressed);
  }
}

int SenderPacketRouter::ComputeMaxPacketsPerBurst(
    int max_burst_bitrate,
    int packet_size,
    std::chrono::milliseconds burst_interval) {
  CK_CHECK_GT(max_burst_bitrate, 0);
  CK_CHECK_GT(packet_size, 0);
  CK_CHECK_GT(burst_interval, std::chrono::milliseconds(0));
  CK_CHECK_LE(burst_interval, std::chrono::milliseconds(kOneSecondInMilliseconds));
  const int max_bytes_per_second = max_burst_bitrate / 8;
  const int max_packets_per_second = max_bytes_per_second / packet_size;
  const int bursts_per_second =
      kOneSecondInMilliseconds / static_cast<int>(burst_interval.count());
  const int result = max_packets_per_second / bursts_per_second;
  return result <= 0 ? 1 : result;
}

std::vector<SenderPacketRouter::RouterEntry>::iterator SenderPacketRouter::FindEntry(
    Ssrc receiver_ssrc) {
  return std::find_if(senders_.begin(), senders_.end(), [&](const RouterEntry& e) {
    return e.receiver_ssrc == receiver_ssrc;
  });
}

void SenderPacketRouter::RefreshRtpSendTime(Ssrc receiver_ssrc) {
  // The receiver's report may have acknowledged the frame that a kick-start
  // was planned for, or moved when it is due: without asking again, the
  // burst would still go out at the old time, with nothing to send. A pending
  // request stays as it is; the next burst serves it.
  const auto it = FindEntry(receiver_ssrc);
  if (it == senders_.end() || it->next_rtp_send_time == kAsap) {
    return;
  }
  const Clock::time_point next = it->sender->GetNextRtpSendTime();
  if (next != it->next_rtp_send_time) {
    it->next_rtp_send_time = next;
    ScheduleNextBurst();
  }
}

void SenderPacketRouter::ScheduleNextBurst() {
  Clock::time_point earliest = kNever;
  for (const RouterEntry& entry : senders_) {
    earliest = std::min({earliest, entry.next_rtcp_send_time, entry.next_rtp_send_time});
  }
  if (earliest == kNever) {
    alarm_.Cancel();
    return;
  }
  // The first burst is not held back: there was no burst before it.
  const Clock::time_point not_before = last_burst_time_ == Clock::time_point::min()
                                           ? last_burst_time_
                                           : last_burst_time_ + burst_interval_;
  alarm_.Schedule([this] { SendBurst(); }, std::max(earliest, not_before));
}

void SenderPacketRouter::SendBurst() {
  const Clock::time_point send_time = environment_->now();
  const int num_rtcp_packets_sent = SendRtcpPackets(send_time);
  const int num_rtp_packets_sent =
      SendRtpPackets(send_time, max_packets_per_burst_ - num_rtcp_packets_sent);
  FlushBurst();
  last_burst_time_ = send_time;
  bandwidth_estimator_.OnBurstComplete(num_rtcp_packets_sent + num_rtp_packets_sent,
                                       send_time);
  ScheduleNextBurst();
}

int SenderPacketRouter::SendRtcpPackets(Clock::time_point send_time) {
  int num_sent = 0;
  for (RouterEntry& entry : senders_) {
    if (entry.next_rtcp_send_time > send_time) {
      continue;
    }
    const std::span<uint8_t> packet = entry.sender->TakeRtcpPacket(send_time, NextBurstSlot());
    if (packet.empty()) {
      continue;  // stays due
    }
    AddToBurst(packet, Environment::PacketMetadata{
                           static_cast<int32_t>(entry.sender->GetStreamType()),
                           entry.sender->GetSendMetadataWord()});
    entry.next_rtcp_send_time = send_time + kRtcpReportInterval;
    ++num_sent;
  }
  return num_sent;
}

int SenderPacketRouter::SendRtpPackets(Clock::time_point send_time,
                                       int num_packets_to_send) {
  if (num_packets_to_send <= 0) {
    return 0;
  }
  int num_sent = 0;
  for (RouterEntry& entry : senders_) {
    if (entry.next_rtp_send_time > send_time) {
      continue;
    }
    while (num_sent < num_packets_to_send) {
      const std::span<uint8_t> packet = entry.sender->TakeRtpPacket(send_time, NextBurstSlot());
      if (packet.empty()) {
        break;
      }
      AddToBurst(packet, Environment::PacketMetadata{
                             static_cast<int32_t>(entry.sender->GetStreamType()),
                             entry.sender->GetSendMetadataWord()});
      ++num_sent;
    }
    entry.next_rtp_send_time = entry.sender->GetNextRtpSendTime();
    if (num_sent >= num_packets_to_send) {
      break;
    }
  }
  return num_sent;
}

std::span<uint8_t> SenderPacketRouter::NextBurstSlot() {
  const size_t slot_size = static_cast<size_t>(packet_buffer_size_);
  if ((burst_packets_.size() + 1) * slot_size > burst_buffer_.size()) {
    FlushBurst();
  }
  return std::span<uint8_t>(burst_buffer_).subspan(burst_packets_.size() * slot_size, slot_size);
}

void SenderPacketRouter::AddToBurst(std::span<const uint8_t> packet,
                                    Environment::PacketMetadata metadata) {
  if (!burst_packets_.empty() && (metadata.stream_type != burst_metadata_.stream_type ||
                                  metadata.metadata != burst_metadata_.metadata)) {
    // The slot of |packet| stays where it is: only the packets before it go.
    const size_t slot_size = static_cast<size_t>(packet_buffer_size_);
    const size_t offset = static_cast<size_t>(packet.data() - burst_buffer_.data());
    CK_CHECK_EQ(offset, burst_packets_.size() * slot_size);
    environment_->SendPackets(burst_packets_, burst_metadata_);
    // Move the new packet to the first slot.
    std::memmove(burst_buffer_.data(), packet.data(), packet.size());
    packet = std::span<const uint8_t>(burst_buffer_.data(), packet.size());
    burst_packets_.clear();
  }
  burst_metadata_ = metadata;
  burst_packets_.push_back(packet);
}

void SenderPacketRouter::FlushBurst() {
  if (!burst_packets_.empty()) {
    environment_->SendPackets(burst_packets_, burst_metadata_);
    burst_packets_.clear();
  }
}

std::pair<ApparentPacketType, Ssrc> ClassifyDatagram(std::span<const uint8_t> packet) {
  if (packet.size() >= static_cast<size_t>(kRtpPacketMinValidSize) &&
      packet[0] == kRtpRequiredFirstByte &&
      IsRtpPayloadType(packet[1] & kRtpPayloadTypeMask)) {
    return {ApparentPacketType::RTP, ReadBigEndian<uint32_t>(packet.data() + 8)};
  }
  if (packet.size() >= static_cast<size_t>(kRtcpMinValidDatagramSize) &&
      RtcpCommonHeader::Parse(packet)) {
    return {ApparentPacketType::RTCP, ReadBigEndian<uint32_t>(packet.data() + 4)};
  }
  return {ApparentPacketType::UNKNOWN, 0};
}

Ssrc GenerateSsrc(bool higher_priority) {
  static LehmerRandom generator;
  // 50000 x 42949 draws map evenly onto 50000 values.
  constexpr uint64_t kRange = 50000;
  constexpr uint64_t kPerValue = 42949;
  const Ssrc value =
      static_cast<Ssrc>(generator.DrawBelow(kRange * kPerValue) / kPerValue);
  return higher_priority ? value + 1 : value + 50001;
}

}  // namespace castkit::cast
