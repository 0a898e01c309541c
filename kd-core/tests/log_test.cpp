// The log line format and the fixed level filter.
#include "kd/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kd::log {
namespace {

// Compares whole formatted lines with literal strings, then installs a sink that collects lines
// and checks that of four calls only the debug one is held back.
TEST(Log, LineFormat) {
  using namespace std::chrono;
  auto t = sys_days{2025y / March / 1} + 8h + 15min + 2s + 123456us;
  EXPECT_EQ(format_line(t, Level::warn, "Project stopped", {text("project", "KDP_a\nb"), number("code", -3)}),
            "2025-03-01T08:15:02.123456Z  WARN Project stopped project=\"KDP_a\\nb\" code=-3\n");
  // Line breaks in the message and in a display() value become visible escapes, so one record
  // stays one line; unlike text(), display() adds no quotes.
  EXPECT_EQ(format_line(t, Level::error, "bad\nline", {display("path", "/x\r\ny"), flag("ok", false)}),
            "2025-03-01T08:15:02.123456Z ERROR bad\\nline path=/x\\r\\ny ok=false\n");
  EXPECT_EQ(format_line(t, Level::info, "m", {}), "2025-03-01T08:15:02.123456Z  INFO m\n");
}

TEST(Log, InfoFilterPassesInfoWarnError) {
  std::vector<std::string> lines;
  install([&](std::string_view l) { lines.emplace_back(l); });
  debug("kelvando_manager::test", "hidden");
  info("kelvando_manager::test", "shown");
  warn("kelvando_manager::test", "shown");
  error("kelvando_manager::test", "shown");
  // The sink holds a reference to `lines`, so it is replaced before the vector goes away.
  install(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO shown"), std::string::npos);
}

}  // namespace
}  // namespace kd::log
