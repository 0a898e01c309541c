// The scheduler and the run in process, with the pass interval shortened: a due project is backed up once,
// a leased or published one is skipped, the shut-down signal ends it; and a Start that a restore lease
// meets leaves the project stopped.
#include "backups/backup_run.hpp"
#include "backups/backup_scheduler.hpp"
#include "backups/schedule_password.hpp"
#include "kd/win/dpapi.hpp"
#include "supervision/supervision_fixture.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Runs the backup scheduler and single scheduled backups inside the test process and checks what
// they leave in the project's entry and its backup folder. add_scheduled registers a project whose
// schedule is already due, the test then starts the scheduler loop or one run, and last_run reads
// the recorded result back. Restore leases, running marks and the apply set are held by the
// supervisor, so a test blocks a project by filling them before the loop starts. The remaining
// tests send a Start, or let a back-off restart fall due, while a lease is held.
class SchedulerInProcess : public ::testing::Test {
 protected:
  void SetUp() override { win::set_machine_key_path(rig.dir / "machine.key"); }
  // The key path is process-wide and would otherwise still point into this test's folder when
  // later tests run.
  void TearDown() override { win::set_machine_key_path(std::string(win::default_machine_key_path)); }

  // A registered project with a schedule due long ago into its own folder (or the one given).
  std::string add_scheduled(int n, const std::string& name, std::optional<std::string> password = std::nullopt,
                            std::optional<fs::path> folder_given = std::nullopt) {
    const std::string uuid = testing::project_id(n);
    auto folder = testing::make_checked_project(rig.dir.path, name, uuid, 8160 + n);
    const fs::path backups = folder_given.value_or(rig.dir / (name + "-backups"));
    // A folder given by the caller is not created, so a test can pass one that is missing or lies
    // behind a link.
    if (!folder_given) fs::create_directories(backups);
    Registered r;
    r.uuid = uuid;
    r.folder = folder.string();
    StoredSchedule s;
    s.time = "02:30";
    s.folder = backups.string();
    s.keep = 3;
    s.parts = {"folder"};
    // Noon UTC on 29 March 2025, with no last run set: the first 02:30 after it is long past, so
    // the project is due at the first pass.
    s.created_ms = 1743249600000;
    // Taken in its stored form, not as plain text, so a test can hand in damaged text or a
    // password protected with another key.
    s.password = std::move(password);
    r.backup = s;
    rig.supervisor->start_project_task(r);
    return uuid;
  }
  // Two layers of optional are flattened: no entry and no run so far both give nullopt. An entry
  // that exists must have a schedule, because backup is dereferenced here.
  std::optional<BackupRunInfo> last_run(const std::string& uuid) {
    auto run = rig.supervisor->with_entry(uuid, [](const ProjectEntry& e) { return e.registered.backup->last_run; });
    return run ? *run : std::nullopt;
  }

  testing::SupervisionRig rig;
};

TEST_F(SchedulerInProcess, DueProjectsRunOnceLeasedAndPublishedOnesWait) {
  fs::create_directories(rig.data);
  const std::string due = add_scheduled(61, "Press"), leased = add_scheduled(62, "Lathe"), applying = add_scheduled(63, "Drill");
  // The lease and the apply mark must be in place before the loop starts, or its first pass could
  // already back these projects up.
  ASSERT_TRUE(rig.supervisor->restore_leases().begin(
      leased, RestoreLease{LeaseToken{control::SecretText(std::string(64, 'a'))}, 0, 1, false}, rig.supervisor->running_backups()));
  rig.supervisor->apply_set().insert(applying);

  auto [shutdown, receiver] = make_watch(false);
  auto loop = asio::co_spawn(rig.tasks, backup_scheduler_loop(rig.supervisor, receiver, std::chrono::milliseconds(50)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return last_run(due).has_value(); })) << "the due project ran";
  const BackupRunInfo first = *last_run(due);
  EXPECT_TRUE(first.ok) << first.message.value_or("");
  // At 50 ms a pass this leaves room for about six. A second run would replace last_run with a
  // later result, which the comparison below would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several passes
  EXPECT_EQ(*last_run(due), first) << "once per due time";
  // An iterator over an empty directory equals the end iterator, so this asks for at least one
  // file.
  EXPECT_EQ(fs::directory_iterator(rig.dir / "Press-backups") != fs::directory_iterator(), true);
  // A skipped project gets no result at all, not a failed one.
  EXPECT_FALSE(last_run(leased));
  EXPECT_FALSE(last_run(applying));
  EXPECT_TRUE(fs::is_empty(rig.dir / "Lathe-backups"));
  EXPECT_TRUE(fs::is_empty(rig.dir / "Drill-backups"));
  EXPECT_TRUE(fs::exists(rig.data / "projects.json")) << "the result was saved";

  shutdown.send(true);
  // The future becomes ready when the loop's coroutine returns; the limit turns a loop that
  // ignores the signal into a failure.
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(SchedulerInProcess, AJobFailsWithTheTextOfWhatIsWrongWithItsSchedule) {
  fs::create_directories(rig.data);
  fs::create_directories(rig.dir / "real" / "backups");
  // The real backups folder exists, so the link in the path is the one thing wrong with that case.
  fs::create_directory_symlink(rig.dir / "real", rig.dir / "linked");
  // The password is protected under a second key and the path then set back, so its text is well
  // formed but cannot be opened with the key in use during the run. The first case fails earlier,
  // at the decoding.
  win::set_machine_key_path(rig.dir / "another.key");
  const std::string foreign = *protect_schedule_password("a password of another machine");
  win::set_machine_key_path(rig.dir / "machine.key");
  struct Case {
    std::optional<std::string> password;
    std::optional<fs::path> folder;
    std::string message;
  } cases[] = {
      {"not Base64!", std::nullopt, "the stored backup password is damaged"},
      {foreign, std::nullopt, "the stored backup password cannot be read on this computer; set it again"},
      {std::nullopt, rig.dir / "linked" / "backups",
       fmt::format("the path of the backup folder \"{}\" goes through a link; set the schedule again with the real folder",
                   (rig.dir / "linked" / "backups").string())},
      {std::nullopt, rig.dir / "missing",
       fmt::format("cannot open the backup folder \"{}\" (No such file or directory (os error 2))", (rig.dir / "missing").string())},
  };
  // Every case gets its own project, Case70 to Case73, so no result or mark carries over.
  int n = 70;
  for (const auto& c : cases) {
    const std::string uuid = add_scheduled(n, fmt::format("Case{}", n), c.password, c.folder);
    ++n;
    // The run is started directly, without the scheduler loop, and get() waits for its end, so the
    // result can be read at once without polling.
    asio::co_spawn(rig.tasks, run_scheduled_backup(rig.supervisor, uuid), asio::use_future).get();
    auto run = last_run(uuid);
    ASSERT_TRUE(run) << c.message;
    EXPECT_FALSE(run->ok);
    EXPECT_FALSE(run->file);
    EXPECT_EQ(run->message, c.message);
    EXPECT_FALSE(rig.supervisor->running_backups().contains(uuid)) << "the mark is gone with the result";
  }
}

TEST_F(SchedulerInProcess, AStartQueuedBeforeALeaseLeavesTheProjectStopped) {
  const std::string uuid = rig.add(64, "Kiln", 8164, {testing::running_line()});
  ASSERT_TRUE(rig.supervisor->restore_leases().begin(
      uuid, RestoreLease{LeaseToken{control::SecretText(std::string(64, 'b'))}, 0, 1, false}, rig.supervisor->running_backups()));
  rig.send(uuid, command::Start{false});
  // The message is what to wait for: the state stopped alone could not tell a refused Start from
  // one not handled yet.
  ASSERT_TRUE(eventually([&] {
    auto s = rig.supervisor->project_status(uuid);
    return s && s->message == std::optional<std::string>("A restore of this project is running");
  }));
  EXPECT_EQ(rig.supervisor->project_status(uuid)->state, RunState::stopped);
  EXPECT_FALSE(fs::exists(rig.state_dir(uuid) / "fake-record.txt")) << "no Runtime was started";

  // Ends the lease by the connection number it was begun with, no token needed. The same Start
  // then succeeds, which shows that the lease alone held it back.
  rig.supervisor->restore_leases().end_of_connection(1);
  rig.send(uuid, command::Start{false});
  EXPECT_TRUE(rig.wait_for(uuid, RunState::running));
}

}  // namespace
}  // namespace kd::manager

namespace kd::manager {
namespace {

TEST(RestoreLeaseInTheProjectTask, ABackOffRestartDuringALeaseLeavesTheProjectStopped) {
  SupervisionTimings timings;
  // Shortens the back-off, which still leaves time to take the lease before the restart is due.
  timings.restart_second = std::chrono::milliseconds(100);
  testing::SupervisionRig rig(timings);
  const std::string uuid = rig.add(65, "Oven", 8165, {"exit 1"});
  rig.send(uuid, command::Start{false});
  // The lease has to begin during the back-off, after the first run has exited with 1, so that the
  // restart itself is what meets it.
  ASSERT_TRUE(rig.wait_for(uuid, RunState::restarting));
  ASSERT_TRUE(rig.supervisor->restore_leases().begin(
      uuid, RestoreLease{LeaseToken{control::SecretText(std::string(64, 'c'))}, 0, 1, false}, rig.supervisor->running_backups()));
  auto stopped = rig.wait_for(uuid, RunState::stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, std::optional<std::string>("A restore of this project is running"));
  // Four of the shortened seconds, long enough for a restart still pending to run, fail and raise
  // the count above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rig.supervisor->project_status(uuid)->restarts, 1u) << "no run after the lease was taken";
}

}  // namespace
}  // namespace kd::manager
