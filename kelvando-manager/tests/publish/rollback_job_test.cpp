// The rollback job in process, for what the wire cannot reach in time: a key revoked and a request dropped
// while the job waits for the command lock, the project's stagings and backups, and a registry that cannot
// be saved.
#include "log_capture.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/jobs/rollback_job.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish_fixture.hpp"
#include "supervision/supervision_fixture.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/record.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A publish-allowed project that runs nothing, with a last good copy of an older build (content seq 0) and
// a publish record with seq 1 of the folder's build.
struct RollbackRig {
  // Declared first and so destroyed last: the supervisor and the task threads outlive the members
  // below.
  testing::SupervisionRig rig;
  std::string uuid = testing::project_id(60);
  std::shared_ptr<PublishState> state = std::make_shared<PublishState>();
  testing::TestKey key = testing::make_key("00000000000000d1", "Desk");

  // Both builds carry the same uuid and name, so the older one can stand in for the project. The
  // checks are EXPECT because an ASSERT returns and cannot be used in a constructor.
  RollbackRig() {
    fs::path folder = testing::make_checked_project(rig.dir.path, "Plant", uuid, 8360);
    fs::path older = testing::make_checked_project(rig.dir / "older", "Plant", uuid, 8361);
    const ProjectStateDir state_dir = rig.supervisor->state_dir(uuid);
    auto copy_hash = hash_folder_project_file(older / "Plant.kdp");
    auto folder_hash = hash_folder_project_file(folder / "Plant.kdp");
    EXPECT_TRUE(copy_hash && folder_hash);
    // The copy is stored under the hash of the older build, so it differs from what the folder
    // holds and a rollback has something to go back to.
    EXPECT_TRUE(snapshot_last_good(older, "Plant", *copy_hash, 0, state_dir, 1));
    // Both hashes are those of the folder, so record and folder agree, and seq 1 matches the
    // default base_seq of start() and run().
    VersionRecord record;
    record.seq = 1;
    record.kdp_sha256 = *folder_hash;
    record.kind = PublishKind::publish;
    record.folder_sha256 = *folder_hash;
    EXPECT_TRUE(write_version_record(state_dir, record));
    Registered r;
    r.uuid = uuid;
    r.folder = folder.string();
    r.publish = true;
    rig.supervisor->start_project_task(r);

    state->supervisor = rig.supervisor;
    state->stagings.root = rig.dir / "staging";
    state->lock()->keys.push_back(key.record);
  }

  // This is a copy of the key as the request was let in with it. Revoking the record in the state
  // later does not change it, so the job has to look the key up again.
  AuthorizedKey authorized() const { return {key.record.key_id, key.record.key_name, key.record.scopes}; }
  // Returns at once; the future becomes ready when the task ends.
  std::future<RollbackOutcome> start(std::uint64_t base_seq = 1) {
    return asio::co_spawn(rig.tasks, spawn_rollback_task(state, authorized(), {uuid, base_seq, false}), asio::use_future);
  }
  // Blocks until the job ends, so a test that holds the command lock must use start() instead, or
  // it waits for itself.
  RollbackOutcome run(std::uint64_t base_seq = 1) { return start(base_seq).get(); }
  std::uint64_t record_seq() const { return read_version_record(rig.supervisor->state_dir(uuid))->seq; }
  RunFrom run_from() const { return rig.supervisor->project_status(uuid)->run_from; }

  // The staging has an empty request and scan, since the job is to look at its state only. The id
  // is fixed, so one staging per rig is meant.
  std::shared_ptr<Staging> add_staging(StagingState staging_state) {
    StagingIdentity identity{std::string(32, 'a'), uuid, key.record.key_id, key.record.key_name,
                             rig.dir / "staging" / std::string(32, 'a'), 1};
    auto staging = std::make_shared<Staging>(rig.tasks.get_executor(), std::move(identity), PublishRequest{}, FolderScan{});
    // The state is set before the staging enters the table, so no job can find it in its first
    // state.
    staging->with_data([&](StagingData& d) { d.state = staging_state; });
    state->stagings.with_map([&](StagingTable::Map& map) { map.emplace(staging->staging_id(), staging); });
    return staging;
  }
};

TEST(RollbackJob, AKeyRevokedWhileTheJobWaitsForTheLockIsRefused) {
  RollbackRig r;
  CommandLock::Guard held = testing::run_on(r.rig.tasks, r.rig.supervisor->command_lock().lock());
  auto outcome = r.start();
  // The timeout proves that the job is still waiting, so the revocation below falls between its
  // start and its turn at the lock.
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
  r.state->lock()->keys[0].revoked_ms = 1700000000000;
  // Assigning an empty guard releases the lock and lets the job go on.
  held = CommandLock::Guard{};
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "key_revoked");
  EXPECT_EQ(r.record_seq(), 1u);
  EXPECT_EQ(r.run_from(), RunFrom::folder);
}

TEST(RollbackJob, ARequestDroppedWhileTheJobWaitsLeavesTheJobRunningToItsEnd) {
  RollbackRig r;
  CommandLock::Guard held = testing::run_on(r.rig.tasks, r.rig.supervisor->command_lock().lock());
  asio::cancellation_signal drop;
  auto request = asio::co_spawn(r.rig.tasks, spawn_rollback_task(r.state, r.authorized(), {r.uuid, 1, false}),
                                asio::bind_cancellation_slot(drop.slot(), asio::use_future));
  // Gives the job time to reach the lock; a request dropped earlier would test something else.
  std::this_thread::sleep_for(200ms);
  drop.emit(asio::cancellation_type::terminal);
  // The lock is still held here, so this is the answer to the dropped request alone; the job has
  // not had its turn yet.
  auto dropped = request.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code(), "internal");
  EXPECT_EQ(r.record_seq(), 1u);

  // No future belongs to the job any more, so its end is seen only by polling, for 10 s at most.
  held = CommandLock::Guard{};
  // The switch to the copy is the job's last change.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && r.run_from() == RunFrom::folder;)
    std::this_thread::sleep_for(5ms);
  // The record is written before the switch, so it can be read as soon as run_from has changed.
  EXPECT_EQ(r.record_seq(), 2u);
  EXPECT_EQ(r.run_from(), RunFrom::last_good);
}

TEST(RollbackJob, OnlyAnApplyingStagingOrABackupMakesTheProjectBusy) {
  RollbackRig r;
  auto staging = r.add_staging(StagingState::applying);
  auto busy = r.run();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "project_busy");
  // Without a message of its own the error is sent with the default text of its code.
  EXPECT_FALSE(busy.error().message());

  // With the staging committed, the running backup is the only reason left for the second refusal.
  staging->with_data([](StagingData& d) { d.state = StagingState::committed; });
  r.rig.supervisor->running_backups().insert(r.uuid);
  auto backing_up = r.run();
  ASSERT_FALSE(backing_up);
  EXPECT_EQ(backing_up.error().code(), "project_busy");
  EXPECT_EQ(r.record_seq(), 1u);

  // A committed staging stays as it is through a rollback.
  r.rig.supervisor->running_backups().erase(r.uuid);
  auto rolled = r.run();
  ASSERT_TRUE(rolled) << rolled.error().code();
  // The rollback counts as a new version: seq 1 becomes 2, although the content is older.
  EXPECT_EQ((*rolled)["version"]["seq"], 2);
  EXPECT_EQ(staging->state(), StagingState::committed);
  EXPECT_EQ(find_project_staging(r.state->stagings, r.uuid), staging);
}

TEST(RollbackJob, ARegistryThatCannotBeSavedKeepsTheFolderAndTheRecord) {
  RollbackRig r;
  // The capture has to exist before the job runs to see its log line.
  testing::LogCapture log;
  // projects.json cannot be replaced while a folder stands in its place.
  fs::create_directories(r.rig.data / "projects.json" / "in-the-way");
  auto failed = r.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal");
  EXPECT_FALSE(failed.error().message());
  // A failed save must leave no half-done rollback: the project still runs from its folder, and
  // the record keeps seq 1.
  EXPECT_EQ(r.run_from(), RunFrom::folder);
  EXPECT_EQ(r.record_seq(), 1u);
  // The text is compared up to the bracket only; the system's reason follows it.
  EXPECT_NE(log.get().find("Publish rollback cannot save the project registry ("), std::string::npos) << log.get();
}

}  // namespace
}  // namespace kd::manager
