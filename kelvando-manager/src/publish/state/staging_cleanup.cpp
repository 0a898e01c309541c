// The start-up removal of stale staging folders and the staging clean-up task.
#include "publish/state/staging_cleanup.hpp"

#include "publish/state/publish_state.hpp"
#include "publish/staging/staging_table.hpp"
#include "supervisor/supervisor.hpp"

#include <chrono>

namespace kd::manager {

namespace {

// Runs the staging table's clean-up, once for stale folders and in a loop for idle and orphan
// ones, with the folder work sent to the blocking pool so that it does not hold up the coroutine's
// executor.
constexpr std::chrono::seconds cleanup_period{60};

}  // namespace

// `state` is held by reference, so the caller must keep it alive until this completes.
awaitable<void> remove_stale_staging_folders_async(PublishState& state) {
  (void)co_await run_blocking(state.supervisor->blocking(), [&state] { remove_stale_staging_folders(state.stagings); });
}

awaitable<void> staging_cleanup_task(std::shared_ptr<PublishState> state, WatchReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A new timer each turn counts from the end of the last sweep: a 5 s sweep puts the turns 65 s
    // apart.
    asio::steady_timer period(executor, cleanup_period);
    auto first = co_await (shutdown.changed() || period.async_wait(as_tuple_awaitable));
    if (first.index() == 0) co_return;
    const std::int64_t now = now_unix_ms();
    expire_idle_stagings(state->stagings, state->audit_log, now);
    (void)co_await run_blocking(state->supervisor->blocking(),
                                [&state, now] { sweep_orphan_staging_folders(state->stagings, now); });
  }
}

}  // namespace kd::manager
