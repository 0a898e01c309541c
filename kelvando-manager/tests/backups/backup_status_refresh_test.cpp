// The backup block of a registered project's status: built by a refresh once the project is registered, and
// again after the schedule or the running mark changed.
#include "backups/backup_status_refresh.hpp"

#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;

// Registers a project with a supervisor in process and checks that its status shows a backup block
// after refresh_backup_status has built it. The test changes the schedule or the running mark in
// the supervisor, refreshes, and reads the status again. The times are fixed, so the next run is
// known to the millisecond.
TEST(BackupStatusRefresh, BlockFollowsTheScheduleAndTheRunningMark) {
  ::setenv("TZ", "Europe/Berlin", 1);
  testing::TestDir dir;
  asio::thread_pool pool(2);
  asio::thread_pool blocking(1);
  // A project task that returns at once, since the test needs the entry and its status but no
  // supervised process.
  auto idle = [](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>) -> awaitable<void> { co_return; };
  auto supervisor =
      Supervisor::create(SupervisorConfig{dir.path, "/usr/bin/true", false, true, blocking}, pool.get_executor(), idle);

  Registered r;
  r.uuid = "KDP_a";
  r.folder = "/srv/plant";
  StoredSchedule s;
  s.frequency = BackupFrequency::daily;
  s.time = "02:30";
  s.folder = "/srv/backups";
  s.keep = 2;
  s.parts = {"folder"};
  s.created_ms = 1743249600000;
  r.backup = s;
  EXPECT_FALSE(supervisor->start_project_task(r).backup) << "the registration itself leaves the block to the backups";
  refresh_backup_status(*supervisor, "KDP_a");
  auto first = *supervisor->project_status("KDP_a");
  ASSERT_TRUE(first.backup);
  EXPECT_EQ((*first.backup)["nextRunMs"], 1743298200000) << "the clocks go forward that night: 03:30";
  EXPECT_EQ((*first.backup)["running"], false);

  // Neither change touches the block by itself; the one refresh after them picks up both.
  supervisor->running_backups().insert("KDP_a");
  supervisor->with_entry("KDP_a", [](ProjectEntry& e) { e.registered.backup->time = "04:00"; });
  refresh_backup_status(*supervisor, "KDP_a");
  auto running = *supervisor->project_status("KDP_a");
  EXPECT_EQ((*running.backup)["running"], true);
  // 04:00 summer time is 02:00 UTC, half an hour after the 01:30 UTC of the first block.
  EXPECT_EQ((*running.backup)["nextRunMs"], 1743300000000);
  EXPECT_EQ(running.to_json()["backup"]["hasPassword"], false);

  supervisor->with_entry("KDP_a", [](ProjectEntry& e) { e.registered.backup.reset(); });
  refresh_backup_status(*supervisor, "KDP_a");
  EXPECT_TRUE(supervisor->project_status("KDP_a")->to_json()["backup"].is_null());
  refresh_backup_status(*supervisor, "KDP_gone");  // a project that is gone is left alone

  // The project tasks are ended before the join, which waits for the work still on the pool.
  asio::co_spawn(pool, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + 10s), asio::use_future).get();
  pool.join();
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace kd::manager
