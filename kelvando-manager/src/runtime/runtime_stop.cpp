// The stop of a Runtime process.
#include "runtime/runtime_stop.hpp"

#include "kd/log.hpp"
#include "runtime/runtime_contract.hpp"
#include "runtime/runtime_exit.hpp"

#include <fmt/format.h>

#include <variant>

namespace kd::manager {

namespace {
// Asks the Runtime to stop through its standard input, then races its exit against a timer and
// kills it only when the timer wins. Both ways give the child's exit, with a flag that tells them
// apart; a failed kill is the one error.
constexpr std::string_view supervisor_target = "kelvando_manager::supervisor";
constexpr std::string_view not_in_time_text = "Kelvando Runtime did not stop in time; terminating it";
}  // namespace

StopError StopError::terminate_failed(const IoError& error) {
  StopError e;
  e.text_ = fmt::format("{} ({})", runtime_not_terminated_text, error.text());
  return e;
}

awaitable<Result<StopResult, StopError>> stop_runtime(RuntimeChild& child, std::optional<RuntimeInput>& input,
                                                      SharedLog& log, std::string_view project_key,
                                                      std::chrono::steady_clock::duration wait_limit) {
  using namespace asio::experimental::awaitable_operators;
  log.write_manager_line("Stop requested");
  if (input) {
    (void)input->write_line_now(stop_input_line);
    input->close();
    // Empties the caller's own optional, so a later call with it skips the request.
    input.reset();
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, wait_limit);
  // The first to finish cancels the other. Index 0 is the exit; after a timeout the child's wait
  // is gone, so a new one follows the kill.
  auto first = co_await (child.wait() || timer.async_wait(as_tuple_awaitable));
  if (first.index() == 0) {
    ChildExit exit = std::get<0>(first);
    log.write_manager_line(fmt::format("Kelvando Runtime exited ({})", runtime_exit_message(exit.code)));
    co_return StopResult{exit, false};
  }

  log.write_manager_line(not_in_time_text);
  log::warn(supervisor_target, not_in_time_text, {log::text("project", std::string(project_key))});
  // Returns before the wait without limit, which might never end for a child still running.
  if (auto killed = child.terminate(); !killed) co_return StopError::terminate_failed(killed.error());
  ChildExit exit = co_await child.wait();
  co_return StopResult{exit, true};
}

}  // namespace kd::manager
