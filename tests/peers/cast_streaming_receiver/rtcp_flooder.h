// A hostile receiver's RTCP flood: one thread sends the given datagrams in
// turn, as fast as it can or at a set rate, from a socket that carries the
// receiver's address (TestStreamingReceiver::DuplicateSocket) to the
// sender's socket, until it is destroyed.
//
//   RtcpFlooder flood(receiver.DuplicateSocket(), *receiver.sender_address(),
//                     {datagram}, /*per_second=*/0);
//   ... flood.sent() ...
#ifndef TESTS_PEERS_CAST_STREAMING_RECEIVER_RTCP_FLOODER_H_
#define TESTS_PEERS_CAST_STREAMING_RECEIVER_RTCP_FLOODER_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace cast_test_peer {

class RtcpFlooder {
 public:
  // Takes |fd| over. |per_second| 0 sends without pause.
  RtcpFlooder(int fd, sockaddr_in to, std::vector<std::vector<uint8_t>> datagrams,
              double per_second);
  ~RtcpFlooder();
  RtcpFlooder(const RtcpFlooder&) = delete;
  RtcpFlooder& operator=(const RtcpFlooder&) = delete;

  // Datagrams the kernel took (it may drop them later at the receiving end).
  uint64_t sent() const { return sent_.load(); }
  // Stops sending; the destructor does this too.
  void Stop();

 private:
  void Run();

  const int fd_;
  const sockaddr_in to_;
  const std::vector<std::vector<uint8_t>> datagrams_;
  const double per_second_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// RTCP a hostile receiver might flood with, each about the sender's stream.
struct HostileRtcp {
  // Cast feedback with 255 loss fields, each with a full mask, naming the
  // 255 frames after |checkpoint|.
  static std::vector<uint8_t> NackEverything(uint32_t receiver_ssrc, uint32_t sender_ssrc,
                                             uint8_t checkpoint);
  // A receiver report, an extended report and a Cast feedback with one NACK
  // and acknowledgements: what a receiver sends, only far too often.
  static std::vector<uint8_t> Ordinary(uint32_t receiver_ssrc, uint32_t sender_ssrc,
                                       uint8_t checkpoint);
  // |size| bytes that are neither RTP nor RTCP (each is logged as unknown).
  static std::vector<uint8_t> Junk(size_t size);
};

}  // namespace cast_test_peer

#endif  // TESTS_PEERS_CAST_STREAMING_RECEIVER_RTCP_FLOODER_H_
