// The blocking pool hand-off returns to the caller's executor with the value, or with a BlockingFailure.
#include "kd/async.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace kd {
namespace {

TEST(Async, RunBlockingRunsOffTheIoThreadAndComesBack) {
  asio::io_context io;
  // The pool's threads are separate from the one that calls io.run(), which is what lets the
  // thread ids tell the two sides apart.
  asio::thread_pool pool(2);
  std::thread::id io_thread, work_thread, after;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        io_thread = std::this_thread::get_id();
        auto got = co_await run_blocking(pool, [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        // On a failure value stays 0, so the check for 42 below catches it.
        if (got) value = *got;
        after = std::this_thread::get_id();
      },
      asio::detached);
  // Runs the coroutine on the test's own thread. The results are read after this returns and the
  // pool is joined.
  io.run();
  pool.join();
  EXPECT_EQ(value, 42);
  EXPECT_NE(io_thread, work_thread);
  EXPECT_EQ(io_thread, after);
}

TEST(Async, AJobThatThrowsGivesAFailureOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id io_thread, after;
  // The outer optional stays empty if the coroutine never gets that far, which is different from a
  // Result that holds a failure.
  std::optional<Result<int, BlockingFailure>> got;
  std::optional<Result<void, BlockingFailure>> got_void;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        io_thread = std::this_thread::get_id();
        got = co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
        // An int is not a std::exception and has no what() text, so the failure carries the fixed
        // words checked below. The lambda returns nothing, which also covers the void form.
        got_void = co_await run_blocking(pool, [] { throw 7; });
        after = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  pool.join();
  // Both must be filled before the dereferences that follow.
  ASSERT_TRUE(got && got_void);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "A blocking job failed (disk on fire)");
  ASSERT_FALSE(*got_void);
  EXPECT_EQ(got_void->error().text(), "A blocking job failed (an unknown exception)");
  EXPECT_EQ(io_thread, after);
}

}  // namespace
}  // namespace kd
