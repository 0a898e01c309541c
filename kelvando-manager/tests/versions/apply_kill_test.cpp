// An apply killed at random moments (SIGKILL of the process doing it), then the start-up undo: the folder
// holds exactly the old or the new files, the version record agrees, and nothing is left behind.
#include "versions/startup_undo.hpp"

#include "apply_fixture.hpp"
#include "log_capture.hpp"
#include "versions/journaled_apply.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::ApplyFixture;
using testing::Files;
using testing::files_only;

constexpr int kill_rounds = 20;
constexpr int files_per_kind = 70;

// Seventy files replaced, seventy removed, seventy added, and the project file rewritten.
std::pair<Files, Files> versions() {
  Files old_files{{"plant.kdp", std::string(4096, 'o')}}, new_files{{"plant.kdp", std::string(6000, 'n')}};
  for (int i = 0; i < files_per_kind; ++i) {
    const std::string n = std::to_string(i);
    old_files["pages/www/r" + n + ".js"] = "old " + n;
    new_files["pages/www/r" + n + ".js"] = "new " + n + std::string(static_cast<std::size_t>(i) * 7, 'x');
    old_files["images/gone/" + std::to_string(i % 10) + "/g" + n + ".png"] = "gone " + n;
    new_files["fonts/f" + std::to_string(i % 5) + "/a" + n + ".ttf"] = "added " + n;
  }
  return {old_files, new_files};
}

// What the apply job does around the file work: the apply, the publish record, then the job folder removed.
[[noreturn]] void publish_in_child(const ApplyPlan& plan, const std::string& new_sha) {
  if (!apply_with_journal(plan)) _exit(1);
  if (!testing::write_test_record(plan.project_dir, plan.prev_seq.value_or(0) + 1, PublishKind::publish, new_sha)) _exit(2);
  remove_apply_folder(plan.apply_dir);
  _exit(0);
}

// Runs the publish in a child and kills it after `delay` (none: lets it finish); true when it was killed.
bool run_child(const ApplyPlan& plan, const std::string& new_sha, std::optional<std::chrono::microseconds> delay) {
  pid_t pid = fork();
  if (pid == 0) publish_in_child(plan, new_sha);
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return WIFSIGNALED(status);
}

TEST(ApplyKill, EveryKillLeavesExactlyTheOldOrTheNewVersion) {
  const auto [old_files, new_files] = versions();
  const std::string new_sha = testing::sha256_hex(new_files.at("plant.kdp"));

  // Whole runs give the span in which the kills fall: the shorter of two, as the first one is slower.
  std::chrono::microseconds span = std::chrono::microseconds::max();
  for (int run = 0; run < 2; ++run) {
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    const auto begun = std::chrono::steady_clock::now();
    run_child(plan, new_sha, std::nullopt);
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun));
    ASSERT_EQ(files_only(f.tree()), new_files);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> moment(0, span.count());
  int killed = 0, olds = 0, news = 0;
  for (int round = 0; round < kill_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    killed += run_child(plan, new_sha, std::chrono::microseconds(moment(random))) ? 1 : 0;

    testing::LogCapture log;
    undo_interrupted_publishes(f.data);
    EXPECT_EQ(log.get().find(" ERROR "), std::string::npos) << log.get();
    EXPECT_FALSE(fs::exists(plan.apply_dir));

    const Files now = files_only(f.tree());
    auto record = read_version_record_locked(ProjectStateDir(plan.project_dir));
    if (now == new_files) {
      ++news;
      ASSERT_TRUE(record);
      EXPECT_EQ(record->seq, 1u);
      EXPECT_EQ(record->kdp_sha256, new_sha);
    } else {
      ++olds;
      EXPECT_EQ(now, old_files) << "neither the old nor the new version";
      EXPECT_FALSE(record) << "the old files with the new record";
    }
  }
  std::cout << "kills: " << killed << " of " << kill_rounds << ", old: " << olds << ", new: " << news << "\n";
}

}  // namespace
}  // namespace kd::manager
