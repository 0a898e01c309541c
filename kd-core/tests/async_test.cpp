// The blocking pool hand-off returns to the caller's executor with the value.
#include "kd/async.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kd {
namespace {

TEST(Async, RunBlockingRunsOffTheIoThreadAndComesBack) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id io_thread, work_thread, after;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        io_thread = std::this_thread::get_id();
        value = co_await run_blocking(pool, [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        after = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(value, 42);
  EXPECT_NE(io_thread, work_thread);
  EXPECT_EQ(io_thread, after);
}

}  // namespace
}  // namespace kd
