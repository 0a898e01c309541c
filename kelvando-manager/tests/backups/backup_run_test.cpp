// One backup run in process, at its edges: a run whose wait for the registration lock is cancelled records
// nothing; a backup thread still waiting on the database when the runtime and the Supervisor are gone goes
// on to its end touching neither (run under the sanitizers), and stopping the backup threads, as the end of
// the process does, ends one that waits.
#include "backups/backup_job.hpp"
#include "backups/backup_run.hpp"
#include "backups/backup_threads.hpp"
#include "backups/held_table_lock.hpp"
#include "kd/db/admin_password.hpp"
#include "kd/win/dpapi.hpp"
#include "log_capture.hpp"
#include "service/async_runtime.hpp"
#include "supervision/supervision_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <fstream>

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

// The threads of this process by their names.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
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

// A scheduled backup of the folder and the users of a project on the Manager's own runtime, waiting on the
// server for the users table that another session holds locked.
class BlockedBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    win::set_machine_key_path(dir / "machine.key");
    auto password = db::build_admin_password(true);
    ASSERT_TRUE(password) << password.error().text();
    db::testing::TestServerOptions options;
    options.roles.push_back(db::testing::TestRole{std::string(db::admin_role), *password});
    std::string error;
    server = db::testing::TestServer::start(options, error);
    ASSERT_TRUE(server) << error;
    project = scheduled_project(dir.path, "Press", 62, backups, {"folder", "users"},
                                fmt::format(", ('runtimeDatabaseHost', '\"{}\"'), ('runtimeDatabasePort', '{}')",
                                            server->host(), server->port()));
    ASSERT_EQ(testing::make_system_database(*server, project.uuid), "");
    lock = std::make_unique<testing::HeldTableLock>(*server, project.uuid);
    ASSERT_TRUE(eventually([&] { return lock->held(); }));

    auto started = AsyncRuntime::start();
    ASSERT_TRUE(started) << started.error().text();
    runtime = std::move(*started);
    supervisor = Supervisor::create(SupervisorConfig{dir / "data", KD_FAKE_RUNTIME_EXE, false, false, runtime->blocking_pool()},
                                    runtime->executor());
    supervisor->start_project_task(project);
    asio::co_spawn(runtime->executor(), run_scheduled_backup(supervisor, project.uuid), asio::detached);
    ASSERT_TRUE(eventually([&] { return lock->backup_waits(); }, std::chrono::seconds(60)));
    ASSERT_EQ(partial_files(), 1u);
    ASSERT_EQ(threads_named(backup_thread_name), 1u);
  }
  void TearDown() override {
    lock.reset();
    supervisor.reset();
    runtime.reset();
    EXPECT_TRUE(eventually([&] { return threads_named(backup_thread_name) == 0; }, std::chrono::seconds(60)));
    server.reset();
    win::set_machine_key_path(std::string(win::default_machine_key_path));
  }

  std::size_t partial_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(backups)) n += e.path().extension() == ".partial";
    return n;
  }

  testing::TestDir dir;
  const fs::path backups = dir / "backups";
  std::unique_ptr<db::testing::TestServer> server;
  Registered project;
  std::unique_ptr<testing::HeldTableLock> lock;
  std::unique_ptr<AsyncRuntime> runtime;
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(BlockedBackup, TheThreadOutlivesTheRuntimeAndTheSupervisorAndEndsWithoutThem) {
  // As at the Manager's shut-down: the stopping flag, then the runtime goes, and the Supervisor with it.
  supervisor->stopping().store(true);
  std::weak_ptr<Supervisor> gone = supervisor;
  supervisor.reset();
  runtime.reset();
  ASSERT_TRUE(gone.expired()) << "the runtime's tasks held the Supervisor";
  ASSERT_EQ(threads_named(backup_thread_name), 1u);

  // The copy goes on, sees the stopping flag, and the backup ends cancelled, its partial file removed.
  lock->release();
  EXPECT_TRUE(eventually([&] { return threads_named(backup_thread_name) == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(fs::is_empty(backups));
}

TEST_F(BlockedBackup, StoppingTheBackupThreadsEndsOneThatWaitsOnTheServer) {
  ASSERT_TRUE(stop_backup_threads(std::chrono::steady_clock::now() + backup_threads_stop_limit));
  EXPECT_EQ(threads_named(backup_thread_name), 0u);
  EXPECT_EQ(partial_files(), 1u) << "left for the project's next run";
  // The job sees its thread end without an answer.
  ASSERT_TRUE(eventually([&] { return !supervisor->running_backups().contains(project.uuid); }));
  auto last_run = supervisor->with_entry(project.uuid, [](const ProjectEntry& e) { return e.registered.backup->last_run; });
  ASSERT_TRUE(last_run && *last_run);
  EXPECT_FALSE((*last_run)->ok);
  EXPECT_EQ((*last_run)->message, std::optional<std::string>("the backup stopped unexpectedly"));
}

}  // namespace
}  // namespace kd::manager
