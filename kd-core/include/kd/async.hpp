// The async runtime: Boost.Asio with C++20 coroutines, and the blocking pool for file work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kd/result.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kd {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A queue between tasks (and threads): senders may use try_send, which never waits.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// A job on the blocking pool that threw instead of giving its result (out of memory, a library's own
// exception): the job's work is not done.
class BlockingFailure {
 public:
  static BlockingFailure of(std::string text) {
    BlockingFailure e;
    e.text_ = std::move(text);
    return e;
  }
  // "A blocking job failed ({what})"
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

namespace detail {

inline BlockingFailure blocking_failure_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return BlockingFailure::of(std::string("A blocking job failed (") + e.what() + ")");
  } catch (...) {
    return BlockingFailure::of("A blocking job failed (an unknown exception)");
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with fn's result,
// or a BlockingFailure when fn threw: no exception of a job reaches its caller.
template <class F>
awaitable<Result<std::invoke_result_t<F>, BlockingFailure>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  using Out = Result<R, BlockingFailure>;
  std::exception_ptr thrown;
  try {
    co_return co_await asio::co_spawn(
        pool.get_executor(),
        [f = std::move(fn)]() mutable -> awaitable<Out> {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              co_return Out();
            } else {
              co_return Out(boost::system::in_place_value, f());
            }
          } catch (...) {
            co_return detail::blocking_failure_of(std::current_exception());
          }
        },
        use_awaitable);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return detail::blocking_failure_of(std::move(thrown));
}

}  // namespace kd
