// The browser feed: its text, file names, the list writer with its clean-up and warnings, the start values
// and the prepared folder.
#include "supervisor/browser_feed.hpp"
#include "supervisor/browser_feed_start.hpp"
#include "manager_process.hpp"
#include "test_dir.hpp"

#include "kd/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the feed from its text up to its running thread. A list of projects becomes a sorted JSON
// text, BrowserFeed hands the newest text to a writer, and BrowserFeedWriter stores it in a file
// whose number grows with each attempt and then clears older lists away. Readers can thus take the
// highest number as the current list. The tests with start_browser_feed run a real thread, so
// later texts are waited for and not expected at once.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BrowserFeed, Texts) {
  EXPECT_EQ(build_browser_feed_json({}), R"({"projects":[],"v":1})");
  EXPECT_EQ(build_browser_feed_json({}).size(), 21u);

  // The id has a fixed length and depends only on the project's name, so it stays the same from
  // one call to the next.
  EXPECT_EQ(browser_feed_id("KDP_a").size(), 16u);
  EXPECT_EQ(browser_feed_id("KDP_a"), browser_feed_id("KDP_a"));
  EXPECT_NE(browser_feed_id("KDP_a"), browser_feed_id("KDP_b"));

  BrowserFeedItem a{"bbbb", "1-2", 1, "http://localhost:1/", std::nullopt};
  BrowserFeedItem b{"aaaa", "3-4", 2, "https://localhost:2/", "f00d"};
  // Same id as the first item but a later run. The list keeps one entry for each id, the last one
  // given, and sorts by id: aaaa comes first and bbbb shows run 5-6.
  BrowserFeedItem a_later{"bbbb", "5-6", 1, "http://localhost:1/", std::nullopt};
  EXPECT_EQ(build_browser_feed_json({a, b, a_later}),
            R"({"projects":[{"certSha256":"f00d","id":"aaaa","mode":2,"run":"3-4","url":"https://localhost:2/"},)"
            R"({"certSha256":null,"id":"bbbb","mode":1,"run":"5-6","url":"http://localhost:1/"}],"v":1})");

  auto item = make_browser_feed_item(RunningProject{"KDP_a", 77, 1700000000123}, BrowserEntry{"u", std::nullopt, 2});
  EXPECT_EQ(item.id, browser_feed_id("KDP_a"));
  // The run joins the second and third values of the running project with a dash, so a project
  // started again gets a new run under the same id.
  EXPECT_EQ(item.run, "77-1700000000123");
}

TEST(BrowserFeed, FileNames) {
  // Twenty digits hold the largest 64-bit number, and the zeros in front make the order of the
  // names equal to that of the numbers.
  EXPECT_EQ(running_file_name(42), "running-00000000000000000042.json");
  struct Case {
    const char* name;
    // Empty for any name that is not exactly of this form, including one with too few digits, so
    // that such a file is not taken for a list.
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"running-00000000000000000042.json", 42},
      {"running-18446744073709551615.json", 18446744073709551615ull},
      {"running-18446744073709551616.json", std::nullopt},  // beyond 64 bits
      {"running-7.json", std::nullopt},
      {"running-0000000000000000004x.json", std::nullopt},
      {"running-00000000000000000042.json.tmp", std::nullopt},
      {"Running-00000000000000000042.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_running_name(c.name), c.number) << c.name;
}

TEST(BrowserFeed, TheWriterKeepsOnlyTheNewestListAndStrays) {
  TestDir dir;
  for (auto name : {"running-00000000000000000005.json", "running-00000000000000000009.json.tmp",
                    "running-00000000000000000003.json.tmp-abc", "running.json", "running-7.json", "other.txt"})
    write_file(dir / name, "old");
  // Only the finished list 5 counts. The number 9 belongs to a temporary file and must not raise
  // the start.
  EXPECT_EQ(scan_browser_folder(dir.path), 5u);
  BrowserFeedWriter writer(dir.path, first_browser_sequence(0, scan_browser_folder(dir.path)));
  // The writer counts up before it writes, so a start at 5 gives file 6. The clean-up then takes
  // list 5, both temporary files and running.json, but leaves running-7.json and other.txt, which
  // are not its own names.
  ASSERT_TRUE(writer.write_list("first"));
  EXPECT_EQ(names_in(dir.path),
            (std::vector<std::string>{"other.txt", "running-00000000000000000006.json", "running-7.json"}));
  ASSERT_TRUE(writer.write_list("second"));
  EXPECT_EQ(read_file(dir / "running-00000000000000000007.json"), "second");
  EXPECT_FALSE(fs::exists(dir / "running-00000000000000000006.json"));
  // The start is the larger of the clock in milliseconds times 1000 and the highest number found.
  // A clock that was set back therefore cannot bring the numbers below those of an older list.
  EXPECT_EQ(first_browser_sequence(1700000000000, 5), 1700000000000000u);
  EXPECT_EQ(first_browser_sequence(1700000000000, 1800000000000000), 1800000000000000u);
}

TEST(BrowserFeed, AFailedWriteWarnsOnceAndUsesUpItsNumber) {
  std::mutex m;
  std::string log;
  // The sink is shared by the process and may be called from other threads, hence the lock. It
  // refers to local variables, so it has to be replaced before this test returns.
  kd::log::install([&](std::string_view line) {
    std::lock_guard g(m);
    log += line;
  });
  TestDir dir;
  // This folder is never made, so each write fails.
  BrowserFeedWriter writer(dir / "gone", 10);
  EXPECT_FALSE(writer.write_list("x"));
  EXPECT_FALSE(writer.write_list("x"));
  // 10 goes to 12: a failed attempt keeps its number, and no later list can reuse it.
  EXPECT_EQ(writer.sequence(), 12u);
  // The checks above are not fatal ones, so this line is reached even when they fail and the sink
  // does not outlive the log it writes to.
  kd::log::install([](std::string_view) {});
  std::string prefix = " WARN Cannot write the browser list (";
  EXPECT_NE(log.find(prefix), std::string::npos) << log;
  // The first and the last match are the same place, so the warning was logged exactly once for
  // two failures.
  EXPECT_EQ(log.find(prefix), log.rfind(prefix));
}

TEST(BrowserFeed, TheHandOverPassesOnlyChangedTexts) {
  BrowserFeed feed("empty");
  // The feed begins with this text as already handed over, so giving it again wakes nobody.
  feed.hand_over("empty");
  EXPECT_FALSE(feed.take(0ms));
  feed.hand_over("one");
  // There is room for one text only. The second replaces the first before it is taken, and taking
  // it leaves nothing behind.
  feed.hand_over("two");
  EXPECT_EQ(feed.take(0ms), "two");
  EXPECT_FALSE(feed.take(0ms));
}

// However fast the texts come, the folder ends up holding the newest one alone.
TEST(BrowserFeed, ABurstOfChangesEndsWithTheNewestList) {
  TestDir dir;
  auto feed = start_browser_feed(dir.path);
  ASSERT_TRUE(feed);
  for (int i = 1; i <= 50; ++i) feed->hand_over("list " + std::to_string(i));
  const fs::path browser = dir / "browser";
  // Kept outside the lambda so that the failure message can tell how many files were left.
  std::vector<std::string> names;
  // Lists in between may be skipped, and for a moment an old and a new file can lie side by side.
  // Only the end state counts: one file, with the fiftieth text.
  EXPECT_TRUE(testing::eventually([&] {
    names = names_in(browser);
    return names.size() == 1 && read_file(browser / names[0]) == "list 50";
  })) << names.size();
}

// The feed's thread runs until the process ends, so a Manager that exits may do so in the middle of a list:
// what the thread uses (the file locks, the log) outlives the destructors of the process's statics.
TEST(BrowserFeedDeathTest, AProcessThatExitsWhileItsFeedWritesEndsCleanly) {
  // This style starts the test program anew for the child instead of just forking it, which
  // matters as earlier tests leave feed threads running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDir dir;
  // std::exit runs the destructors of statics while both threads go on, which is the moment under
  // test. A feed that does not start ends with code 3 and so is not mistaken for a clean exit.
  EXPECT_EXIT(
      {
        auto feed = start_browser_feed(dir.path);
        if (!feed) std::_Exit(3);
        std::thread([feed] {
          // Each text differs from the one before, since an equal one would be dropped and leave
          // the feed's thread idle.
          for (std::uint64_t i = 0;; ++i) feed->hand_over("list " + std::to_string(i));
        }).detach();
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BrowserFeed, TheStartWritesTheEmptyListAboveEveryOldOne) {
  TestDir dir;
  fs::create_directories(dir / "browser");
  // Far above the clock's number, which is around 1.7e15, yet still within 64 bits. The old file
  // alone decides the start, and the new list must get the number right after it.
  std::uint64_t far = 18000000000000000000ull;
  write_file(dir / "browser" / running_file_name(far), "old");
  auto feed = start_browser_feed(dir.path);
  ASSERT_TRUE(feed);
  // Looked at without waiting: the empty list is already written, and the old one gone, when the
  // start returns.
  EXPECT_EQ(names_in(dir / "browser"), std::vector<std::string>{running_file_name(far + 1)});
  EXPECT_EQ(read_file(dir / "browser" / running_file_name(far + 1)), R"({"projects":[],"v":1})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "browser").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755, whatever the
  // umask of the test run.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(BrowserFeed, ALinkedFolderIsRefusedAndLeftAlone) {
  TestDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "browser");
  auto prepared = prepare_browser_folder(dir / "browser");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "the folder is a link");
  EXPECT_EQ(start_browser_feed(dir.path), nullptr);
  // Nothing was written through the link, neither by the preparation nor by the start.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace kd::manager
