// The scheduler and the run in process, with the pass interval shortened: a due project is backed up once,
// a leased or published one is skipped, the shut-down signal ends it; and a Start that a restore lease
// meets leaves the project stopped.
#include "backups/backup_scheduler.hpp"
#include "kd/win/dpapi.hpp"
#include "supervision/supervision_fixture.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class SchedulerInProcess : public ::testing::Test {
 protected:
  void SetUp() override { win::set_machine_key_path(rig.dir / "machine.key"); }
  void TearDown() override { win::set_machine_key_path(std::string(win::default_machine_key_path)); }

  // A registered project with a schedule due long ago into its own folder.
  std::string add_scheduled(int n, const std::string& name) {
    const std::string uuid = testing::project_id(n);
    auto folder = testing::make_checked_project(rig.dir.path, name, uuid, 8160 + n);
    const fs::path backups = rig.dir / (name + "-backups");
    fs::create_directories(backups);
    Registered r;
    r.uuid = uuid;
    r.folder = folder.string();
    StoredSchedule s;
    s.time = "02:30";
    s.folder = backups.string();
    s.keep = 3;
    s.parts = {"folder"};
    s.created_ms = 1743249600000;
    r.backup = s;
    rig.supervisor->start_project_task(r);
    return uuid;
  }
  std::optional<BackupRunInfo> last_run(const std::string& uuid) {
    auto run = rig.supervisor->with_entry(uuid, [](const ProjectEntry& e) { return e.registered.backup->last_run; });
    return run ? *run : std::nullopt;
  }

  testing::SupervisionRig rig;
};

TEST_F(SchedulerInProcess, DueProjectsRunOnceLeasedAndPublishedOnesWait) {
  fs::create_directories(rig.data);
  const std::string due = add_scheduled(61, "Press"), leased = add_scheduled(62, "Lathe"), applying = add_scheduled(63, "Drill");
  ASSERT_TRUE(rig.supervisor->restore_leases().begin(
      leased, RestoreLease{LeaseToken{control::SecretText(std::string(64, 'a'))}, 0, 1, false}, rig.supervisor->running_backups()));
  rig.supervisor->apply_set().insert(applying);

  auto [shutdown, receiver] = make_watch(false);
  auto loop = asio::co_spawn(rig.tasks, backup_scheduler_loop(rig.supervisor, receiver, std::chrono::milliseconds(50)),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return last_run(due).has_value(); })) << "the due project ran";
  const BackupRunInfo first = *last_run(due);
  EXPECT_TRUE(first.ok) << first.message.value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several passes
  EXPECT_EQ(*last_run(due), first) << "once per due time";
  EXPECT_EQ(fs::directory_iterator(rig.dir / "Press-backups") != fs::directory_iterator(), true);
  EXPECT_FALSE(last_run(leased));
  EXPECT_FALSE(last_run(applying));
  EXPECT_TRUE(fs::is_empty(rig.dir / "Lathe-backups"));
  EXPECT_TRUE(fs::is_empty(rig.dir / "Drill-backups"));
  EXPECT_TRUE(fs::exists(rig.data / "projects.json")) << "the result was saved";

  shutdown.send(true);
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(SchedulerInProcess, AStartQueuedBeforeALeaseLeavesTheProjectStopped) {
  const std::string uuid = rig.add(64, "Kiln", 8164, {testing::running_line()});
  ASSERT_TRUE(rig.supervisor->restore_leases().begin(
      uuid, RestoreLease{LeaseToken{control::SecretText(std::string(64, 'b'))}, 0, 1, false}, rig.supervisor->running_backups()));
  rig.send(uuid, command::Start{false});
  ASSERT_TRUE(eventually([&] {
    auto s = rig.supervisor->project_status(uuid);
    return s && s->message == std::optional<std::string>("A restore of this project is running");
  }));
  EXPECT_EQ(rig.supervisor->project_status(uuid)->state, RunState::stopped);
  EXPECT_FALSE(fs::exists(rig.state_dir(uuid) / "fake-record.txt")) << "no Runtime was started";

  rig.supervisor->restore_leases().end_of_connection(1);
  rig.send(uuid, command::Start{false});
  EXPECT_TRUE(rig.wait_for(uuid, RunState::running));
}

}  // namespace
}  // namespace kd::manager
