// Rotating log files: rotation by size, older file names, shared writers and tail reads.
#include "log/log_tail.hpp"
#include "log/rotating_file.hpp"
#include "log/shared_log.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// Checks size-based log rotation on real files, the shared writers built on it and the reader of
// the last lines. A rotation renames the current file to number 1 and shifts the older ones up, so
// a higher number means older lines. SharedLog takes over an open RotatingFile, and several
// threads may write through it. The tail functions work from the path alone, and their tests write
// the log files directly.
TEST(RotatingFile, OlderFileNames) {
  struct Case {
    std::string path, older;
  } cases[] = {
      {"/d/logs/manager.log", "/d/logs/manager.3.log"}, {"/d/runtime.log", "/d/runtime.3.log"},
      {"/d/app", "/d/app.3.log"},                       {"/d/.hidden", "/d/.hidden.3.log"},
      {"/d/a.b.txt", "/d/a.b.3.log"},                   {"/d/", "/d/log.3.log"},
  };
  // Only the last extension gives way to the number and .log, so a.b.txt becomes a.b.3.log. The
  // leading dot of .hidden starts no extension, and an empty file name becomes log.
  for (const auto& c : cases) EXPECT_EQ(rotated_log_name(c.path, 3).string(), c.older) << c.path;
}

TEST(RotatingFile, RotatesBeforeTheWriteThatFindsItFull) {
  TestDir dir;
  auto path = dir.path / "logs" / "runtime.log";
  // The size before the write decides, not the size the write will lead to, so a file may pass its
  // limit by part of one line: 9 is below 10, and 9 + 4 = 13 is kept.
  auto f = RotatingFile::open(path, 10, 3);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write_line("12345678"));  // 9 bytes: one below the limit
  ASSERT_TRUE(f->write_line("abc"));       // still written whole into the current file
  EXPECT_EQ(read_file(path), "12345678\nabc\n");
  EXPECT_EQ(f->size(), 13u);
  ASSERT_TRUE(f->write_line("next"));  // the file is over its limit: rotate first
  EXPECT_EQ(read_file(path), "next\n");
  EXPECT_EQ(read_file(rotated_log_name(path, 1)), "12345678\nabc\n");
}

TEST(RotatingFile, KeepsExactlyTheConfiguredOlderFilesAndLosesNoLine) {
  TestDir dir;
  auto path = dir.path / "manager.log";
  auto f = RotatingFile::open(path, 20, 5);
  ASSERT_TRUE(f);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f->write_line("line " + std::to_string(i)));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manager.1.log", "manager.2.log", "manager.3.log", "manager.4.log",
                                             "manager.5.log", "manager.log"}));
  // The kept files hold the newest lines, in order, with none missing.
  std::string all;
  for (int n = 5; n >= 1; --n) all += read_file(rotated_log_name(path, n));
  all += read_file(path);
  std::string expected;
  int first = 100 - static_cast<int>(std::count(all.begin(), all.end(), '\n'));
  for (int i = first; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(all, expected);
}

TEST(RotatingFile, ShiftsPresentOlderFilesAndSkipsGaps) {
  TestDir dir;
  auto path = dir.path / "manager.log";
  for (int n : {1, 2, 4, 5}) write_file(rotated_log_name(path, n), "old" + std::to_string(n));
  write_file(path, std::string(30, 'x'));
  auto f = RotatingFile::open(path, 30, 5);  // already at its limit: the first write rotates
  ASSERT_TRUE(f);
  // The shift runs from the highest number down, so no file overwrites one still to be moved: 5 is
  // deleted, 4 becomes 5, 3 is missing and skipped, 2 becomes 3, 1 becomes 2 and the current file
  // 1. That leaves no 4.
  ASSERT_TRUE(f->write_line("new"));
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(rotated_log_name(path, 1)), std::string(30, 'x'));
  EXPECT_EQ(read_file(rotated_log_name(path, 2)), "old1");
  EXPECT_EQ(read_file(rotated_log_name(path, 3)), "old2");
  EXPECT_FALSE(fs::exists(rotated_log_name(path, 4)));
  EXPECT_EQ(read_file(rotated_log_name(path, 5)), "old4");  // the old 5 was deleted first
}

TEST(RotatingFile, DeletedCurrentFileClosesTheLogUntilARotationSucceeds) {
  TestDir dir;
  auto path = dir.path / "runtime.log";
  auto f = RotatingFile::open(path, 5, 2);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_line("hello"));
  fs::remove(path);
  EXPECT_FALSE(f->write_line("lost"));  // the rename of the current file fails
  EXPECT_FALSE(f->is_open());
  EXPECT_FALSE(f->write_line("lost too"));
  write_file(path, "back");  // once the file exists again, the next write rotates and goes on
  ASSERT_TRUE(f->write_line("again"));
  EXPECT_EQ(read_file(path), "again\n");
}

TEST(SharedLog, ManagerLinesAreOneEscapedLineEach) {
  TestDir dir;
  auto path = dir.path / "runtime.log";
  auto log = SharedLog::make(*RotatingFile::open(path, 1 << 20, 5));
  // The line break inside the text must come out as the characters \r\n, or the second half would
  // read as a line of its own with a false time.
  log->write_manager_line("Runtime exited\r\n2025-01-01T00:00:00.000000Z MANAGER forged");
  std::string text = read_file(path);
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z MANAGER Runtime exited\\r\\n2025-01-01T00:00:00\.000000Z MANAGER forged\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(SharedLog, ConcurrentWritersNeverInterleaveLines) {
  TestDir dir;
  auto path = dir.path / "manager.log";
  // A line is 41 bytes, so a file is full after 100 lines (4100 bytes) and the 1600 lines need 16
  // files. With 50 older ones allowed, rotation deletes none and the total can be exact.
  auto log = SharedLog::make(*RotatingFile::open(path, 4096, 50));
  ManagerLogWriter writer(log, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string line = std::string(40, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) writer.write_event(line);
    });
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (int n = 0; n <= 50; ++n) {
    fs::path p = n == 0 ? path : rotated_log_name(path, static_cast<std::uint32_t>(n));
    if (!fs::exists(p)) continue;
    std::string text = read_file(p);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++total) {
      ASSERT_EQ(l.size(), 40u);
      ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos);
    }
  }
  EXPECT_EQ(total, 8u * 200u);
}

TEST(LogTail, ReadsTheLastLines) {
  TestDir dir;
  auto path = dir.path / "runtime.log";
  EXPECT_TRUE(read_log_tail(path, 10)->empty());  // a missing file is no error
  write_file(path, "a\r\nb\n\nc");
  // The carriage return goes, the empty line counts, and the last line needs no newline.
  EXPECT_EQ(*read_log_tail(path, 10), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(*read_log_tail(path, 2), (std::vector<std::string>{"", "c"}));
  write_file(path, "x\xff\n");
  EXPECT_EQ(*read_log_tail(path, 1), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
}

TEST(LogTail, WindowOfFourMiB) {
  TestDir dir;
  auto path = dir.path / "runtime.log";
  // Exactly 4 MiB: the first line is whole and kept.
  std::string body = "first\n" + std::string(log_tail_window - 6 - 5, 'y') + "\nend\n";
  ASSERT_EQ(body.size(), log_tail_window);
  write_file(path, body);
  auto all = read_log_tail(path, 10);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front(), "first");
  // One byte more: the window starts inside the first line, which is dropped.
  write_file(path, "0" + body);
  // The last 4 MiB are the same bytes as before and begin with "first", yet that line is dropped:
  // the reader must take into account that the file goes on before the window, not just the text
  // inside it.
  auto cut = read_log_tail(path, 10);
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ(cut->back(), "end");
}

TEST(LogTail, RecentLinesSpanTheCurrentAndFirstOlderFile) {
  TestDir dir;
  auto path = dir.path / "runtime.log";
  std::string older, current, ignored = "never\n";
  for (int i = 0; i < 5000; ++i) older += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i) current += "new " + std::to_string(i) + "\n";
  write_file(rotated_log_name(path, 1), older);
  write_file(rotated_log_name(path, 2), ignored);
  write_file(path, current);
  auto lines = read_recent_log_lines(path, 100);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 100u);
  // Ten lines come from the current file and the other 90 from the older one: 4999 - 90 + 1 =
  // 4910, with index 89 the last of them.
  EXPECT_EQ(lines->front(), "old 4910");
  EXPECT_EQ((*lines)[89], "old 4999");
  EXPECT_EQ(lines->back(), "new 9");
  EXPECT_EQ(read_recent_log_lines(path, 5)->front(), "new 5");
}

}  // namespace
}  // namespace kd::manager
