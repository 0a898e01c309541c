// The publish audit log's writers side by side: whole lines, none lost, and the rotation at the size limit.
#include "publish/base/audit_log.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
namespace fs = std::filesystem;

// Checks what the audit log leaves on disk and the text AuditFields makes of a request. The log
// tests attach a RotatingFile with a small limit to an AuditLog, append objects, and read the
// current and rotated files back through lines_of. The fields test puts the same values into an
// AuditFields and a plain JSON object and expects identical lines. lines_of splits at newlines,
// and the newline that ends a file adds no empty line.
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
  // The limit equals the 100 bytes already in the file, so it is full from the start and the first
  // append has to rotate it.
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
  // 1600 lines of more than 40 bytes each come to over 64,000 bytes, so a limit of 4096 forces
  // many rotations while the threads write.
  log.attach(*RotatingFile::open(path, limit, 100));
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < lines_each; ++i)
        log.append(nlohmann::json{{"ip", std::string(20, static_cast<char>('a' + t))}, {"n", i}, {"t", t}});
    });
  for (auto& th : threads) th.join();

  // Pairs of thread and line number. A pair that is already there means a line was written twice,
  // and 8 * 200 = 1600 pairs at the end mean none was lost.
  std::set<std::pair<int, int>> seen;
  std::size_t longest_line = 0;
  // Number 0 stands for the current file, the others for rotated ones; numbers with no file are
  // skipped.
  for (std::uint32_t n = 0; n <= 100; ++n) {
    fs::path p = n == 0 ? path : rotated_log_name(path, n);
    if (!fs::exists(p)) continue;
    auto lines = lines_of(p);
    for (const std::string& line : lines) {
      longest_line = std::max(longest_line, line.size() + 1);
      // With exceptions switched off, a broken line gives a discarded value, and the assertion can
      // then print that line.
      auto value = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << line;
      ASSERT_TRUE(value.contains("time")) << line;
      int t = value["t"];
      EXPECT_EQ(value["ip"], std::string(20, static_cast<char>('a' + t)));
      EXPECT_TRUE(seen.emplace(t, value["n"].get<int>()).second) << line;
    }
    // A file may pass the limit by one line per writer: with a longest line of 90 bytes, up to
    // 4096 + 8 * 90 = 4816. The lines of this file are already counted in longest_line.
    EXPECT_LE(fs::file_size(p), limit + writers * longest_line) << p;
  }
  EXPECT_EQ(seen.size(), std::size_t{writers * lines_each});
  // Without this, a log that never rotated would go unnoticed by the checks on the lines.
  EXPECT_TRUE(fs::exists(rotated_log_name(path, 1)));
}

// A request's fields give the line the generic writer gives for the same object: keys in byte order, a key
// set twice keeps its later value, `time` replaced, odd bytes as U+FFFD, every kind of value.
TEST(AuditFields, GiveTheLineOfTheSameObject) {
  struct Case {
    const char* name;
    std::function<void(AuditFields&, nlohmann::json&)> fill;
  };
  // Mixes bytes that are not UTF-8 (FF, and C3 without its second byte) with characters JSON has
  // to escape, and ends in a valid three-byte character that must survive.
  const std::string odd = "/kd-publish/v1/\xFF\xC3(\"q\"\\\n\x01\x7F\xE2\x82\xAC";
  const Case cases[] = {
      {"nothing", [](AuditFields&, nlohmann::json&) {}},
      {"a keyed request",
       [](AuditFields& f, nlohmann::json& j) {
         j["ip"] = "127.0.0.1";
         j["method"] = "GET";
         j["path"] = "/kd-publish/v1/server";
         j["keyId"] = "k_1";
         j["status"] = 200;
         f.set("ip", "127.0.0.1");
         f.set("method", std::string_view("GET"));
         f.set("path", std::string("/kd-publish/v1/server"));
         f.set("keyId", "k_1");
         f.set("status", 200u);
       }},
      {"every kind, set twice, time given",
       [&](AuditFields& f, nlohmann::json& j) {
         f.set("force", false);
         f.set("force", true);
         // The largest unsigned 64-bit value, which a signed type or a double could not hold
         // exactly.
         f.set("baseSeq", std::uint64_t{18446744073709551615u});
         f.set("files", std::size_t{0});
         f.set("delta", -5);
         f.set("seq", nullptr);
         f.set("keyId", nlohmann::json("k_2"));
         f.set("value", nlohmann::json{{"b", 1}, {"a", {1, "x"}}});
         // The object gets no matching entry here, because the time given to line_with_time has to
         // win over the caller's.
         f.set("time", "set by the caller");
         f.set("path", odd);
         // Byte order puts 'Z' (5A) before the lower case letters and the byte C3 of the next key
         // after all of ASCII; comparing signed chars would put that key first.
         f.set("Zed", "capital before lower case");
         f.set("\xC3\xA9", "after every ASCII key");
         j["force"] = true;
         j["baseSeq"] = std::uint64_t{18446744073709551615u};
         j["files"] = 0;
         j["delta"] = -5;
         j["seq"] = nullptr;
         j["keyId"] = "k_2";
         j["value"] = nlohmann::json{{"b", 1}, {"a", {1, "x"}}};
         j["path"] = odd;
         j["Zed"] = "capital before lower case";
         j["\xC3\xA9"] = "after every ASCII key";
       }},
  };
  for (const Case& c : cases) {
    AuditFields fields;
    nlohmann::json object = nlohmann::json::object();
    c.fill(fields, object);
    // Set after fill, as line_with_time also has the last word on the time.
    object["time"] = "2026-12-27T14:00:00.123Z";
    EXPECT_EQ(fields.line_with_time("2026-12-27T14:00:00.123Z"), compact_json(object) + "\n") << c.name;
    EXPECT_EQ(fields.contains("keyId"), object.contains("keyId")) << c.name;
  }
}

}  // namespace
}  // namespace kd::manager
