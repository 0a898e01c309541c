// One backup run in process, at its edges: a run whose wait for the registration lock is cancelled records
// nothing.
#include "backups/backup_run.hpp"
#include "kd/win/dpapi.hpp"
#include "log_capture.hpp"
#include "supervision/supervision_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// A registered project with a schedule due long ago into `backups`.
Registered scheduled_project(const fs::path& parent, const std::string& name, int n, const fs::path& backups,
                             std::vector<std::string> parts, const std::string& settings_sql = "") {
  const std::string uuid = testing::project_id(n);
  Registered r;
  r.uuid = uuid;
  r.folder = testing::make_built_project(parent, name, uuid,
                                         fmt::format("INSERT INTO settings VALUES ('httpPort', '{}'){};", 8170 + n, settings_sql))
                 .string();
  StoredSchedule s;
  s.time = "02:30";
  s.folder = backups.string();
  s.keep = 3;
  s.parts = std::move(parts);
  s.created_ms = 1743249600000;
  r.backup = s;
  fs::create_directories(backups);
  return r;
}

TEST(BackupRunEdges, AResultWhoseWaitForTheRegistrationLockIsCancelledIsNotStored) {
  testing::TestDir dir;
  win::set_machine_key_path(dir / "machine.key");
  {
    // One thread runs the tasks, so that what is posted to it runs only while the run is suspended.
    asio::thread_pool tasks(1), blocking(1);
    auto supervisor = Supervisor::create(SupervisorConfig{dir / "data", KD_FAKE_RUNTIME_EXE, false, false, blocking},
                                         tasks.get_executor());
    const Registered project = scheduled_project(dir.path, "Press", 61, dir / "backups", {"folder"});
    supervisor->start_project_task(project);

    testing::LogCapture log;
    CommandLock::Guard held = testing::run_on(tasks, supervisor->command_lock().lock());
    ASSERT_TRUE(held);
    asio::cancellation_signal cancel;
    auto run = asio::co_spawn(tasks, run_scheduled_backup(supervisor, project.uuid),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The result is logged right before the run waits for the lock, with nothing to wait for in between.
    ASSERT_TRUE(eventually([&] { return log.get().find("Scheduled backup finished") != std::string::npos; })) << log.get();
    asio::post(tasks, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    run.get();

    EXPECT_FALSE(fs::exists(dir / "data" / "projects.json")) << "nothing written without the lock";
    auto last_run = supervisor->with_entry(project.uuid, [](const ProjectEntry& e) { return e.registered.backup->last_run; });
    ASSERT_TRUE(last_run);
    EXPECT_FALSE(*last_run) << "nothing stored without the lock";
    EXPECT_FALSE(supervisor->running_backups().contains(project.uuid)) << "the run has ended";

    held = CommandLock::Guard{};
    testing::run_on(tasks, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  win::set_machine_key_path(std::string(win::default_machine_key_path));
}

}  // namespace
}  // namespace kd::manager
