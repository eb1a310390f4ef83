// A Cast Streaming receiver for tests, written from the wire formats alone
// and sharing no code with the sender: it reads the OFFER with nlohmann-json,
// answers with its own UDP port, reassembles the RTP frames, decrypts them
// with OpenSSL's AES-128-CTR and answers with RTCP (receiver report, extended
// report, Cast feedback with ACKs and NACKs, picture-loss requests).
//
// When it NACKs. Like a receiver on a real network, it asks again only for
// packets that are late, not for packets that are merely not here yet (still
// in its own socket buffer, or still waiting in the sender's pacer, which
// sends a large frame over many bursts):
//  - a packet is a gap only once something sent after it has arrived: a
//    higher packet id of the same frame, or any packet of a later frame (a
//    frame with no packet at all is a gap once a later frame has arrived);
//  - a gap is NACKed only after it has persisted for |nack_holdoff|, so
//    reordering and packets still queued in the kernel are not NACKed;
//  - the missing tail of the newest frame (nothing later to reveal the gap)
//    is NACKed once no RTP at all has arrived for |tail_nack_holdoff|;
//  - the same packet (or whole frame) is NACKed again at most every
//    |renack_interval|, however often feedback goes out;
//  - the socket is drained before feedback is built, so that the decision
//    sees every datagram that has already arrived.
// Checkpoint and ACKs go out on every frame completion and every
// |rtcp_interval|; a feedback packet also goes out as soon as a NACK is due.
// Losses on purpose come from LossyUdpRelay (below) in front of the receiver.
//
//   TestStreamingReceiver receiver;                   // binds 127.0.0.1:0
//   std::string answer = receiver.AnswerOffer(offer_text).value();
//   ... receiver.WaitForFrames(n, timeout) ... receiver.frames() ...
#ifndef TESTS_PEERS_CAST_STREAMING_RECEIVER_STREAMING_RECEIVER_H_
#define TESTS_PEERS_CAST_STREAMING_RECEIVER_STREAMING_RECEIVER_H_

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cast_test_peer {

struct ReceivedFrame {
  int64_t frame_id = 0;
  bool key_frame = false;
  int64_t referenced_frame_id = 0;
  uint32_t rtp_timestamp = 0;
  std::vector<uint8_t> data;  // decrypted
};

struct ReceiverOptions {
  uint32_t receiver_ssrc = 4242;
  // Overrides the SSRC put in the ANSWER (e.g. the sender's own).
  std::optional<uint32_t> answer_ssrc;
  // Overrides the port put in the ANSWER (a relay in front of us).
  std::optional<uint16_t> advertised_port;
  // Period of the RTCP sent while nothing else triggers it.
  std::chrono::milliseconds rtcp_interval{20};
  bool send_feedback = true;
  // How long a gap must persist before its packets are NACKed.
  std::chrono::milliseconds nack_holdoff{25};
  // How long the newest frame's missing tail waits, with no RTP arriving at
  // all, before it is NACKed.
  std::chrono::milliseconds tail_nack_holdoff{100};
  // The shortest time between two NACKs of the same packet.
  std::chrono::milliseconds renack_interval{40};
};

class TestStreamingReceiver {
 public:
  explicit TestStreamingReceiver(ReceiverOptions options = {});
  ~TestStreamingReceiver();
  TestStreamingReceiver(const TestStreamingReceiver&) = delete;
  TestStreamingReceiver& operator=(const TestStreamingReceiver&) = delete;

  uint16_t port() const { return port_; }

  // Reads the OFFER and returns the ANSWER text, or nothing when the OFFER
  // is not one this receiver takes. Remembers the stream's SSRC and keys.
  std::optional<std::string> AnswerOffer(const std::string& offer_text);

  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout);
  std::vector<ReceivedFrame> frames() const;
  // RTP packets that arrived for a packet already held.
  uint64_t duplicate_packets() const { return duplicate_packets_.load(); }
  uint64_t rtp_packets() const { return rtp_packets_.load(); }
  uint64_t sender_reports() const { return sender_reports_.load(); }
  // Loss entries sent in Cast feedback (one per packet, or one for a whole
  // frame), and the feedback packets that carried at least one.
  uint64_t nacked_packets() const { return nacked_packets_.load(); }
  uint64_t nack_feedbacks() const { return nack_feedbacks_.load(); }

  // Sends one picture-loss indication now.
  void RequestPictureLoss();
  // Sends raw bytes to the sender's socket (hostile RTCP).
  void SendRaw(const std::vector<uint8_t>& datagram);
  // For a hostile peer that sends from this receiver's address: a duplicate
  // of its socket (the caller closes it) and the sender's address, known
  // once the sender's first datagram has arrived.
  int DuplicateSocket() const;
  std::optional<sockaddr_in> sender_address() const;
  void set_send_feedback(bool on) { send_feedback_.store(on); }
  // The port named in the ANSWER (a relay in front of this receiver).
  void set_advertised_port(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    advertised_port_ = port;
  }

  // Builders of RTCP packets, for hostile variants.
  uint32_t sender_ssrc() const;
  uint32_t receiver_ssrc() const { return options_.receiver_ssrc; }
  static std::vector<uint8_t> BuildExtendedReport(uint32_t receiver_ssrc, uint64_t ntp);
  static std::vector<uint8_t> BuildCastFeedback(uint32_t receiver_ssrc, uint32_t sender_ssrc,
                                                uint8_t checkpoint, uint16_t delay_ms,
                                                const std::vector<std::array<uint8_t, 4>>& losses,
                                                const std::vector<uint8_t>& ack_bits);
  static uint64_t NtpNow();

 private:
  using Clock = std::chrono::steady_clock;

  struct PendingFrame {
    bool key_frame = false;
    int64_t referenced_frame_id = 0;
    uint32_t rtp_timestamp = 0;
    uint16_t max_packet_id = 0;
    uint16_t highest_packet_id = 0;  // of the packets held
    bool later_frame_seen = false;
    std::map<uint16_t, std::vector<uint8_t>> packets;
    // Missing packets known to be late, and since when.
    std::map<uint16_t, Clock::time_point> gap_since;
    std::map<uint16_t, Clock::time_point> last_nacked;
  };
  // A frame of which no packet has arrived although a later one has.
  struct MissingFrame {
    Clock::time_point gap_since;
    std::optional<Clock::time_point> last_nacked;
  };

  void Run();
  void HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& from);
  void HandleRtp(const uint8_t* data, size_t size);
  void HandleSenderReport(const uint8_t* data, size_t size);
  void CompleteFrame(int64_t frame_id, PendingFrame& pending);
  void NoteTailGapsLocked(Clock::time_point now);
  bool NackDueLocked(Clock::time_point now) const;
  void SendFeedbackLocked();
  void SendLocked(const std::vector<uint8_t>& datagram);

  const ReceiverOptions options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<bool> send_feedback_{true};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable frames_changed_;
  bool have_offer_ = false;
  std::optional<uint16_t> advertised_port_;
  uint32_t sender_ssrc_ = 0;
  std::array<uint8_t, 16> aes_key_{};
  std::array<uint8_t, 16> aes_iv_mask_{};
  std::optional<sockaddr_in> sender_address_;
  int64_t last_frame_id_ = -1;
  int64_t checkpoint_ = -1;
  std::map<int64_t, PendingFrame> pending_;
  std::map<int64_t, MissingFrame> missing_frames_;
  Clock::time_point last_rtp_arrival_{};
  bool feedback_due_ = false;  // a frame completed since the last feedback
  std::set<int64_t> completed_ids_;
  std::vector<ReceivedFrame> frames_;
  uint32_t last_sr_id_ = 0;
  std::chrono::steady_clock::time_point last_sr_arrival_{};
  uint16_t highest_sequence_ = 0;
  std::atomic<uint64_t> duplicate_packets_{0};
  std::atomic<uint64_t> rtp_packets_{0};
  std::atomic<uint64_t> sender_reports_{0};
  std::atomic<uint64_t> nacked_packets_{0};
  std::atomic<uint64_t> nack_feedbacks_{0};
};

// A UDP relay between the sender and the receiver that drops the first
// transmission of chosen packets (by the frame id's low byte and packet id).
class LossyUdpRelay {
 public:
  explicit LossyUdpRelay(uint16_t receiver_port);
  ~LossyUdpRelay();
  uint16_t port() const { return sender_side_port_; }
  void DropFirst(uint8_t frame_id_low8, uint16_t packet_id);
  uint64_t dropped() const { return dropped_.load(); }
  // Later transmissions of dropped packets, forwarded to the receiver.
  uint64_t resent_after_drop() const { return resent_after_drop_.load(); }

 private:
  void Run();

  int sender_side_fd_ = -1;    // the sender talks to this one
  int receiver_side_fd_ = -1;  // this one talks to the receiver
  uint16_t sender_side_port_ = 0;
  uint16_t receiver_port_ = 0;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::set<std::pair<uint8_t, uint16_t>> to_drop_;
  std::set<std::pair<uint8_t, uint16_t>> dropped_ids_;
  std::optional<sockaddr_in> sender_address_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> resent_after_drop_{0};
  std::thread thread_;
};

}  // namespace cast_test_peer

#endif  // TESTS_PEERS_CAST_STREAMING_RECEIVER_STREAMING_RECEIVER_H_
