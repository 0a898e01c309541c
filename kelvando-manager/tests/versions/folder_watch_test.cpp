// The folder watch and the last good save task against a real Supervisor and real folders: missing
// folders and their return, new builds with their version records and update state, the apply set, the
// end at shut-down, and the report of a save.
#include "versions/record.hpp"
#include "versions/folder_build.hpp"
#include "supervisor/folder_watch.hpp"
#include "supervisor/last_good_task.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include "kd/log.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id the project is registered under, and also the name of its state folder inside dir_.
constexpr const char* key = "KDP_11111111_2222_3333_4444_555555555555";

// Each test starts with a registered project whose folder holds build A with a matching
// build.json. The tests drive the watch through look(), which returns when the look has ended, so
// the status, the log and the version record can be checked right after it.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the Supervisor exists, so that its first lines are caught as well. Lines
    // can come from pool threads, hence the lock.
    kd::log::install([this](std::string_view line) {
      std::lock_guard guard(log_mutex_);
      log_ += line;
    });
    fs::create_directories(folder_ / "pages");
    set_build("build A", true);
    // The function given here takes the place of a project's task: it receives one command and
    // ends. No Runtime is started, so a test sets the run state itself through update_status().
    supervisor_ = Supervisor::create(SupervisorConfig{dir_.path, "/usr/bin/true", false, true, blocking_}, tasks_.get_executor(),
                                     [](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel> q)
                                         -> awaitable<void> { (void)co_await q->receive(); });
    Registered r;
    r.uuid = key;
    r.folder = folder_.string();
    supervisor_->start_project_task(r);
  }
  // The order matters: the project tasks need running pools to end, so they are awaited first.
  // Then the fixture gives up its Supervisor and joins the pools, and the log sink is replaced
  // last because it captures this fixture and pool threads may log until they are joined.
  void TearDown() override {
    asio::co_spawn(tasks_, supervisor_->end_all_project_tasks(std::chrono::steady_clock::now() + 10s), asio::use_future)
        .get();
    supervisor_.reset();
    tasks_.join();
    blocking_.join();
    kd::log::install([](std::string_view) {});
  }

  // Writes a project file and, when `current`, a build.json naming it; returns its hash.
  std::string set_build(const std::string& bytes, bool current) {
    write_file(folder_ / "plant.kdp", bytes);
    std::string hash = sha256_hex(bytes);
    // For "build A" builtAt becomes "at build A". The other branch writes an object without a
    // hash, which names no build.
    write_file(folder_ / "pages" / "build.json",
               current ? R"({"kdpSha256":")" + hash + R"(","builtAt":"at )" + bytes + "\"}" : std::string("{}"));
    return hash;
  }
  // Blocks until the look is done; get() also rethrows an exception from the coroutine into the
  // test.
  void look(FolderWatch& watch) { asio::co_spawn(tasks_, watch.look(), asio::use_future).get(); }
  // Returns a copy, so a test that keeps it must call again after a look to see the changes. The
  // project has to be registered, as the result is dereferenced unchecked.
  ProjectStatus status() { return *supervisor_->project_status(key); }
  std::size_t count_in_log(std::string_view text) {
    std::lock_guard guard(log_mutex_);
    std::size_t n = 0;
    for (auto at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }
  fs::path state() const { return dir_.path / key; }

  TestDir dir_;
  fs::path folder_ = dir_ / "plant";
  asio::thread_pool tasks_{2};
  asio::thread_pool blocking_{2};
  std::shared_ptr<Supervisor> supervisor_;
  // Guards log_, which pool threads append to while the test thread searches it.
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(FolderWatchTest, AMissingFolderIsReportedOnTheSecondLookAndItsReturnOnce) {
  FolderWatch watch(*supervisor_, blocking_);
  look(watch);
  EXPECT_FALSE(status().folder_missing);
  // A rename keeps the files and their bytes, so the folder that comes back later holds the same
  // build.
  fs::rename(folder_, dir_ / "moved");
  look(watch);
  EXPECT_FALSE(status().folder_missing) << "a single missing look is not reported";
  look(watch);
  EXPECT_TRUE(status().folder_missing);
  // A third look at the missing folder must not log again: the report belongs to the change, not
  // to each look.
  look(watch);
  EXPECT_EQ(count_in_log("The project folder or its project file cannot be found"), 1u);
  EXPECT_FALSE(status().folder_version);

  // Plants the error that a start without the folder leaves behind, to show that the return of the
  // folder clears both the state and the message.
  supervisor_->update_status(key, [](ProjectEntry& e) {
    e.status.state = RunState::error;
    e.status.message = "Project folder does not exist";
  });
  fs::rename(dir_ / "moved", folder_);
  look(watch);
  ProjectStatus s = status();
  EXPECT_FALSE(s.folder_missing);
  EXPECT_EQ(s.state, RunState::stopped);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(count_in_log("The project folder is back"), 1u);
}

TEST_F(FolderWatchTest, ANewBuildIsRecordedAndOffered) {
  FolderWatch watch(*supervisor_, blocking_);
  const std::string hash_a = sha256_hex("build A");
  look(watch);
  ProjectStatus s = status();
  ASSERT_TRUE(s.folder_version);
  EXPECT_EQ(s.folder_version->sha256, hash_a);
  EXPECT_EQ(s.folder_version->built_at, "at build A");
  auto record = read_version_record(state());
  ASSERT_TRUE(record);
  // The first build seen is the starting point: it gets number 0 and the kind "initial", and the
  // next new build gets 1.
  EXPECT_EQ(record->seq, 0u);
  EXPECT_EQ(record->folder_sha256, hash_a);
  ASSERT_TRUE(s.published);
  EXPECT_EQ(s.published->kind, "initial");

  // The project runs build A; build B arrives in its folder.
  supervisor_->update_status(key, [&](ProjectEntry& e) {
    e.status.state = RunState::running;
    e.status.running = LastGoodInfo{hash_a, std::nullopt, std::nullopt};
  });
  std::this_thread::sleep_for(10ms);  // a write time the stamps can tell apart
  const std::string hash_b = set_build("build B", true);
  look(watch);
  s = status();
  EXPECT_EQ(s.folder_version->sha256, hash_b);
  EXPECT_EQ(s.update, UpdateState::available);
  record = read_version_record(state());
  EXPECT_EQ(record->seq, 1u);
  EXPECT_EQ(record->kind, PublishKind::local);
  EXPECT_EQ(record->kdp_sha256, hash_b);
  EXPECT_EQ(s.published->seq, 1u);
  // Nothing changed since the last look, so the log must still hold one report and not two.
  look(watch);
  EXPECT_EQ(count_in_log("New version found in the project folder"), 1u);

  // The same folder after a restart of the Manager, and a touched build.json: nothing is written.
  const std::string before = read_file(ProjectStateDir(state()).version_record());
  // A new watch has no stamps from earlier looks, so it reads the folder again and has to
  // recognise build B from the version record on disk.
  FolderWatch after_restart(*supervisor_, blocking_);
  look(after_restart);
  std::this_thread::sleep_for(10ms);
  // Writes the same bytes with a newer write time: the stamps differ but the hash is the recorded
  // one, so the record stays byte for byte the same.
  set_build("build B", true);
  look(after_restart);
  EXPECT_EQ(read_file(ProjectStateDir(state()).version_record()), before);

  // A build.json that does not match: the folder version without builtAt, update incomplete, no record.
  std::this_thread::sleep_for(10ms);
  const std::string hash_c = set_build("build C", false);
  look(after_restart);
  s = status();
  EXPECT_EQ(s.folder_version->sha256, hash_c);
  EXPECT_FALSE(s.folder_version->built_at);
  EXPECT_EQ(s.update, UpdateState::incomplete);
  EXPECT_EQ(read_file(ProjectStateDir(state()).version_record()), before);
}

TEST_F(FolderWatchTest, ProjectsInTheApplySetAreLeftAlone) {
  FolderWatch watch(*supervisor_, blocking_);
  // Stands for an apply in progress on this project. While the key is in the set, a look takes no
  // folder version and writes no record.
  supervisor_->apply_set().insert(key);
  look(watch);
  EXPECT_FALSE(status().folder_version);
  EXPECT_FALSE(fs::exists(ProjectStateDir(state()).version_record()));
  supervisor_->apply_set().erase(key);
  look(watch);
  EXPECT_TRUE(status().folder_version);
}

TEST_F(FolderWatchTest, ALookDuringWhichAnApplyBeganOrEndedChangesNothing) {
  FolderWatch watch(*supervisor_, blocking_);
  // The hook runs inside the look, after the folders were scanned. The id is that of another
  // project on purpose: a change of the set during the look is enough to drop its results.
  watch.set_after_scan([this] { supervisor_->apply_set().insert("KDP_other"); });
  look(watch);
  EXPECT_FALSE(status().folder_version);
  EXPECT_FALSE(fs::exists(ProjectStateDir(state()).version_record()));
  // This look begins with the id in the set and ends without it, so finding the set empty at the
  // end is not enough; the change itself counts.
  watch.set_after_scan([this] { supervisor_->apply_set().erase("KDP_other"); });
  look(watch);
  EXPECT_FALSE(status().folder_version);
  watch.set_after_scan({});
  look(watch);
  EXPECT_TRUE(status().folder_version) << "the stamps were not taken, so the next look sees the build";
  EXPECT_TRUE(fs::exists(ProjectStateDir(state()).version_record()));
}

TEST_F(FolderWatchTest, TheTaskLooksAtOnceAndEndsAtShutDown) {
  auto [shutdown, receiver] = make_watch(false);
  auto done = asio::co_spawn(tasks_, watch_project_folders(*supervisor_, receiver, blocking_), asio::use_future);
  // Polls for up to 5 seconds (500 times 10 ms) and stops as soon as the first look has set the
  // version.
  for (int i = 0; i < 500 && !status().folder_version; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(status().folder_version);
  shutdown.send(true);
  // The task uses the Supervisor and the pools by reference, so it has to end before TearDown
  // gives them up.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(FolderWatchTest, TheSaveTaskReportsInTheLogAndTheStatus) {
  const std::string hash = sha256_hex("build A");
  ASSERT_TRUE(start_last_good_save(supervisor_, blocking_, key, folder_, "plant", hash));
  EXPECT_FALSE(start_last_good_save(supervisor_, blocking_, key, folder_, "plant", hash)) << "one save at a time";
  // The end of the save and the new status are waited for separately, so the checks below do not
  // depend on which becomes visible first.
  for (int i = 0; i < 500 && supervisor_->last_good_saves().contains(key); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && !status().last_good; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(status().last_good);
  EXPECT_EQ(status().last_good->sha256, hash);
  EXPECT_EQ(count_in_log("Saved the last good version project=" + std::string(key) + " version=" + hash.substr(0, 8)),
            1u);
  EXPECT_TRUE(fs::exists(state() / "last-good" / "last-good.json"));

  // This hash is not the one of the folder's project file, so the save finds another build than it
  // was asked for and reports the folder as changed.
  ASSERT_TRUE(start_last_good_save(supervisor_, blocking_, key, folder_, "plant", std::string(64, 'f')));
  // The log is polled because a failed save leaves the status as it was.
  for (int i = 0; i < 500 && count_in_log("Cannot save the last good version") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_in_log("Cannot save the last good version: the project folder changed while the backup was taken"),
            1u);
  EXPECT_EQ(status().last_good->sha256, hash) << "the previous copy stays";

  // A project registered again shows the copy it has.
  Registered r;
  r.uuid = key;
  r.folder = folder_.string();
  // The uuid is the same, so the project gets the same state folder, where the saved copy lies.
  ProjectStatus again = supervisor_->start_project_task(r);
  ASSERT_TRUE(again.last_good);
  EXPECT_EQ(again.last_good->sha256, hash);
}

// The arguments are where the project runs from, the hash it runs, the copy it has and the
// published record. The refusals come first: it runs the copy itself, the running hash is unknown,
// or the copy already holds that hash.
TEST(LastGoodDecision, WhenACopyIsTaken) {
  const std::string a(64, 'a'), b(64, 'b');
  VersionRecord published;
  published.kind = PublishKind::publish;
  published.kdp_sha256 = b;
  const LastGoodInfo copy_of_a{a, std::nullopt, 1};
  EXPECT_FALSE(should_take_last_good_copy(RunFrom::last_good, b, std::nullopt, std::nullopt));
  EXPECT_FALSE(should_take_last_good_copy(RunFrom::folder, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(should_take_last_good_copy(RunFrom::folder, a, copy_of_a, std::nullopt));
  EXPECT_FALSE(should_take_last_good_copy(RunFrom::folder, b, copy_of_a, published)) << "first start of a publish";
  // The same publish as above, but with no copy to protect the new build is saved at once.
  EXPECT_TRUE(should_take_last_good_copy(RunFrom::folder, b, std::nullopt, published));
  // No published record names b, so there is no first start to wait for and the copy of a is
  // replaced.
  EXPECT_TRUE(should_take_last_good_copy(RunFrom::folder, b, copy_of_a, std::nullopt));
}

}  // namespace
}  // namespace kd::manager
