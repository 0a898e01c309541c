// The staging clean-up on the publish state: the stale staging folders removed before the service starts,
// and the task that expires idle stagings and sweeps orphan folders while it runs.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"

#include <memory>

namespace kd::manager {

struct PublishState;

// remove_stale_staging_folders (staging_table.hpp) of the state's staging table, on the blocking pool.
awaitable<void> remove_stale_staging_folders_async(PublishState& state);

// Every 60 s: stagings an hour without use are removed ("stagingExpired" in the audit log) and orphan
// folders swept. Ends when the shut-down signal changes.
awaitable<void> staging_cleanup_task(std::shared_ptr<PublishState> state, WatchReceiver shutdown);

}  // namespace kd::manager
