// Queues between tasks and plain threads.
//
// Close rules shared by all of them: a queue is closed for senders once its
// receiver is gone, and closed for the receiver once every sender is gone
// (after it has drained what was queued). A send to a closed queue hands the
// value back in the error. An async receive that is cancelled loses no value,
// so receives can be raced with asio's awaitable operators (||).
//
//   auto [tx, rx] = base::bounded_channel<int>(32);
//   co_await tx.send(1);            // waits for room (task)
//   tx.blocking_send(2);            // waits for room (plain thread)
//   std::optional<int> v = co_await rx.recv();   // nullopt: closed and drained
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <tl/expected.hpp>

namespace base {

template <typename T> class Sender;          // bounded or unbounded, copyable
template <typename T> class Receiver;        // move-only
template <typename T> class OneshotSender;   // move-only
template <typename T> class OneshotReceiver; // move-only
template <typename T> class BroadcastSender; // copyable
template <typename T> class BroadcastReceiver;

// Bounded multi-producer queue of capacity n (n >= 1).
template <typename T> std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t n);
// Unbounded multi-producer queue.
template <typename T> std::pair<Sender<T>, Receiver<T>> unbounded_channel();
// Multi-producer queue bounded in bytes rather than in count, for a reader
// that may fall behind: each value is sent with its cost in bytes, and
// try_send(v, cost) is refused (the value handed back) when the values still
// queued and this one would cost more than `byte_budget` in all. A value that
// finds the queue empty always fits. Sends without a cost count as 0 bytes.
template <typename T> std::pair<Sender<T>, Receiver<T>> byte_budget_channel(size_t byte_budget);

// Sender (for both kinds): copies count as senders.
//   asio::awaitable<tl::expected<void, T>> send(T v) const;  // waits for room; error: closed, value back
//   tl::expected<void, T> blocking_send(T v) const;     // same, blocking the calling plain thread
//   tl::expected<void, T> try_send(T v) const;          // never waits; full or closed gives it back
//   tl::expected<void, T> try_send(T v, size_t cost) const;  // the same, within a byte budget
//   bool is_closed() const;
// Receiver:
//   asio::awaitable<std::optional<T>> recv();           // nullopt when closed and empty
//   std::optional<T> blocking_recv();
//   std::optional<T> try_recv();                        // nullopt when empty (or closed)
//   void close();                                       // refuse further sends, keep what is queued
//
// One-shot: a value sent to a dropped receiver is dropped without effect; a
// receiver whose sender was destroyed unsent sees that (an empty result).
template <typename T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();
//   OneshotSender::send(T v) -> tl::expected<void, T> (consumes the sender)
//   OneshotReceiver::recv() -> asio::awaitable<std::optional<T>>; blocking_recv() -> std::optional<T>
//   OneshotReceiver::blocking_wait_until(steady_clock::time_point) -> bool
//     (true once the value has come or the sender is gone; false when the time passed first)
//
// Broadcast ring of fixed capacity n: every receiver has its own cursor; a
// receiver more than n values behind skips to the oldest value still held,
// silently. A send never fails while any receiver exists.
template <typename T> std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t n);
//   BroadcastSender::send(T v) -> tl::expected<size_t, T>  (number of receivers; error: none left)
//   BroadcastSender::subscribe() -> BroadcastReceiver<T>   (sees values sent from now on)
//   BroadcastReceiver::recv() -> asio::awaitable<std::optional<T>>  (nullopt: every sender gone)
//   BroadcastReceiver::blocking_recv() -> std::optional<T>

}  // namespace base

#include "base/channel_impl.h"  // definitions
