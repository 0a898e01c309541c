// Runs one coroutine to its end on an io_context and returns its value (for the tests).
#pragma once

#include "kd/async.hpp"

#include <optional>

namespace kd::db::testing {

template <class T>
T run_on_io(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  io.restart();
  return std::move(*out);
}

}  // namespace kd::db::testing
