// An apply killed under a data folder given as a relative path, or with "//", "/./" or ".." in it, is undone
// at the next start like any other: the Manager works with one absolute, plain data folder, so the copies
// its journal names are the copies the start-up undo finds. The Runtime is handed that folder too, and a
// later apply of the project goes through.
#include "publish_apply_fixture.hpp"

#include <algorithm>
#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::FileSet;
using testing::read_file;
namespace fs = std::filesystem;

class PublishApplyDataDirTest : public testing::PublishApplyFixture {
 protected:
  std::size_t journal_lines() const {
    const std::string text = read_file(apply_dir() / "journal.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(PublishApplyDataDirTest, AKilledApplyIsUndoneWhateverTheSpellingOfTheDataFolder) {
  // The version a publish replaces holds 400 files that the new one no longer has: the apply's first 400
  // steps are removals, each journaled, and the kill falls among them.
  constexpr int removed = 400;
  std::vector<std::string> dropped;
  for (int i = 0; i < removed; ++i) {
    dropped.push_back(fmt::format("images/a/{:04}.png", i));
    put_file(folder / dropped.back(), fmt::format("a {}\n", i));
  }
  fs::create_directories(dir.path / "projects");

  struct Spelling {
    std::string name;
    std::string data_arg;
    std::optional<fs::path> working_dir;
  };
  const std::vector<Spelling> spellings = {
      {"relative", "data", dir.path},
      {"repeated separators, dot components and a step back", dir.path.string() + "//projects/.././data/", std::nullopt},
  };
  for (std::size_t round = 0; round < spellings.size(); ++round) {
    const Spelling& spelling = spellings[round];
    SCOPED_TRACE(spelling.name);
    data_arg = spelling.data_arg;
    working_dir = spelling.working_dir;
    start_manager();
    ASSERT_NE(log_since_start().find(" data_dir=" + data.string() + " "), std::string::npos) << log_since_start();
    start_project();
    // The Runtime runs in its state folder, so it is handed that folder as an absolute path.
    EXPECT_NE(read_file(data / id / "fake-record.txt").find("arg --state-dir\narg " + (data / id).string() + "\n"),
              std::string::npos)
        << read_file(data / id / "fake-record.txt");

    // Killed after 20 journaled removals, once the first of them are done (their lines are written a batch
    // at a time, before their steps), far from the apply's end.
    const FileSet before = folder_files();
    std::string staging =
        committed_staging(next_version({{fmt::format("images/new-{}.png", round), "new\n"}}, dropped), record_seq().value_or(0));
    ASSERT_FALSE(staging.empty());
    std::thread applying([&] { (void)apply(staging); });
    auto removing = [&] {
      return journal_lines() >= 20 &&
             std::any_of(dropped.begin(), dropped.end(), [&](const std::string& p) { return !fs::exists(folder / p); });
    };
    bool midway = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(midway = removing()) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill_manager();
    applying.join();
    ASSERT_TRUE(midway) << log();
    ASSERT_LT(journal_lines(), static_cast<std::size_t>(removed)) << "the kill came after the removals";
    EXPECT_NE(hashes(folder_files()), hashes(before)) << "files were removed before the kill";

    start_manager();
    const std::string undone = log_since_start();
    EXPECT_NE(undone.find("Undid an interrupted publish; the project folder has the previous version again"),
              std::string::npos) << undone;
    EXPECT_EQ(undone.find(" ERROR "), std::string::npos) << undone;
    EXPECT_FALSE(fs::exists(apply_dir()));
    ASSERT_EQ(hashes(folder_files()), hashes(before));

    // The next apply of the project goes through.
    const FileSet next = next_version({{fmt::format("images/next-{}.png", round), "next\n"}});
    testing::HttpAnswer applied = apply(committed_staging(next, record_seq().value_or(0)));
    ASSERT_EQ(applied.status, 200u) << applied.body;
    EXPECT_EQ(hashes(folder_files()), hashes(next));
    kill_manager();
  }
}

}  // namespace
}  // namespace kd::manager
