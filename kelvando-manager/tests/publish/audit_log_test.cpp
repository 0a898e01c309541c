// The publish audit log's writers side by side: whole lines, none lost, and the rotation at the size limit.
#include "publish/base/audit_log.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AuditLog, AFullFileIsRotatedBeforeTheNextLine) {
  TestDir dir;
  fs::path path = dir.path / "publish-audit.log";
  const std::string old_content(100, 'x');
  testing::write_file(path, old_content);
  AuditLog log;
  log.attach(*RotatingFile::open(path, old_content.size(), 10));
  log.append(nlohmann::json{{"event", "first"}});
  EXPECT_EQ(read_file(rotated_log_name(path, 1)), old_content);
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "first");
}

// Eight threads at once through a small limit: every line comes out whole and once, over the rotated files,
// and no file holds more than the limit and one line from each writer.
TEST(AuditLog, LinesWrittenAtOnceStayWholeAcrossRotations) {
  TestDir dir;
  fs::path path = dir.path / "publish-audit.log";
  constexpr std::uint64_t limit = 4096;
  constexpr int writers = 8, lines_each = 200;
  AuditLog log;
  log.attach(*RotatingFile::open(path, limit, 100));
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < lines_each; ++i)
        log.append(nlohmann::json{{"ip", std::string(20, static_cast<char>('a' + t))}, {"n", i}, {"t", t}});
    });
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  std::size_t longest_line = 0;
  for (std::uint32_t n = 0; n <= 100; ++n) {
    fs::path p = n == 0 ? path : rotated_log_name(path, n);
    if (!fs::exists(p)) continue;
    auto lines = lines_of(p);
    for (const std::string& line : lines) {
      longest_line = std::max(longest_line, line.size() + 1);
      auto value = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << line;
      ASSERT_TRUE(value.contains("time")) << line;
      int t = value["t"];
      EXPECT_EQ(value["ip"], std::string(20, static_cast<char>('a' + t)));
      EXPECT_TRUE(seen.emplace(t, value["n"].get<int>()).second) << line;
    }
    EXPECT_LE(fs::file_size(p), limit + writers * longest_line) << p;
  }
  EXPECT_EQ(seen.size(), std::size_t{writers * lines_each});
  EXPECT_TRUE(fs::exists(rotated_log_name(path, 1)));
}

}  // namespace
}  // namespace kd::manager
