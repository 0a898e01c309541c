// The start-up undo in the real Manager: job folders planted in the data folder are handled before the
// Manager reports that it started, with their log lines.
#include "apply_fixture.hpp"
#include "manager_process.hpp"
#include "versions/journaled_apply.hpp"

#include <gtest/gtest.h>


namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::ApplyFixture;
using testing::Files;
using testing::files_only;
using testing::read_file;

// Three projects get the same change from the old files to the new ones and differ only in what is
// left on disk: one has no version record, one has a record of the new build, and one has had its
// folder replaced. A real Manager process then starts on the shared data folder, and its log and
// the folders show that the first was undone, the second accepted and the third left alone.
const Files old_files = {{"plant.kdp", "old"}, {"pages/www/app.json", "1"}, {"pages/a.js", "a"}};
// Two files change, pages/a.js goes and pages/b.js is added, which makes the four steps named in
// the undo log line.
const Files new_files = {{"plant.kdp", "new"}, {"pages/www/app.json", "2"}, {"pages/b.js", "b"}};

// A project applied to the new files, its job folder planted in `data`, with no version record yet.
struct Planted : ApplyFixture {
  ApplyPlan plan;
  // data and uuid are set before the tree is written, so the three fixtures share one data folder
  // and stay apart by project id.
  Planted(const fs::path& shared_data, std::string id) {
    data = shared_data;
    uuid = std::move(id);
    write_tree(old_files);
    plan = plan_to(new_files, 0);
    // A fatal assertion cannot be used in a constructor, so a failure here is recorded and the
    // test goes on.
    EXPECT_TRUE(apply_with_journal(plan));
  }
};

TEST(StartupUndoRun, TheManagerUndoesFinishesAndKeepsPlantedJobsBeforeItStarts) {
  testing::TestDir dir;
  const fs::path data = dir / "data";
  Planted interrupted(data, "KDP_00000000_0000_0000_0000_00000000000a");
  Planted finished(data, "KDP_00000000_0000_0000_0000_00000000000b");
  Planted moved(data, "KDP_00000000_0000_0000_0000_00000000000c");
  // The record names the hash of the new plant.kdp, which is what marks this job as finished.
  ASSERT_TRUE(testing::write_test_record(finished.plan.project_dir, 1, PublishKind::publish,
                                         testing::sha256_hex(new_files.at("plant.kdp"))));
  // The path exists again but is a different, empty folder, so undoing into it must be refused.
  fs::rename(moved.root, moved.dir / "elsewhere");
  fs::create_directories(moved.root);

  testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", (dir / "m.sock").string(), "--runtime",
                                   KD_MANAGER_EXE},
                                  dir / "stderr.txt");
  const fs::path log_file = data / "logs/manager.log";
  ASSERT_TRUE(testing::eventually([&] { return read_file(log_file).find("Kelvando Runtime Manager started") != std::string::npos; }))
      << manager.stderr_text();
  const std::string log = read_file(log_file);
  const std::size_t started = log.find("Kelvando Runtime Manager started");

  const std::size_t undone = log.find(
      "  WARN Undid an interrupted publish; the project folder has the previous version again project=" + interrupted.uuid +
      " steps=4\n");
  const std::size_t done =
      log.find("  INFO A publish finished before the Manager stopped; nothing to undo project=" + finished.uuid + "\n");
  const std::size_t kept = log.find(" ERROR Cannot undo an interrupted publish (refusing to write " + moved.plan.root.string() +
                                    " (the project folder changed)); the copies are kept in " + moved.plan.apply_dir.string() +
                                    " project=" + moved.uuid + "\n");
  // A line that was not found gives npos, the largest size_t, so each comparison checks both that
  // the line exists and that it comes before the start message.
  EXPECT_LT(undone, started) << log;
  EXPECT_LT(done, started) << log;
  EXPECT_LT(kept, started) << log;

  EXPECT_EQ(files_only(interrupted.tree()), old_files);
  EXPECT_EQ(files_only(finished.tree()), new_files);
  EXPECT_FALSE(fs::exists(interrupted.plan.apply_dir));
  EXPECT_FALSE(fs::exists(finished.plan.apply_dir));
  // The journal has to stay, because it and the copies are what an undo would still need.
  EXPECT_TRUE(fs::exists(moved.plan.apply_dir / "journal.jsonl"));
  EXPECT_TRUE(fs::is_empty(moved.root)) << "the folder in the old one's place is not written";

  manager.send(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
}  // namespace kd::manager
