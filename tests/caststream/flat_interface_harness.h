// What the flat-interface tests share: a recorder of the four callbacks (as
// the daemon's callback context would queue them), creation with the
// daemon's arguments, delivery of session messages, and negotiation against
// the test receiver.
#ifndef TESTS_CASTSTREAM_FLAT_INTERFACE_HARNESS_H_
#define TESTS_CASTSTREAM_FLAT_INTERFACE_HARNESS_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "caststream/caststream.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace caststream_test {

using namespace std::chrono_literals;

inline constexpr char kReceiverId[] = "receiver-app-1";
inline constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";

// What the callbacks report, as the daemon's callback context would queue it.
struct CallbackLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  std::vector<std::string> destinations;
  std::vector<std::string> errors;
  std::vector<std::string> rejections;  // negotiation failures
  int negotiated = 0;
  int picture_lost = 0;

  // Records one callback under the lock and wakes the waiters.
  template <typename F>
  static void Record(void* self, F&& update) {
    auto* log = static_cast<CallbackLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    update(*log);
    log->changed.notify_all();
  }
  static void OnSend(void* self, const char* dest, size_t dest_len, const char*, size_t,
                     const char* body, size_t body_len) {
    Record(self, [&](CallbackLog& log) {
      log.destinations.emplace_back(dest, dest_len);
      log.messages.emplace_back(body, body_len);
    });
  }
  static void OnNegotiated(void* self) {
    Record(self, [](CallbackLog& log) { log.negotiated++; });
  }
  static void OnError(void* self, const char* text, size_t len) {
    Record(self, [&](CallbackLog& log) { log.errors.emplace_back(text, len); });
  }
  static void OnNegotiationFailed(void* self, const char* text, size_t len) {
    Record(self, [&](CallbackLog& log) { log.rejections.emplace_back(text, len); });
  }
  static void OnPictureLost(void* self) {
    Record(self, [](CallbackLog& log) { log.picture_lost++; });
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

// Creates a sender as the daemon does, with the refusal callback set.
inline CastStreamSender* Create(CallbackLog* log, const std::string& ip = "127.0.0.1",
                         int fps_num = 30, int fps_den = 1) {
  CastStreamSender* sender = vorlacast_caststream_sender_create(
      ip.data(), ip.size(), "sender-0", 8, kReceiverId, sizeof(kReceiverId) - 1, 1920, 1080,
      8000000, fps_num, fps_den, log, &CallbackLog::OnSend, &CallbackLog::OnNegotiated,
      &CallbackLog::OnError, &CallbackLog::OnPictureLost);
  if (sender) {
    vorlacast_caststream_sender_set_negotiation_failed_fn(sender, &CallbackLog::OnNegotiationFailed);
  }
  return sender;
}

inline void Deliver(CastStreamSender* sender, const std::string& body,
             const std::string& source = kReceiverId) {
  vorlacast_caststream_sender_on_message(sender, source.data(), source.size(), kWebrtc,
                                         sizeof(kWebrtc) - 1, body.data(), body.size());
}

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline std::vector<uint8_t> FrameBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Sends the OFFER, lets |receiver| answer it and waits for the negotiated
// callback. False (with the reason in |why|) when a step did not happen.
inline bool NegotiateWith(CastStreamSender* sender, CallbackLog* log,
                          cast_test_peer::TestStreamingReceiver* receiver, std::string* why) {
  vorlacast_caststream_sender_negotiate(sender);
  if (!log->WaitFor([](CallbackLog& l) { return !l.messages.empty(); })) {
    *why = "no OFFER";
    return false;
  }
  std::string offer;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    offer = log->messages.front();
  }
  const std::optional<std::string> answer = receiver->AnswerOffer(offer);
  if (!answer) {
    *why = "the receiver refused the OFFER: " + offer;
    return false;
  }
  Deliver(sender, *answer);
  if (!log->WaitFor([](CallbackLog& l) { return l.negotiated == 1; })) {
    *why = "not negotiated";
    return false;
  }
  return true;
}

}  // namespace caststream_test

#endif  // TESTS_CASTSTREAM_FLAT_INTERFACE_HARNESS_H_
