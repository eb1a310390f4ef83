// Client side of the ecosystem bus: publishing events (`VorlaClient::emit`)
// and subscribing to them (`subscribe_events`). The library reports nothing:
// a bus daemon that is absent, refuses or misbehaves simply loses events or
// delays the subscription. Its only output of its own is the standard-error
// line of a publish refused for its topic.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/thread.h"

namespace vorla {

// Publishes events under the namespace "vorla.<source>.". Holds no
// connection; copies are plain values.
struct VorlaClient {
  std::string source;

  // Publishes one event on its own connection and forgets it: the line
  // {"id":"0","method":"emit","params":{"data":..,"event":topic,
  // "kind":topic,"source":source}} with members sorted, then "\n". A topic
  // outside "vorla.<source>." is refused with one line on standard error.
  // Never reports a failure. Blocks the calling thread for at most the
  // connection (which is never waited for: a bus that does not take it at
  // once counts as absent) plus a 200 ms send time-out.
  void emit(std::string_view topic, nlohmann::json data) const;
};

// One event pushed by the bus.
struct BusEvent {
  std::string event;       // the topic
  uint64_t timestamp = 0;  // 0 unless the line carried a non-negative integer that fits
  nlohmann::json data;     // null when the line had none

  bool operator==(const BusEvent&) const = default;
};

using BusHandler = std::function<void(BusEvent)>;

// Seams of the subscriber thread, replaced by tests.
struct SubscriberHooks {
  // Called before every connection attempt (default: resolve_socket_path).
  std::function<std::filesystem::path()> resolve_socket_path;
  // The back-off pause (default: sleep_monotonic).
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct SubscriptionShared;

// A running subscription. Destroying it stops it and detaches the thread
// without joining it.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Sets the stop flag and shuts a live connection down (the thread's read
  // then ends). Does not wait for the thread, and does not cut a back-off
  // pause short: the thread ends when that pause is over.
  void stop();

 private:
  friend Subscription subscribe_events(std::string filter, BusHandler handler, SubscriberHooks hooks);
  std::shared_ptr<SubscriptionShared> shared_;
  // Held in an optional: only spawn_thread makes a JoinHandle here.
  std::optional<base::JoinHandle> thread_;
};

// Starts the `bus_subscriber` thread and returns at once. The thread
// connects, writes {"id":"sub","method":"events.subscribe",
// "params":{"filter":filter}} on every new connection, hands every event
// line to `handler` (on that thread, one at a time, in order) and reconnects
// after 500 ms when the bus closes the connection, or after 1, 2, 4 ... 32 s
// while connections keep failing. The handler is dropped when the thread
// ends. An exception thrown by the handler skips that event.
Subscription subscribe_events(std::string filter, BusHandler handler);
Subscription subscribe_events(std::string filter, BusHandler handler, SubscriberHooks hooks);

// The pause before the next connection attempt after `failures` consecutive
// failures: 500 ms x 2^min(failures, 6).
std::chrono::milliseconds backoff_delay(uint32_t failures);

// Sleeps on the monotonic clock, resuming after signal interruptions.
void sleep_monotonic(std::chrono::milliseconds duration);

}  // namespace vorla
