// TaskStop: a task spawned with a stop ends at the wait it is in, whatever it waits on, and at every later one.
#include "async/bounded_queue.hpp"
#include "async/task_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using IntQueue = BoundedQueue<int>;

// Waits an hour, again and again, whatever each wait gives.
awaitable<void> wait_forever(int& waits) {
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    ++waits;
    (void)co_await timer.async_wait(as_tuple_awaitable);
  }
}

// Sends into a full queue; once the send returns, waits an hour.
awaitable<void> send_into_full_queue(IntQueue::Sender sender, int& waits) {
  ++waits;
  (void)co_await sender.send(2);
  ++waits;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  (void)co_await timer.async_wait(as_tuple_awaitable);
}

TEST(TaskStop, EndsATaskAtTheWaitItIsInAndAtEveryLaterOne) {
  IntQueue queue(1);
  ASSERT_EQ(queue.sender().try_send(1), TrySend::queued);
  struct Case {
    const char* what;
    std::function<awaitable<void>(int&)> body;
  } cases[] = {
      {"a timer, waited again after its cancelled wait", [](int& waits) { return wait_forever(waits); }},
      {"a send into a full queue", [&](int& waits) { return send_into_full_queue(queue.sender(), waits); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto strand = asio::any_io_executor(asio::make_strand(io.get_executor()));
    int waits = 0;
    TaskStop stop;
    TaskHandle task = spawn_task(strand, c.body(waits), stop);
    io.poll();  // runs the task to its first wait
    ASSERT_FALSE(task.finished());
    EXPECT_EQ(waits, 1);
    asio::post(strand, [&] { stop.emit(); });
    for (int i = 0; i < 100 && !task.finished(); ++i) io.run_for(10ms);
    EXPECT_TRUE(task.finished());
    EXPECT_LE(waits, 2);
    // A stop given to a task that has ended does nothing.
    asio::post(strand, [&] { stop.emit(); });
    io.poll();
  }
  EXPECT_EQ(queue.try_receive(), 1);
  EXPECT_EQ(queue.try_receive(), std::nullopt) << "the stopped send put nothing in";
}

}  // namespace
}  // namespace kd::manager
