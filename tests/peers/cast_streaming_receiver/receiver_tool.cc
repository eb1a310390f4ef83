// The test streaming receiver as a program, for whole-service tests that
// run the receiver in a network namespace of its own. It answers OFFERs,
// reports every completed frame with what its H.264 access unit holds, and
// decodes the frames in order (GStreamer's h264parse and openh264dec), so a
// test can tell that every frame came through intact.
//
//   cast-streaming-receiver [--bind ADDR] [--loss SHARE] [--seed N] [--no-decode]
//
// Prints "READY" once listening. Commands on standard input, one per line:
//   OFFER <json>       answers "ANSWER <json>", or "NOANSWER" for an OFFER it does not take
//   PLI                sends one picture-loss indication, then "DONE PLI"
//   FEEDBACK on|off    starts or stops RTCP feedback, then "DONE FEEDBACK"
//   STATS              answers "STATS <json>" (counters, see below)
// For each completed frame: "FRAME <json>" with id, key, rtp, bytes,
// completed_us (the monotonic clock, microseconds), nals (the NAL unit types
// in order) and idr (whether an IDR slice is among them).
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using cast_test_peer::ReceivedFrame;
using cast_test_peer::ReceiverOptions;
using cast_test_peer::TestStreamingReceiver;

std::mutex g_out_mutex;

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  size_t i = 0;
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (i + 3 < au.size()) types.push_back(au[i + 3] & 0x1f);
      i += 3;
    } else {
      ++i;
    }
  }
  return types;
}

// Decodes the frames in frame-id order and counts the pictures that come out.
class Decoder {
 public:
  bool start() {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! openh264dec ! "
        "fakesink name=out sync=false signal-handoffs=true",
        &error);
    if (error != nullptr) {
      emit(std::string("NODECODER ") + error->message);
      g_error_free(error);
      if (pipeline_) gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return false;
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    g_signal_connect(out, "handoff", G_CALLBACK(&Decoder::on_handoff), this);
    gst_object_unref(out);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(src_);
      gst_object_unref(pipeline_);
    }
  }

  void add(const ReceivedFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace(frame.frame_id, frame.data);
    changed_.notify_all();
  }

  int64_t decoded() const { return decoded_.load(); }
  int64_t pushed() const { return pushed_.load(); }
  int64_t errors() {
    if (!pipeline_) return 0;
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      last_error_ = error ? error->message : "unknown";
      if (error) g_error_free(error);
      gst_message_unref(m);
      ++errors_;
    }
    gst_object_unref(bus);
    return errors_;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  static void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer self) {
    static_cast<Decoder*>(self)->decoded_++;
  }

  void run() {
    int64_t next = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
      auto it = waiting_.find(next);
      if (it == waiting_.end()) {
        changed_.wait(lock);
        continue;
      }
      std::vector<uint8_t> data = std::move(it->second);
      waiting_.erase(it);
      ++next;
      lock.unlock();
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
      gst_buffer_fill(buffer, 0, data.data(), data.size());
      gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
      pushed_++;
      lock.lock();
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = true;
  std::map<int64_t, std::vector<uint8_t>> waiting_;
  std::atomic<int64_t> decoded_{0};
  std::atomic<int64_t> pushed_{0};
  int64_t errors_ = 0;
  std::string last_error_;
};

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  ReceiverOptions options;
  options.keep_frames = false;
  bool decode = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bind" && i + 1 < argc) {
      options.bind_address = argv[++i];
    } else if (arg == "--loss" && i + 1 < argc) {
      options.random_loss = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      options.random_seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--no-decode") {
      decode = false;
    } else {
      std::fprintf(stderr, "usage: %s [--bind ADDR] [--loss SHARE] [--seed N] [--no-decode]\n", argv[0]);
      return 2;
    }
  }

  Decoder decoder;
  const bool decoding = decode && decoder.start();
  std::mutex stats_mutex;
  int64_t frames = 0, key_frames = 0, highest_id = -1, key_mismatch = 0, empty = 0;
  options.on_frame = [&](const ReceivedFrame& frame) {
    const std::vector<int> nals = nal_types(frame.data);
    bool idr = false;
    for (int t : nals) idr = idr || t == 5;
    {
      std::lock_guard<std::mutex> lock(stats_mutex);
      ++frames;
      if (frame.key_frame) ++key_frames;
      if (frame.key_frame != idr) ++key_mismatch;
      if (nals.empty()) ++empty;
      highest_id = std::max(highest_id, frame.frame_id);
    }
    const auto completed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(frame.completed.time_since_epoch()).count();
    nlohmann::json line = {{"id", frame.frame_id},        {"key", frame.key_frame}, {"rtp", frame.rtp_timestamp},
                           {"bytes", frame.data.size()},  {"completed_us", completed_us},
                           {"nals", nals},                {"idr", idr}};
    emit("FRAME " + line.dump());
    if (decoding) decoder.add(frame);
  };

  TestStreamingReceiver receiver(options);
  emit("READY " + std::to_string(receiver.port()));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("OFFER ", 0) == 0) {
      auto answer = receiver.AnswerOffer(line.substr(6));
      emit(answer ? "ANSWER " + *answer : std::string("NOANSWER"));
    } else if (line == "PLI") {
      receiver.RequestPictureLoss();
      emit("DONE PLI");
    } else if (line.rfind("FEEDBACK ", 0) == 0) {
      receiver.set_send_feedback(line.substr(9) == "on");
      emit("DONE FEEDBACK");
    } else if (line == "STATS") {
      nlohmann::json stats;
      {
        std::lock_guard<std::mutex> lock(stats_mutex);
        stats = {{"frames", frames},         {"key_frames", key_frames}, {"highest_id", highest_id},
                 {"key_mismatch", key_mismatch}, {"empty", empty}};
      }
      stats["rtp_packets"] = receiver.rtp_packets();
      stats["dropped_packets"] = receiver.dropped_packets();
      stats["nacked_packets"] = receiver.nacked_packets();
      stats["duplicate_packets"] = receiver.duplicate_packets();
      stats["decoding"] = decoding;
      stats["pushed"] = decoding ? decoder.pushed() : 0;
      stats["decoded"] = decoding ? decoder.decoded() : 0;
      stats["decode_errors"] = decoding ? decoder.errors() : 0;
      stats["last_decode_error"] = decoding ? decoder.last_error() : "";
      emit("STATS " + stats.dump());
    }
  }
  decoder.stop();
  return 0;
}
