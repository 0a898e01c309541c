// BoundedQueue: waits raced against timers, refused sends, its end, and close with its drop hook.
#include "async/bounded_queue.hpp"

#include "runtime/fake_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_on_io;

using IntQueue = BoundedQueue<int>;

// A receive that loses to a timer leaves the queue whole: the item sent after it is still received.
awaitable<int> lose_a_receive_then_take(IntQueue& q, IntQueue::Sender& s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
  // Nothing has been sent yet, so the timer wins and the index is 1. The operator cancels the
  // losing receive and waits for it to finish before this coroutine goes on, so no old receive is
  // pending when 7 is sent.
  auto first = co_await (q.receive() || timer.async_wait(as_tuple_awaitable));
  // Each failing step returns its own negative number, so a result other than 7 tells which step
  // went wrong.
  if (first.index() != 1) co_return -1;
  if (s.try_send(7) != TrySend::queued) co_return -2;
  auto item = co_await q.receive();
  co_return item.value_or(-3);
}

TEST(BoundedQueue, ACancelledReceiveLosesNothing) {
  asio::io_context io;
  IntQueue q(4);
  auto s = q.sender();
  EXPECT_EQ(run_on_io(io, lose_a_receive_then_take(q, s), 5s), 7);
}

// The sender is taken by value, so the coroutine owns it and lets go of it when it ends. That is
// what closes the queue and ends the loop in race_readiness.
awaitable<void> send_range(IntQueue::Sender s, int count) {
  for (int i = 0; i < count; ++i) {
    bool queued = co_await s.send(i);
    if (!queued) co_return;
    // The pauses cycle through 0, 200 and 400 microseconds while the receiver's timer cycles
    // through 0 to 300, so the two sides keep meeting in different orders.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(i % 3 * 200));
    co_await pause.async_wait(as_tuple_awaitable);
  }
}

// Every turn races readiness against a timer that often wins; taking after the race keeps every item.
awaitable<std::vector<int>> race_readiness(IntQueue& q) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<int> got;
  // The test relies on is_closed() staying false while items are still queued; otherwise the loop
  // would stop early and the last ones would be missing from the result.
  while (!q.is_closed()) {
    asio::steady_timer timer(executor, std::chrono::microseconds(got.size() % 4 * 100));
    auto ready = q.wait_ready();
    auto ticked = timer.async_wait(as_tuple_awaitable);
    auto next = co_await (std::move(ready) || std::move(ticked));
    // The timer won. Waiting for readiness takes no item, so there is nothing to put back and the
    // next turn simply waits again.
    if (next.index() != 0) continue;
    if (auto item = q.try_receive()) got.push_back(*item);
  }
  co_return got;
}

TEST(BoundedQueue, ReadinessRacedUnderOrKeepsEveryItem) {
  asio::io_context io;
  // Room for 2 against 200 items makes the sender wait for space as well, so both ends are
  // suspended and woken many times.
  IntQueue q(2);
  asio::co_spawn(io, send_range(q.sender(), 200), asio::detached);
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  EXPECT_EQ(run_on_io(io, race_readiness(q), 20s), want);
}

TEST(BoundedQueue, TrySendNeverWaits) {
  IntQueue q(1);
  auto s = q.sender();
  // The steps share one queue and depend on their order: the item queued by "room" is what makes
  // the next send find it full.
  struct Step {
    const char* what;
    std::function<TrySend()> act;
    TrySend want;
  } steps[] = {
      {"room", [&] { return s.try_send(1); }, TrySend::queued},
      {"full", [&] { return s.try_send(2); }, TrySend::full},
      {"closed", [&] { q.close(); return s.try_send(3); }, TrySend::closed},
      {"no queue", [] { return IntQueue::Sender().try_send(4); }, TrySend::closed},
  };
  for (auto& step : steps) EXPECT_EQ(step.act(), step.want) << step.what;
}

awaitable<std::vector<int>> receive_all(IntQueue& q) {
  std::vector<int> got;
  while (auto item = co_await q.receive()) got.push_back(*item);
  co_return got;
}

TEST(BoundedQueue, EndsWhenTheLastSenderGoesAfterWhatIsQueued) {
  asio::io_context io;
  IntQueue q(4);
  std::optional<std::vector<int>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await receive_all(q); }, asio::detached);
  {
    auto a = q.sender();
    auto b = a;
    EXPECT_EQ(a.try_send(1), TrySend::queued);
    EXPECT_EQ(b.try_send(2), TrySend::queued);
    // Lets the receiver start, take 1 and 2 and wait for a third item, so that dropping one sender
    // is tested against a receive in progress.
    io.poll();
    a.reset();
    io.poll();
    EXPECT_FALSE(got.has_value()) << "one sender is left";
    EXPECT_FALSE(q.is_closed());
  }
  io.run_for(1s);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.is_closed());
}

struct Length {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};
using ByteQueue = BoundedQueue<std::string, KeepDropped<std::string>, Length>;

// A budget of 10 bytes: the item taken last counts until the next take, and an item above the budget goes
// in only when the queue holds nothing.
TEST(BoundedQueue, AByteBudgetCountsWhatIsHeldAndLetsAHeavyItemInAlone) {
  // At most two items are ever queued, far from the limit of 8, so each "full" below comes from
  // the 10 bytes. 6 + 4 fills the budget. Taking "aaaaaa" leaves it counted, and the next take
  // frees its 6 while "bbbb" keeps 4, so "dddddd" just fits. The empty take in "drained" releases
  // the last held item, and only then do the 11 bytes go in.
  ByteQueue q(8, 10);
  auto s = q.sender();
  struct Step {
    const char* what;
    std::function<bool()> act;
  } steps[] = {
      {"6 bytes fit", [&] { return s.try_send("aaaaaa") == TrySend::queued; }},
      {"4 more fit", [&] { return s.try_send("bbbb") == TrySend::queued; }},
      {"one more does not", [&] { return s.try_send("c") == TrySend::full; }},
      {"taken", [&] { return q.try_receive() == "aaaaaa"; }},
      {"the taken item still counts", [&] { return s.try_send("c") == TrySend::full; }},
      {"the next take frees it", [&] { return q.try_receive() == "bbbb"; }},
      {"6 bytes fit again", [&] { return s.try_send("dddddd") == TrySend::queued; }},
      {"a heavy item waits while anything is held", [&] { return s.try_send(std::string(11, 'h')) == TrySend::full; }},
      {"drained", [&] { return q.try_receive() == "dddddd" && !q.try_receive(); }},
      {"a heavy item goes in alone", [&] { return s.try_send(std::string(11, 'h')) == TrySend::queued; }},
      {"and nothing beside it", [&] { return s.try_send("e") == TrySend::full; }},
  };
  for (auto& step : steps) EXPECT_TRUE(step.act()) << step.what;
}

// The text is taken by value so that it lives in the coroutine's frame while the send waits.
awaitable<bool> send_bytes(ByteQueue::Sender& s, std::string text) { co_return co_await s.send(std::move(text)); }

// A send that waits for bytes goes in once the receiver asks for its next item.
TEST(BoundedQueue, ASendWaitingForBytesGoesInWhenTheReceiverTakesMore) {
  asio::io_context io;
  ByteQueue q(8, 10);
  auto s = q.sender();
  ASSERT_EQ(s.try_send("aaaaaaaa"), TrySend::queued);
  std::optional<bool> sent;
  // 8 bytes are queued and 4 more would make 12, above the budget of 10, so this send has to wait
  // although the item limit leaves room.
  asio::co_spawn(io, [&]() -> awaitable<void> { sent = co_await send_bytes(s, "bbbb"); }, asio::detached);
  io.poll();
  ASSERT_EQ(q.try_receive(), "aaaaaaaa");
  io.poll();
  EXPECT_FALSE(sent.has_value()) << "the item taken last is still held";
  // The outer optional tells whether the receive has finished, the inner one whether it brought an
  // item.
  std::optional<std::optional<std::string>> next;
  asio::co_spawn(io, [&]() -> awaitable<void> { next = co_await q.receive(); }, asio::detached);
  io.run_for(1s);
  EXPECT_EQ(sent, true);
  EXPECT_EQ(next, std::optional<std::string>("bbbb"));
}

// The hook has no state of its own, so its record lives outside it and the test clears it before
// use.
std::vector<std::string> wiped;
struct RecordWipe {
  void operator()(std::string& s) const {
    // The copy has to come before the overwrite, or the record would hold only zero bytes.
    wiped.push_back(s);
    s.assign(s.size(), '\0');
  }
};
using WipingQueue = BoundedQueue<std::string, RecordWipe>;

awaitable<bool> send_text(WipingQueue::Sender& s, std::string text) { co_return co_await s.send(std::move(text)); }

TEST(BoundedQueue, CloseDropsQueuedItemsAndWaitingSendsThroughOnDrop) {
  wiped.clear();
  asio::io_context io;
  WipingQueue q(2);
  auto s = q.sender();
  EXPECT_EQ(s.try_send("a"), TrySend::queued);
  EXPECT_EQ(s.try_send("b"), TrySend::queued);
  EXPECT_EQ(s.try_send("refused"), TrySend::full);
  std::optional<bool> waiting;
  asio::co_spawn(io, [&]() -> awaitable<void> { waiting = co_await send_text(s, "waiting"); }, asio::detached);
  io.poll();
  EXPECT_FALSE(waiting.has_value()) << "the send should wait for room";
  q.close();
  io.run_for(1s);
  EXPECT_EQ(waiting, false);
  EXPECT_EQ(q.try_receive(), std::nullopt);
  EXPECT_TRUE(q.is_closed());
  // The order shows when each item was dropped: "refused" at its failed send, "a" and "b" from the
  // queue in sending order, and "waiting" last. Each appears once, so the hook did not run again
  // for strings that had been moved from.
  EXPECT_EQ(wiped, (std::vector<std::string>{"refused", "a", "b", "waiting"}));
}

}  // namespace
}  // namespace kd::manager
