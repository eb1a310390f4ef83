#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace cast_test_peer {
namespace {

constexpr char kNamespaceFreeAnswerType[] = "ANSWER";

int BindUdp(const std::string& address, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v >> 8);
  out.push_back(v & 0xff);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((v >> shift) & 0xff);
}
void PutHeader(std::vector<uint8_t>& out, uint8_t count_or_subtype, uint8_t type,
               size_t payload_bytes) {
  out.push_back(0x80 | count_or_subtype);
  out.push_back(type);
  Put16(out, static_cast<uint16_t>(payload_bytes / 4));
}

bool FromHex(const std::string& text, std::array<uint8_t, 16>* out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.substr(2 * i, 2).c_str(), "%2x", &value) != 1) return false;
    (*out)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

// Closest id to |last| whose low byte is |low8|.
int64_t ExpandFrameId(int64_t last, uint8_t low8) {
  int64_t candidate = (last & ~int64_t{0xff}) | low8;
  if (candidate < last - 127) candidate += 256;
  if (candidate > last + 128) candidate -= 256;
  return candidate;
}

}  // namespace

uint64_t TestStreamingReceiver::NtpNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + 2208988800ull;
  const uint64_t fraction = (static_cast<uint64_t>(micros % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

TestStreamingReceiver::TestStreamingReceiver(ReceiverOptions options)
    : options_(options), send_feedback_(options.send_feedback), loss_random_(options.random_seed) {
  fd_ = BindUdp(options_.bind_address, &port_);
  thread_ = std::thread([this] { Run(); });
}

TestStreamingReceiver::~TestStreamingReceiver() {
  running_.store(false);
  thread_.join();
  ::close(fd_);
}

std::optional<std::string> TestStreamingReceiver::AnswerOffer(const std::string& offer_text) {
  const nlohmann::json offer = nlohmann::json::parse(offer_text, nullptr, false);
  if (offer.is_discarded() || offer.value("type", "") != "OFFER") return std::nullopt;
  const auto& streams = offer["offer"]["supportedStreams"];
  if (!streams.is_array() || streams.empty()) return std::nullopt;
  const auto& video = streams[0];
  if (video.value("codecName", "") != "h264" || video.value("timeBase", "") != "1/90000") {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FromHex(video.value("aesKey", ""), &aes_key_) ||
      !FromHex(video.value("aesIvMask", ""), &aes_iv_mask_)) {
    return std::nullopt;
  }
  sender_ssrc_ = video["ssrc"].get<uint32_t>();
  have_offer_ = true;
  // A new OFFER is a new session: its frame ids start again.
  last_frame_id_ = -1;
  checkpoint_ = -1;
  pending_.clear();
  missing_frames_.clear();
  completed_ids_.clear();
  feedback_due_ = false;
  nlohmann::json answer = {
      {"type", kNamespaceFreeAnswerType},
      {"seqNum", offer["seqNum"]},
      {"result", "ok"},
      {"answer",
       {{"udpPort", advertised_port_.value_or(options_.advertised_port.value_or(port_))},
        {"sendIndexes", {video["index"]}},
        {"ssrcs", {options_.answer_ssrc.value_or(options_.receiver_ssrc)}}}}};
  return answer.dump();
}

uint32_t TestStreamingReceiver::sender_ssrc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sender_ssrc_;
}

bool TestStreamingReceiver::WaitForFrames(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return frames_changed_.wait_for(lock, timeout, [&] { return completed_count_ >= count; });
}

std::vector<ReceivedFrame> TestStreamingReceiver::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void TestStreamingReceiver::RequestPictureLoss() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> pli;
  PutHeader(pli, 1, 206, 8);
  Put32(pli, options_.receiver_ssrc);
  Put32(pli, sender_ssrc_);
  SendLocked(pli);
}

void TestStreamingReceiver::SendRaw(const std::vector<uint8_t>& datagram) {
  std::lock_guard<std::mutex> lock(mutex_);
  SendLocked(datagram);
}

int TestStreamingReceiver::DuplicateSocket() const { return ::dup(fd_); }

std::optional<sockaddr_in> TestStreamingReceiver::sender_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sender_address_;
}

void TestStreamingReceiver::SendLocked(const std::vector<uint8_t>& datagram) {
  if (!sender_address_) return;
  ::sendto(fd_, datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&*sender_address_), sizeof(sockaddr_in));
}

void TestStreamingReceiver::Run() {
  std::vector<uint8_t> buffer(65536);
  auto next_rtcp = Clock::now() + options_.rtcp_interval;
  while (running_.load()) {
    const auto until_rtcp =
        std::chrono::ceil<std::chrono::milliseconds>(next_rtcp - Clock::now()).count();
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(until_rtcp, 0, 5))) > 0) {
      // Take everything that has already arrived before deciding what is
      // missing: a packet waiting in our own socket buffer is not lost.
      for (int i = 0; i < 4096; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (n > 0) HandleDatagram(buffer.data(), static_cast<size_t>(n), from);
      }
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    NoteTailGapsLocked(now);
    // Any feedback restarts the period: the periodic one goes out only while
    // nothing else has triggered one for |rtcp_interval|.
    if (now >= next_rtcp || feedback_due_ || NackDueLocked(now)) {
      SendFeedbackLocked();
      next_rtcp = now + options_.rtcp_interval;
    }
  }
}

void TestStreamingReceiver::HandleDatagram(const uint8_t* data, size_t size,
                                           const sockaddr_in& from) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_address_ = from;
  }
  if (size >= 2 && data[1] == 200) {
    HandleSenderReport(data, size);
  } else if (size >= 19 && data[0] == 0x80) {
    HandleRtp(data, size);
  }
}

void TestStreamingReceiver::HandleSenderReport(const uint8_t* data, size_t size) {
  if (size < 28) return;
  std::lock_guard<std::mutex> lock(mutex_);
  last_sr_id_ = Read32(data + 10);
  last_sr_arrival_ = std::chrono::steady_clock::now();
  sender_reports_++;
}

void TestStreamingReceiver::HandleRtp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!have_offer_ || Read32(data + 8) != sender_ssrc_) return;
  if (options_.random_loss > 0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(loss_random_) < options_.random_loss) {
    dropped_packets_++;
    return;
  }
  const auto now = Clock::now();
  rtp_packets_++;
  last_rtp_arrival_ = now;
  highest_sequence_ = Read16(data + 2);
  const uint8_t flags = data[12];
  size_t header = 19 + ((flags & 0x3f) ? 4 : 0);
  if (size < header) return;
  const int64_t frame_id = ExpandFrameId(last_frame_id_, data[13]);
  const uint16_t packet_id = Read16(data + 14);
  const uint16_t max_packet_id = Read16(data + 16);
  if (packet_id > max_packet_id) return;
  if (frame_id <= checkpoint_ || completed_ids_.count(frame_id)) {
    duplicate_packets_++;
    return;
  }
  if (frame_id > last_frame_id_) {
    // Frames skipped over without a single packet are late as of now.
    for (int64_t id = std::max(last_frame_id_, checkpoint_) + 1; id < frame_id; ++id) {
      if (!pending_.count(id)) missing_frames_.emplace(id, MissingFrame{now, std::nullopt});
    }
    last_frame_id_ = frame_id;
  }
  // A packet of this frame shows that whatever earlier frames still miss is late.
  for (auto it = pending_.begin(); it != pending_.end() && it->first < frame_id; ++it) {
    PendingFrame& earlier = it->second;
    if (earlier.later_frame_seen) continue;
    earlier.later_frame_seen = true;
    for (uint32_t p = earlier.highest_packet_id + 1u; p <= earlier.max_packet_id; ++p) {
      earlier.gap_since.emplace(static_cast<uint16_t>(p), now);
    }
  }
  const auto [slot, created] = pending_.try_emplace(frame_id);
  PendingFrame& pending = slot->second;
  pending.key_frame = (flags & 0x80) != 0;
  pending.referenced_frame_id = ExpandFrameId(frame_id, data[18]);
  pending.rtp_timestamp = Read32(data + 4);
  pending.max_packet_id = max_packet_id;
  if (!pending.packets.emplace(packet_id, std::vector<uint8_t>(data + header, data + size))
           .second) {
    duplicate_packets_++;
    return;
  }
  pending.gap_since.erase(packet_id);
  pending.last_nacked.erase(packet_id);
  if (created && frame_id < last_frame_id_) {
    // The first packet of a frame that was missing as a whole: the rest of
    // it has been late since the frame was found missing.
    pending.later_frame_seen = true;
    MissingFrame missing{now, std::nullopt};
    if (auto it = missing_frames_.find(frame_id); it != missing_frames_.end()) {
      missing = it->second;
    }
    for (uint32_t p = 0; p <= max_packet_id; ++p) {
      if (p == packet_id) continue;
      pending.gap_since.emplace(static_cast<uint16_t>(p), missing.gap_since);
      if (missing.last_nacked) pending.last_nacked.emplace(static_cast<uint16_t>(p), *missing.last_nacked);
    }
  } else if (created || packet_id > pending.highest_packet_id) {
    // Packets sent before this one and not here are late as of now.
    for (uint32_t p = created ? 0u : pending.highest_packet_id + 1u; p < packet_id; ++p) {
      if (!pending.packets.count(static_cast<uint16_t>(p))) {
        pending.gap_since.emplace(static_cast<uint16_t>(p), now);
      }
    }
  }
  if (created || packet_id > pending.highest_packet_id) pending.highest_packet_id = packet_id;
  missing_frames_.erase(frame_id);
  if (pending.packets.size() == static_cast<size_t>(max_packet_id) + 1) {
    CompleteFrame(frame_id, pending);
    pending_.erase(frame_id);
    missing_frames_.erase(missing_frames_.begin(), missing_frames_.upper_bound(checkpoint_));
    feedback_due_ = true;
  }
}

void TestStreamingReceiver::NoteTailGapsLocked(Clock::time_point now) {
  if (now - last_rtp_arrival_ < options_.tail_nack_holdoff) return;
  // Nothing has arrived for a while: the newest frame's missing tail is late
  // too (made due at once; the wait without RTP was its holdoff).
  for (auto& [id, pending] : pending_) {
    if (pending.later_frame_seen) continue;
    pending.later_frame_seen = true;
    for (uint32_t p = pending.highest_packet_id + 1u; p <= pending.max_packet_id; ++p) {
      pending.gap_since.emplace(static_cast<uint16_t>(p), now - options_.nack_holdoff);
    }
  }
}

bool TestStreamingReceiver::NackDueLocked(Clock::time_point now) const {
  if (!send_feedback_.load()) return false;
  auto due = [&](Clock::time_point since, const Clock::time_point* last) {
    return now - since >= options_.nack_holdoff &&
           (last == nullptr || now - *last >= options_.renack_interval);
  };
  for (const auto& [id, missing] : missing_frames_) {
    if (due(missing.gap_since, missing.last_nacked ? &*missing.last_nacked : nullptr)) return true;
  }
  for (const auto& [id, pending] : pending_) {
    for (const auto& [packet, since] : pending.gap_since) {
      const auto last = pending.last_nacked.find(packet);
      if (due(since, last == pending.last_nacked.end() ? nullptr : &last->second)) return true;
    }
  }
  return false;
}

void TestStreamingReceiver::CompleteFrame(int64_t frame_id, PendingFrame& pending) {
  std::vector<uint8_t> cipher;
  for (const auto& [id, bytes] : pending.packets) cipher.insert(cipher.end(), bytes.begin(), bytes.end());
  std::array<uint8_t, 16> iv{};
  const uint32_t low = static_cast<uint32_t>(frame_id);
  iv[8] = low >> 24;
  iv[9] = low >> 16;
  iv[10] = low >> 8;
  iv[11] = low;
  for (int i = 0; i < 16; ++i) iv[i] ^= aes_iv_mask_[i];
  ReceivedFrame frame;
  frame.frame_id = frame_id;
  frame.key_frame = pending.key_frame;
  frame.referenced_frame_id = pending.referenced_frame_id;
  frame.rtp_timestamp = pending.rtp_timestamp;
  frame.completed = Clock::now();
  frame.data.resize(cipher.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out_len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, aes_key_.data(), iv.data());
  if (!cipher.empty()) {
    EVP_EncryptUpdate(ctx, frame.data.data(), &out_len, cipher.data(),
                      static_cast<int>(cipher.size()));
  }
  EVP_CIPHER_CTX_free(ctx);
  completed_ids_.insert(frame_id);
  while (completed_ids_.count(checkpoint_ + 1)) {
    completed_ids_.erase(checkpoint_ + 1);
    ++checkpoint_;
  }
  if (options_.on_frame) options_.on_frame(frame);
  ++completed_count_;
  if (options_.keep_frames) frames_.push_back(std::move(frame));
  frames_changed_.notify_all();
}

std::vector<uint8_t> TestStreamingReceiver::BuildExtendedReport(uint32_t receiver_ssrc,
                                                                uint64_t ntp) {
  std::vector<uint8_t> xr;
  PutHeader(xr, 0, 207, 16);
  Put32(xr, receiver_ssrc);
  xr.push_back(4);
  xr.push_back(0);
  Put16(xr, 2);
  Put32(xr, static_cast<uint32_t>(ntp >> 32));
  Put32(xr, static_cast<uint32_t>(ntp));
  return xr;
}

std::vector<uint8_t> TestStreamingReceiver::BuildCastFeedback(
    uint32_t receiver_ssrc, uint32_t sender_ssrc, uint8_t checkpoint, uint16_t delay_ms,
    const std::vector<std::array<uint8_t, 4>>& losses, const std::vector<uint8_t>& ack_bits) {
  std::vector<uint8_t> body;
  Put32(body, receiver_ssrc);
  Put32(body, sender_ssrc);
  body.insert(body.end(), {'C', 'A', 'S', 'T'});
  body.push_back(checkpoint);
  body.push_back(static_cast<uint8_t>(losses.size()));
  Put16(body, delay_ms);
  for (const auto& loss : losses) body.insert(body.end(), loss.begin(), loss.end());
  if (!ack_bits.empty()) {
    body.insert(body.end(), {'C', 'S', 'T', '2'});
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(ack_bits.size()));
    body.insert(body.end(), ack_bits.begin(), ack_bits.end());
  }
  while (body.size() % 4) body.push_back(0);
  std::vector<uint8_t> packet;
  PutHeader(packet, 15, 206, body.size());
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

void TestStreamingReceiver::SendFeedbackLocked() {
  feedback_due_ = false;
  if (!have_offer_ || !sender_address_ || !send_feedback_.load()) return;
  std::vector<uint8_t> datagram;
  // Receiver report about the sender, echoing its last sender report.
  PutHeader(datagram, 1, 201, 28);
  Put32(datagram, options_.receiver_ssrc);
  Put32(datagram, sender_ssrc_);
  Put32(datagram, 0);
  Put32(datagram, highest_sequence_);
  Put32(datagram, 0);
  Put32(datagram, last_sr_id_);
  uint32_t delay = 0;
  if (last_sr_id_ != 0) {
    const auto since = std::chrono::steady_clock::now() - last_sr_arrival_;
    delay = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 65536 / 1000000);
  }
  Put32(datagram, delay);
  const auto xr = BuildExtendedReport(options_.receiver_ssrc, NtpNow());
  datagram.insert(datagram.end(), xr.begin(), xr.end());

  // Cast feedback: checkpoint, NACKs for what is late (see the header), ACKs beyond.
  const auto now = Clock::now();
  auto due = [&](Clock::time_point since, const std::optional<Clock::time_point>& last) {
    return now - since >= options_.nack_holdoff &&
           (!last || now - *last >= options_.renack_interval);
  };
  std::vector<std::array<uint8_t, 4>> losses;
  for (int64_t id = checkpoint_ + 1; id <= last_frame_id_ && losses.size() < 255; ++id) {
    if (completed_ids_.count(id)) continue;
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      auto missing = missing_frames_.find(id);
      if (missing != missing_frames_.end() &&
          due(missing->second.gap_since, missing->second.last_nacked)) {
        losses.push_back({static_cast<uint8_t>(id), 0xff, 0xff, 0});
        missing->second.last_nacked = now;
      }
      continue;
    }
    PendingFrame& pending = it->second;
    for (const auto& [packet, since] : pending.gap_since) {
      if (losses.size() >= 255) break;
      std::optional<Clock::time_point> last;
      if (auto l = pending.last_nacked.find(packet); l != pending.last_nacked.end()) last = l->second;
      if (!due(since, last)) continue;
      losses.push_back({static_cast<uint8_t>(id), static_cast<uint8_t>(packet >> 8),
                        static_cast<uint8_t>(packet), 0});
      pending.last_nacked[packet] = now;
    }
  }
  if (!losses.empty()) {
    nacked_packets_ += losses.size();
    nack_feedbacks_++;
  }
  std::vector<uint8_t> ack_bits;
  for (int64_t id : completed_ids_) {
    const int64_t bit = id - (checkpoint_ + 2);
    if (bit < 0 || bit >= 255 * 8) continue;
    if (ack_bits.size() <= static_cast<size_t>(bit / 8)) ack_bits.resize(bit / 8 + 1);
    ack_bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  const auto feedback = BuildCastFeedback(options_.receiver_ssrc, sender_ssrc_,
                                          static_cast<uint8_t>(checkpoint_), 400, losses, ack_bits);
  datagram.insert(datagram.end(), feedback.begin(), feedback.end());
  SendLocked(datagram);
}

// --- LossyUdpRelay -------------------------------------------------------------

LossyUdpRelay::LossyUdpRelay(uint16_t receiver_port) : receiver_port_(receiver_port) {
  sender_side_fd_ = BindUdp("127.0.0.1", &sender_side_port_);
  uint16_t unused = 0;
  receiver_side_fd_ = BindUdp("127.0.0.1", &unused);
  thread_ = std::thread([this] { Run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
  running_.store(false);
  thread_.join();
  ::close(sender_side_fd_);
  ::close(receiver_side_fd_);
}

void LossyUdpRelay::DropFirst(uint8_t frame_id_low8, uint16_t packet_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  to_drop_.insert({frame_id_low8, packet_id});
}

void LossyUdpRelay::Run() {
  std::vector<uint8_t> buffer(65536);
  sockaddr_in receiver{};
  receiver.sin_family = AF_INET;
  receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  receiver.sin_port = htons(receiver_port_);
  while (running_.load()) {
    pollfd pfds[2] = {{sender_side_fd_, POLLIN, 0}, {receiver_side_fd_, POLLIN, 0}};
    if (::poll(pfds, 2, 5) <= 0) continue;
    if (pfds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(sender_side_fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        sender_address_ = from;
        bool drop = false;
        if (n >= 19 && buffer[0] == 0x80 && buffer[1] != 200) {
          const std::pair<uint8_t, uint16_t> id{buffer[13], Read16(buffer.data() + 14)};
          auto it = to_drop_.find(id);
          if (it != to_drop_.end()) {
            to_drop_.erase(it);
            dropped_ids_.insert(id);
            drop = true;
            dropped_++;
          } else if (dropped_ids_.count(id)) {
            resent_after_drop_++;
          }
        }
        if (!drop) {
          ::sendto(receiver_side_fd_, buffer.data(), n, 0,
                   reinterpret_cast<const sockaddr*>(&receiver), sizeof(receiver));
        }
      }
    }
    if (pfds[1].revents & POLLIN) {
      const ssize_t n = ::recv(receiver_side_fd_, buffer.data(), buffer.size(), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0 && sender_address_) {
        ::sendto(sender_side_fd_, buffer.data(), n, 0,
                 reinterpret_cast<const sockaddr*>(&*sender_address_), sizeof(sockaddr_in));
      }
    }
  }
}

}  // namespace cast_test_peer
