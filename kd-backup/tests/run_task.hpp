// Test helper: runs one task to its end on a single-thread runtime, as the backup thread does.
#pragma once

#include "kd/async.hpp"

#include <optional>

namespace kd::backup::testing {

template <class T>
T run_task(awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace kd::backup::testing
