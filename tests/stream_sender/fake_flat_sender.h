// A scripted stand-in for the flat streaming-sender interface, for tests
// whose timing must be controlled: when the callbacks fire, how long destroy
// takes, what each call returns, and on which thread each call ran.
//
//   FakeFlatSender fake;                       // one per test
//   auto created = StreamSenderHandle::create("10.0.0.2", "sender-0", "web-5", {}, fake.api());
//   fake.fire_message("web-5", "ns", "{}");   // as the task-runner thread would
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_sender.h"

namespace vorlacast_test {

class FakeFlatSender {
 public:
  struct Call {
    std::string name;
    std::thread::id thread;
  };
  struct Frame {
    std::vector<uint8_t> data;
    bool key = false;
    uint64_t capture_time_us = 0;
  };

  FakeFlatSender() { current() = this; }
  ~FakeFlatSender() { current() = nullptr; }

  static core::StreamSenderApi api() {
    return core::StreamSenderApi{&create,         &set_negotiation_failed_fn,
                                 &negotiate,      &on_message,
                                 &enqueue_frame,  &needs_keyframe,
                                 &bandwidth,      &destroy};
  }

  // Scripts.
  std::atomic<bool> refuse_create{false};           // create returns null
  std::atomic<bool> negotiated{false};              // enqueue_frame accepts
  std::atomic<int32_t> keyframe_wanted{1};          // needs_keyframe's answer
  std::atomic<int32_t> bandwidth_bps{2000000};      // bandwidth's answer
  std::function<void()> during_destroy;             // runs inside destroy, callbacks still allowed

  // Fires a callback as the sender's task-runner thread would. Only while a
  // sender exists (between create and the end of destroy).
  void fire_message(std::string_view destination, std::string_view ns, std::string_view body) {
    send_fn_(user_data_, destination.data(), destination.size(), ns.data(), ns.size(), body.data(), body.size());
  }
  void fire_negotiated() { negotiated_fn_(user_data_); }
  void fire_error(std::string_view text) { error_fn_(user_data_, text.data(), text.size()); }
  void fire_picture_lost() { picture_lost_fn_(user_data_); }
  void fire_negotiation_failed(std::string_view reason) {
    negotiation_failed_fn_(user_data_, reason.data(), reason.size());
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.name);
    return names;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> messages_in() const {
    std::lock_guard lock(mutex_);
    return messages_in_;
  }
  int live() const { return live_.load(); }
  std::string created_with() const {
    std::lock_guard lock(mutex_);
    return created_with_;
  }

  // Waits until some call named `name` has been recorded.
  bool wait_call(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_)
        if (c.name == name) return true;
      return false;
    });
  }

 private:
  static FakeFlatSender*& current() {
    static FakeFlatSender* fake = nullptr;
    return fake;
  }
  void record(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(name), std::this_thread::get_id()});
    changed_.notify_all();
  }
  static CastStreamSender* handle_of(FakeFlatSender* fake) { return reinterpret_cast<CastStreamSender*>(fake); }

  static CastStreamSender* create(const char* ip, size_t ip_len, const char* source, size_t source_len,
                                  const char* receiver, size_t receiver_len, int32_t width, int32_t height,
                                  int32_t bitrate, int32_t fps_num, int32_t fps_den, void* user_data,
                                  vorlacast_caststream_send_fn send_fn,
                                  vorlacast_caststream_negotiated_fn negotiated_fn,
                                  vorlacast_caststream_error_fn error_fn,
                                  vorlacast_caststream_picture_lost_fn picture_lost_fn) {
    FakeFlatSender* fake = current();
    fake->record("create");
    if (fake->refuse_create.load()) return nullptr;
    {
      std::lock_guard lock(fake->mutex_);
      fake->created_with_ = std::string(ip, ip_len) + " " + std::string(source, source_len) + " " +
                            std::string(receiver, receiver_len) + " " + std::to_string(width) + "x" +
                            std::to_string(height) + " " + std::to_string(bitrate) + " " + std::to_string(fps_num) +
                            "/" + std::to_string(fps_den);
    }
    fake->user_data_ = user_data;
    fake->send_fn_ = send_fn;
    fake->negotiated_fn_ = negotiated_fn;
    fake->error_fn_ = error_fn;
    fake->picture_lost_fn_ = picture_lost_fn;
    fake->live_++;
    return handle_of(fake);
  }
  static void set_negotiation_failed_fn(CastStreamSender* h, vorlacast_caststream_negotiation_failed_fn fn) {
    auto* fake = reinterpret_cast<FakeFlatSender*>(h);
    fake->record("set_negotiation_failed_fn");
    fake->negotiation_failed_fn_ = fn;
  }
  static void negotiate(CastStreamSender* h) { reinterpret_cast<FakeFlatSender*>(h)->record("negotiate"); }
  static void on_message(CastStreamSender* h, const char* source, size_t source_len, const char* ns, size_t ns_len,
                         const char* body, size_t body_len) {
    auto* fake = reinterpret_cast<FakeFlatSender*>(h);
    {
      std::lock_guard lock(fake->mutex_);
      fake->messages_in_.push_back(std::string(source, source_len) + "|" + std::string(ns, ns_len) + "|" +
                                   std::string(body, body_len));
    }
    fake->record("on_message");
  }
  static int32_t enqueue_frame(CastStreamSender* h, const uint8_t* data, uint64_t size, int32_t key,
                               uint64_t capture_time_us) {
    auto* fake = reinterpret_cast<FakeFlatSender*>(h);
    if (!fake->negotiated.load()) return -1;
    {
      std::lock_guard lock(fake->mutex_);
      fake->frames_.push_back({std::vector<uint8_t>(data, data + size), key != 0, capture_time_us});
    }
    fake->record("enqueue_frame");
    return 0;
  }
  static int32_t needs_keyframe(const CastStreamSender* h) {
    return reinterpret_cast<const FakeFlatSender*>(h)->keyframe_wanted.load();
  }
  static int32_t bandwidth(const CastStreamSender* h) {
    return reinterpret_cast<const FakeFlatSender*>(h)->bandwidth_bps.load();
  }
  static void destroy(CastStreamSender* h) {
    if (h == nullptr) return;
    auto* fake = reinterpret_cast<FakeFlatSender*>(h);
    fake->record("destroy begins");
    if (fake->during_destroy) fake->during_destroy();
    fake->live_--;
    fake->record("destroy returns");
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<Frame> frames_;
  std::vector<std::string> messages_in_;
  std::string created_with_;
  std::atomic<int> live_{0};
  void* user_data_ = nullptr;
  vorlacast_caststream_send_fn send_fn_ = nullptr;
  vorlacast_caststream_negotiated_fn negotiated_fn_ = nullptr;
  vorlacast_caststream_error_fn error_fn_ = nullptr;
  vorlacast_caststream_picture_lost_fn picture_lost_fn_ = nullptr;
  vorlacast_caststream_negotiation_failed_fn negotiation_failed_fn_ = nullptr;
};

}  // namespace vorlacast_test
