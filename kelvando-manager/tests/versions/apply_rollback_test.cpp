// The apply and rollback commands with the fake Runtime: a rollback without a copy, a switch to the last
// good copy and back to the folder with their records and restarts, and a queue that cannot take the
// restart.
#include "versions/good_run_fixture.hpp"

#include "async/watch_flag.hpp"
#include "control/dispatcher.hpp"
#include "control/project_commands.hpp"
#include "versions/record.hpp"
#include "supervisor/apply_folder.hpp"
#include "supervisor/reload_answer.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good_copy.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using testing::running_line;
using testing::runtime_line;
using testing::project_argument;
using testing::SupervisionRig;
using namespace std::chrono_literals;

constexpr std::string_view no_last_good =
    "There is no last good version of this project yet (it is saved after the project runs successfully)";

using testing::run_on;

// Waits until the supervisor's status of the project shows a lastGood block.
bool wait_for_last_good(SupervisionRig& rig, const std::string& uuid) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto status = rig.supervisor->project_status(uuid);
    if (status && status->last_good) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until the project runs again after a start that reaches `start_count`.
std::optional<ProjectStatus> wait_for_start(SupervisionRig& rig, const std::string& uuid, std::uint64_t start_count) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto status = rig.supervisor->project_status(uuid);
    if (status && status->start_count >= start_count && status->state == RunState::running) return *status;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the project did not run again";
  return std::nullopt;
}

// Stops the running project and waits for the stopped status of this stop. The statuses queued before it
// are dropped first: among them are the stopped statuses of the registration and of any earlier stop, and
// a wait that took one of those would go on while the project is still stopping.
bool stop_and_wait(SupervisionRig& rig, const std::string& uuid) {
  while (rig.events.try_receive()) {
  }
  rig.send(uuid, command::Stop{});
  return rig.wait_for(uuid, RunState::stopped).has_value();
}

// The project task's answer to a reload. The task takes its commands in order, so once it has answered,
// every command queued before the reload has been taken.
std::optional<ReloadAnswer> reload_answer(SupervisionRig& rig, const std::string& uuid) {
  auto [sender, receiver] = new_reload_answer_channel();
  rig.send(uuid, command::Reload{std::string(32, 'a'), std::move(sender)});
  return run_on(rig.tasks, [](ReloadAnswerQueue r) -> awaitable<std::optional<ReloadAnswer>> {
    co_return co_await r.receive();
  }(std::move(receiver)));
}

TEST(ApplyRollback, RollbackWithoutALastGoodCopyChangesNothing) {
  SupervisionRig rig;
  auto id = rig.add(50, "Plant", 8150, {running_line()});
  ControlContext context{rig.supervisor, nullptr};
  auto reply = run_on(rig.tasks, dispatch_control_command(context, kd::win::PipeClient{}, 7, 1,
                                                          kd::control::cmd::Rollback{id}));
  EXPECT_EQ(reply.id, 7u);
  ASSERT_FALSE(reply.ok);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, "invalid");
  EXPECT_EQ(reply.error->message, no_last_good);
  auto status = rig.supervisor->project_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->run_from, RunFrom::folder);
  EXPECT_EQ(status->state, RunState::stopped);
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir(id) / "publish-version.json"));
}

TEST(ApplyRollback, RollbackRunsTheCopyAndApplyPutsTheFolderBackWithALocalRecord) {
  SupervisionRig rig;
  auto project = testing::add_loading_project(rig, 51, "Plant", 8151);
  const std::string& id = project.uuid;
  ControlContext context{rig.supervisor, nullptr};

  rig.send(id, command::Start{});
  ASSERT_TRUE(wait_for_last_good(rig, id));
  auto before = read_version_record(rig.state_dir(id));
  ASSERT_TRUE(before);

  // Rollback of the running project: a rollback record, and a restart from the copy.
  auto rolled = run_on(rig.tasks, rollback_project(context, id));
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->run_from, RunFrom::last_good);
  auto from_copy = wait_for_start(rig, id, 2);
  ASSERT_TRUE(from_copy);
  EXPECT_EQ(from_copy->run_from, RunFrom::last_good);
  EXPECT_EQ(project_argument(rig, id), (rig.state_dir(id) / "last-good" / "Plant").string());
  auto rollback = read_version_record(rig.state_dir(id));
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->kind, PublishKind::rollback);
  EXPECT_EQ(rollback->seq, before->seq + 1);
  EXPECT_EQ(rollback->kdp_sha256, project.hash);
  EXPECT_EQ(rollback->content_seq, before->seq);

  // Apply: back to the folder, whose current build becomes a local record, and a restart.
  auto applied = run_on(rig.tasks, apply_project_folder(rig.supervisor, id, false));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->status.run_from, RunFrom::folder);
  EXPECT_EQ(applied->start_number, 3u);
  auto local = read_version_record(rig.state_dir(id));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind, PublishKind::local);
  EXPECT_EQ(local->seq, rollback->seq + 1);
  EXPECT_EQ(local->folder_sha256, local->kdp_sha256);
  EXPECT_EQ(local->kdp_sha256, project.hash);
  EXPECT_FALSE(local->content_seq);
  ASSERT_TRUE(wait_for_start(rig, id, 3));
  EXPECT_EQ(project_argument(rig, id), project.folder.string());

  // A second apply of the same folder writes no further record.
  auto again = run_on(rig.tasks, apply_project_folder(rig.supervisor, id, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_version_record(rig.state_dir(id)), local);
}

TEST(ApplyRollback, RollbackStartsAStoppedProjectAndApplyOfAStoppedOneQueuesNothing) {
  SupervisionRig rig;
  auto project = testing::add_loading_project(rig, 53, "Plant", 8153);
  const std::string& id = project.uuid;
  ControlContext context{rig.supervisor, nullptr};
  rig.send(id, command::Start{});
  ASSERT_TRUE(wait_for_last_good(rig, id));
  ASSERT_TRUE(stop_and_wait(rig, id));

  ASSERT_TRUE(run_on(rig.tasks, rollback_project(context, id)));
  ASSERT_TRUE(wait_for_start(rig, id, 2));
  EXPECT_EQ(project_argument(rig, id), (rig.state_dir(id) / "last-good" / "Plant").string());
  ASSERT_TRUE(stop_and_wait(rig, id));

  auto applied = run_on(rig.tasks, apply_project_folder(rig.supervisor, id, false));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status.state, RunState::stopped);
  EXPECT_EQ(applied->status.run_from, RunFrom::folder);
  EXPECT_EQ(applied->start_number, 3u);
  // A start queued by the apply is taken before the reload: by its answer the start count would show it.
  auto answer = reload_answer(rig, id);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().message(), not_running_message);
  auto status = rig.supervisor->project_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, RunState::stopped);
  EXPECT_EQ(status->start_count, 2u);
}

// A project task that never takes a command until the test ends.
awaitable<void> stuck_task(std::shared_ptr<WatchReceiver> release) {
  WatchReceiver mine = *release;
  (void)co_await mine.changed();
}

TEST(ApplyRollback, ARestartThatCannotBeQueuedIsBusyNeverSuccess) {
  testing::TestDir dir;
  asio::thread_pool tasks{2};
  asio::thread_pool blocking{1};
  auto release = make_watch(false);
  auto rx = std::make_shared<WatchReceiver>(release.second);
  auto supervisor = Supervisor::create(
      SupervisorConfig{dir / "data", "/bin/true", false, true, blocking}, tasks.get_executor(),
      [rx](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>) { return stuck_task(rx); });
  const std::string id = testing::project_id(52);
  auto folder = testing::make_checked_project(dir.path, "Plant", id, 8152);
  Registered r;
  r.uuid = id;
  r.folder = folder.string();
  supervisor->start_project_task(r);
  // A last good copy to roll back to, and a project that is running with a full queue.
  auto hash = hash_folder_project_file(folder / "Plant.kdp");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(snapshot_last_good(folder, "Plant", *hash, std::nullopt, dir / "data" / id, 1));
  supervisor->update_status(id, [](ProjectEntry& e) { e.status.state = RunState::running; });
  while (supervisor->send_project_command(id, command::Start{})) {
  }
  ControlContext context{supervisor, nullptr};

  auto applied = run_on(tasks, apply_project_folder(supervisor, id, false));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), ErrorCode::busy);
  EXPECT_EQ(applied.error().message(), "The project is busy; try again");

  auto rolled = run_on(tasks, rollback_project(context, id));
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().code(), ErrorCode::busy);
  // The switch itself was made and saved.
  auto status = supervisor->project_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->run_from, RunFrom::last_good);

  release.first.send(true);
  run_on(tasks, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + 5s));
  supervisor.reset();
  tasks.join();
  blocking.join();
}

}  // namespace
}  // namespace kd::manager
