// The runtime event queue: its end after the last sender, waits raced against timers, and a run that is gone.
#include "runtime/runtime_event_queue.hpp"

#include "runtime/fake_runtime_fixture.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using testing::run_on_io;

// Events are made before the co_await: g++ 12 mishandles temporaries in a co_await expression.
RuntimeEvent error_event(std::string text) { return runtime_event::ErrorLine{std::move(text)}; }

// "-" stands for both the end of the queue and an event of another kind, so a wrong result shows
// up in the compared text instead of throwing from std::get.
std::string error_text(const std::optional<RuntimeEvent>& e) {
  if (!e || !std::holds_alternative<runtime_event::ErrorLine>(*e)) return "-";
  return std::get<runtime_event::ErrorLine>(*e).message;
}

// Each sender sends one event and finishes; the receiver takes everything until the end.
awaitable<std::vector<std::string>> send_two_then_receive(RuntimeEventQueue& q, RuntimeEventSender& second) {
  RuntimeEvent a = error_event("a"), b = error_event("b");
  co_await q.sender.send(std::move(a));
  // One sender's finish must not end the queue while the second is still open; otherwise "b" would
  // be lost and the result would be only "a".
  co_await q.sender.finish();
  co_await second.send(std::move(b));
  co_await second.finish();
  std::vector<std::string> texts;
  while (auto e = co_await q.receiver.receive()) texts.push_back(error_text(e));
  co_return texts;
}

TEST(RuntimeEventQueue, EndsAfterTheLastSenderAndItsEarlierEvents) {
  asio::io_context io;
  auto q = make_runtime_event_queue();
  // The second sender is made before the coroutine runs, so the queue has two of them when the
  // first one finishes.
  RuntimeEventSender second = q.sender.another();
  EXPECT_EQ(run_on_io(io, send_two_then_receive(q, second)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.receiver.is_closed());
}

awaitable<std::string> race_then_receive(RuntimeEventQueue& q) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  // The operator cancels the loser and gives a variant whose index tells the winner: 0 for the
  // receive, 1 for the timer. Nothing has been sent yet, so the timer must win, and the cancelled
  // receive must neither close the queue nor swallow a later event.
  auto first = co_await (q.receiver.receive() || timer.async_wait(use_awaitable));
  if (first.index() != 1) co_return "the timer should have won";
  // The queue still buffers: three events go in with nobody waiting for them.
  std::string texts;
  for (const char* t : {"x", "y", "z"}) {
    RuntimeEvent e = error_event(t);
    // This same coroutine receives only after the loop, so each send has to complete by buffering;
    // one that waited for a receiver would hang here.
    co_await q.sender.send(std::move(e));
  }
  for (int i = 0; i < 3; ++i) texts += error_text(co_await q.receiver.receive());
  co_return texts;
}

TEST(RuntimeEventQueue, AWaitRacedAgainstATimerLeavesTheQueueOpen) {
  asio::io_context io;
  auto q = make_runtime_event_queue();
  EXPECT_EQ(run_on_io(io, race_then_receive(q), std::chrono::seconds(5)), "xyz");
  EXPECT_FALSE(q.receiver.is_closed());
}

// The flag is set only after finish has returned, so false means that a send or the finish is
// still waiting.
awaitable<void> send_ten(RuntimeEventSender& sender, bool& done) {
  for (int i = 0; i < 10; ++i) {
    RuntimeEvent e = error_event(std::to_string(i));
    co_await sender.send(std::move(e));
  }
  co_await sender.finish();
  done = true;
}

TEST(RuntimeEventQueue, SendersNeverWaitForARunThatIsGone) {
  asio::io_context io;
  // With room for 2 events, the ten sends cannot all complete while nobody receives.
  auto q = make_runtime_event_queue(2);
  bool done = false;
  asio::co_spawn(io, send_ten(q.sender, done), asio::detached);
  // poll runs only handlers that are ready and does not block, so a few rounds take the sender up
  // to the full queue.
  for (int i = 0; i < 5; ++i) io.poll();
  EXPECT_FALSE(done) << "the sender should wait while the queue is full";
  // The old receiver is dropped while a send is suspended. That send has to be woken, and the ones
  // after it must not wait either.
  q.receiver = RuntimeEventReceiver();
  // Each round waits 10 ms at most, so a sender that stays stuck fails the test after about a
  // second instead of hanging it.
  for (int i = 0; i < 100 && !done; ++i) io.run_one_for(10ms);
  EXPECT_TRUE(done);
}

awaitable<void> finish(RuntimeEventSender& sender) { co_await sender.finish(); }

TEST(RuntimeEventQueue, NothingIsLeftRunningOnceTheSendersAreDone) {
  asio::io_context io;
  auto q = make_runtime_event_queue();
  asio::co_spawn(io, finish(q.sender), asio::detached);
  io.run_for(std::chrono::seconds(5));
  // run_for returns early when no work is left, and only then is the context stopped; running into
  // the five seconds would leave it unstopped.
  EXPECT_TRUE(io.stopped()) << "work is left waiting for a receiver that does not receive";
  // A context that ran out of work does nothing more until it is restarted.
  io.restart();
  EXPECT_EQ(run_on_io(io, q.receiver.receive()).has_value(), false);
  EXPECT_TRUE(q.receiver.is_closed());
}

}  // namespace
}  // namespace kd::manager
