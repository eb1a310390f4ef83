#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"

namespace base {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(Runtime::build(4).value()); }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }
  // Waits (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(ChannelTest, BoundedQueueHoldsItsCapacity) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), 3);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Every way of sending hands the value back once the receiving side is closed.
TEST_F(ChannelTest, SendsToAClosedQueueHandTheValueBack) {
  for (bool drop : {true, false}) {
    for (size_t cap : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(drop ? "receiver dropped" : "receiver closed") + (cap ? ", bounded" : ", unbounded"));
      auto [tx, rx] = cap ? bounded_channel<std::string>(cap) : unbounded_channel<std::string>();
      std::optional<Receiver<std::string>> holder(std::move(rx));
      if (drop) {
        holder.reset();
      } else {
        holder->close();
      }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(tx.try_send("a").error(), "a");
      EXPECT_EQ(tx.blocking_send("b").error(), "b");
      auto r = run(tx.send("c"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "c");
    }
  }
}

TEST_F(ChannelTest, ClosedReceiverStillDrainsWhatWasQueued) {
  auto [tx, rx] = bounded_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  rx.close();
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(rx.blocking_recv(), 2);
  // A sender is still alive, yet the closed queue ends instead of waiting.
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST_F(ChannelTest, LastSenderGoneEndsTheQueueAfterDraining) {
  for (bool blocking : {false, true}) {
    auto [tx, rx] = unbounded_channel<int>();
    {
      Sender<int> copy = tx;
      ASSERT_TRUE(copy.try_send(1));
      ASSERT_TRUE(tx.try_send(2));
      Sender<int> gone = std::move(tx);
    }
    auto next = [&, &rx = rx] { return blocking ? rx.blocking_recv() : run(rx.recv()); };
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), std::nullopt);
    EXPECT_EQ(next(), std::nullopt);
  }
}

TEST_F(ChannelTest, DroppedReceiverDropsQueuedValues) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.try_send(token));
  ASSERT_TRUE(tx.try_send(token));
  EXPECT_EQ(token.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

// Plain threads fill a small queue; a task drains it. Nothing is lost,
// duplicated or reordered per producer, and blocking senders really wait.
TEST_F(ChannelTest, BlockingProducersAsyncConsumer) {
  constexpr int kProducers = 4, kEach = 3000;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = run([&, &rx = rx]() -> asio::awaitable<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]++);
      ++n;
    }
    co_return n;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

asio::awaitable<void> send_range(Sender<int> tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    auto r = co_await tx.send(i);
    if (!r) co_return;
  }
}

TEST_F(ChannelTest, AsyncProducersBlockingConsumer) {
  constexpr int kTasks = 8, kEach = 1000;
  auto [tx, rx] = bounded_channel<int>(2);
  for (int t = 0; t < kTasks; ++t) rt_->spawn(send_range(tx, t * kEach, kEach));
  { auto drop = std::move(tx); }
  std::set<int> seen;
  std::thread consumer([&, &rx = rx] {
    while (auto v = rx.blocking_recv()) EXPECT_TRUE(seen.insert(*v).second);
  });
  consumer.join();
  EXPECT_EQ(seen.size(), size_t{kTasks * kEach});
}

TEST_F(ChannelTest, WaitingSendersAreReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::atomic<int> handed_back{0};
  std::thread blocked([&, tx = tx] {
    auto r = tx.blocking_send(1);
    if (!r && r.error() == 1) ++handed_back;
  });
  auto [done_tx, done_rx] = oneshot<int>();
  rt_->spawn([](Sender<int> tx, OneshotSender<int> done) -> asio::awaitable<void> {
    auto r = co_await tx.send(2);
    done.send(r ? -1 : r.error());
  }(tx, std::move(done_tx)));
  std::this_thread::sleep_for(50ms);  // let both wait for room
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(handed_back.load(), 1);
  EXPECT_EQ(done_rx.blocking_recv(), 2);
}

// Races two receives with asio's operator|| until both queues end: the
// receive that loses a race must leave its value queued.
asio::awaitable<std::vector<int>> race_two(Receiver<int>& a, Receiver<int>& b) {
  std::vector<int> got;
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    if (a_open && b_open) {
      auto r = co_await (a.recv() || b.recv());
      if (r.index() == 0) {
        if (auto v = std::get<0>(r)) got.push_back(*v); else a_open = false;
      } else {
        if (auto v = std::get<1>(r)) got.push_back(*v); else b_open = false;
      }
    } else {
      Receiver<int>& only = a_open ? a : b;
      if (auto v = co_await only.recv()) got.push_back(*v); else (a_open ? a_open : b_open) = false;
    }
  }
  co_return got;
}

TEST_F(ChannelTest, RacedReceivesLoseNothing) {
  constexpr int kEach = 5000;
  for (bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "spawned task" : "block_on");
    auto [tx_a, rx_a] = bounded_channel<int>(8);
    auto [tx_b, rx_b] = unbounded_channel<int>();
    std::thread pa([tx = std::move(tx_a)] { for (int i = 0; i < kEach; ++i) (void)tx.blocking_send(i); });
    std::thread pb([tx = std::move(tx_b)] { for (int i = kEach; i < 2 * kEach; ++i) (void)tx.blocking_send(i); });
    std::vector<int> got;
    if (on_worker) {
      auto [res_tx, res_rx] = oneshot<std::vector<int>>();
      rt_->spawn([](Receiver<int>& a, Receiver<int>& b, OneshotSender<std::vector<int>> out) -> asio::awaitable<void> {
        out.send(co_await race_two(a, b));
      }(rx_a, rx_b, std::move(res_tx)));
      got = res_rx.blocking_recv().value();
    } else {
      got = run(race_two(rx_a, rx_b));
    }
    pa.join();
    pb.join();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), size_t{2 * kEach});
    for (int i = 0; i < 2 * kEach; ++i) ASSERT_EQ(got[i], i);
  }
}

TEST_F(ChannelTest, ReceiveRacedWithATimerLosesNothing) {
  constexpr int kCount = 300;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      (void)tx.blocking_send(i);
      if (i % 5 == 4) std::this_thread::sleep_for(5ms);  // bursts, so the receiver also times out
    }
  });
  auto [got, timeouts] = run([&rx = rx]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> got;
    int timeouts = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(200us);
      auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto v = std::get<0>(r);
      if (!v) break;
      got.push_back(*v);
    }
    co_return std::pair{got, timeouts};
  }());
  producer.join();
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(timeouts, 0);
}

TEST_F(ChannelTest, AbortedReceiveTakesNothing) {
  auto [tx, rx] = unbounded_channel<int>();
  TaskHandle h = rt_->spawn([](Receiver<int>& rx) -> asio::awaitable<void> {
    (void)co_await rx.recv();
    ADD_FAILURE() << "the receive should have been cancelled";
  }(rx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

// A byte-budget queue refuses what would take it past its budget, whatever
// the count, and gives the room back as the reader takes values out.
TEST_F(ChannelTest, ByteBudgetQueueRefusesPastItsBudget) {
  struct Step {
    const char* action;  // "send" with a cost, or "recv"
    size_t cost;
    bool accepted;  // send: accepted; recv: a value came
  };
  struct Case {
    const char* name;
    size_t budget;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fills to the budget exactly", 10, {{"send", 4, true}, {"send", 6, true}, {"send", 1, false}}},
      {"a refused send leaves room for a smaller one", 10, {{"send", 8, true}, {"send", 3, false}, {"send", 2, true}}},
      {"a value larger than the budget fits an empty queue only", 10,
       {{"send", 50, true}, {"send", 1, false}, {"recv", 0, true}, {"send", 1, true}, {"send", 50, false}}},
      {"reading gives the room back", 10,
       {{"send", 5, true}, {"send", 5, true}, {"send", 5, false}, {"recv", 0, true}, {"send", 5, true}}},
      {"free values do not count", 1, {{"send", 1, true}, {"send", 0, true}, {"send", 0, true}, {"send", 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = byte_budget_channel<std::string>(c.budget);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE(i);
      if (std::string(s.action) == "send") {
        EXPECT_EQ(tx.try_send(std::string(s.cost, 'x'), s.cost).has_value(), s.accepted);
      } else {
        EXPECT_EQ(rx.try_recv().has_value(), s.accepted);
      }
    }
  }
  // A released receiver drops what was queued, budget and all: later sends are refused.
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = byte_budget_channel<std::shared_ptr<int>>(100);
  ASSERT_TRUE(tx.try_send(token, 60));
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(tx.try_send(token, 1));
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, OneshotWaitUntilADeadline) {
  auto [tx, rx] = oneshot<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.blocking_wait_until(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  EXPECT_TRUE(rx.blocking_wait_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(rx.try_recv(), 7);
  sender.join();
  // A sender gone unsent ends the wait too.
  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx2.blocking_wait_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(rx2.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, OneshotDeliversOnce) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_EQ(tx.send("again").error(), "again");  // spent
  EXPECT_EQ(run(rx.recv()), "reply");
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(ChannelTest, OneshotSenderDestroyedUnsent) {
  for (bool blocking : {false, true}) {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(blocking ? rx.blocking_recv() : run(rx.recv()), std::nullopt);
    dropper.join();
  }
}

TEST_F(ChannelTest, OneshotToADroppedReceiver) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(token);
  ASSERT_FALSE(r);
  r = tl::expected<void, std::shared_ptr<int>>();
  EXPECT_EQ(token.use_count(), 1);
  // A value delivered but never received dies with the receiver.
  auto [tx2, rx2] = oneshot<std::shared_ptr<int>>();
  ASSERT_TRUE(tx2.send(token));
  EXPECT_EQ(token.use_count(), 2);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(ChannelTest, OneshotFromTaskToPlainThread) {
  auto [tx, rx] = oneshot<int>();
  std::thread waiter([&, &rx = rx] { EXPECT_EQ(rx.blocking_recv(), 42); });
  rt_->spawn([](OneshotSender<int> tx) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    tx.send(42);
  }(std::move(tx)));
  waiter.join();
}

TEST_F(ChannelTest, BroadcastReachesEveryReceiver) {
  auto [tx, rx1] = broadcast<int>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(1).value(), 2u);
  auto rx3 = tx.subscribe();  // sees only what comes after
  EXPECT_EQ(tx.send(2).value(), 3u);
  EXPECT_EQ(rx1.try_recv(), 1);
  EXPECT_EQ(run(rx1.recv()), 2);
  EXPECT_EQ(rx2.blocking_recv(), 1);
  EXPECT_EQ(rx2.try_recv(), 2);
  EXPECT_EQ(rx3.try_recv(), 2);
  EXPECT_EQ(rx3.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, BroadcastLaggingReceiverSkipsToTheOldestHeld) {
  struct Case {
    size_t capacity;
    int sent;
    std::vector<int> received;
  };
  const Case cases[] = {
      {4, 3, {0, 1, 2}},
      {4, 4, {0, 1, 2, 3}},
      {4, 5, {1, 2, 3, 4}},
      {4, 10, {6, 7, 8, 9}},
      {1, 3, {2}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, c.received) << "capacity " << c.capacity << ", sent " << c.sent;
    // The receiver goes on with what comes next.
    ASSERT_TRUE(tx.send(100));
    EXPECT_EQ(run(rx.recv()), 100);
  }
}

TEST_F(ChannelTest, BroadcastCloseRules) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 7);
  auto rx2 = tx.subscribe();  // a new receiver makes sends work again
  EXPECT_EQ(tx.send(8).value(), 1u);
  {
    auto copy = tx;
    auto gone = std::move(tx);
  }
  EXPECT_EQ(run(rx2.recv()), 8);  // drains what it had not seen
  EXPECT_EQ(run(rx2.recv()), std::nullopt);
  EXPECT_EQ(rx2.blocking_recv(), std::nullopt);
}

TEST_F(ChannelTest, BroadcastUnderThreads) {
  constexpr int kProducers = 3, kEach = 2000;
  // Room for everything, so that no receiver lags: each must see every value.
  auto [tx, rx0] = broadcast<std::pair<int, int>>(kProducers * kEach);
  std::vector<BroadcastReceiver<std::pair<int, int>>> rxs;
  rxs.push_back(std::move(rx0));
  rxs.push_back(tx.subscribe());
  rxs.push_back(tx.subscribe());
  std::vector<std::thread> consumers;
  std::vector<int> counts(rxs.size(), 0);
  for (size_t r = 0; r < rxs.size(); ++r) {
    consumers.emplace_back([&, r] {
      std::vector<int> last(kProducers, -1);
      while (auto v = rxs[r].blocking_recv()) {
        ASSERT_EQ(v->second, last[v->first] + 1);
        last[v->first] = v->second;
        ++counts[r];
      }
      for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kEach - 1);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  for (int c : counts) EXPECT_EQ(c, kProducers * kEach);
}

// A task parked in a queue whose frame owns both ends (and a token) is
// destroyed with the runtime instead of leaking.
TEST_F(ChannelTest, RuntimeShutdownDropsTasksParkedInQueues) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = unbounded_channel<int>();
  auto [btx, brx] = broadcast<int>(2);
  auto [otx, orx] = oneshot<int>();
  rt_->spawn([](Sender<int> tx, Receiver<int> rx, std::shared_ptr<int> token) -> asio::awaitable<void> {
    (void)tx, (void)token;
    (void)co_await rx.recv();
  }(std::move(tx), std::move(rx), token));
  rt_->spawn([](BroadcastSender<int> tx, BroadcastReceiver<int> rx, std::shared_ptr<int> token) -> asio::awaitable<void> {
    (void)tx, (void)token;
    (void)co_await rx.recv();
  }(std::move(btx), std::move(brx), token));
  rt_->spawn([](OneshotSender<int> tx, OneshotReceiver<int> rx, std::shared_ptr<int> token) -> asio::awaitable<void> {
    (void)tx, (void)token;
    (void)co_await rx.recv();
  }(std::move(otx), std::move(orx), token));
  ASSERT_TRUE(eventually([&] { return token.use_count() == 4; }));
  std::this_thread::sleep_for(20ms);
  rt_.reset();
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace base
