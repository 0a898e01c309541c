// Splitting read bytes into request lines: line ends, the 1 MiB limit, bytes left for the next line.
#include "kd/control/line_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kd::control {
namespace {

struct Split {
  std::vector<std::string> lines;
  std::string ending;  // "end", "line without newline" or "line too long"
};

// Feeds the stream in chunks of `chunk` bytes, as reads of a socket would bring them.
Split split(std::string_view stream, std::size_t chunk, std::size_t limit = max_request_line_bytes) {
  Split out;
  std::string line;
  std::string_view held;
  while (true) {
    if (held.empty()) {
      if (stream.empty()) {
        out.ending = line.empty() ? "end" : "line without newline";
        return out;
      }
      held = stream.substr(0, chunk);
      stream.remove_prefix(held.size());
    }
    LineTake t = take_line_bytes(line, held, limit);
    if (t.step == LineStep::too_long) {
      out.ending = "line too long";
      return out;
    }
    held.remove_prefix(t.consumed);
    if (t.step == LineStep::complete) {
      out.lines.push_back(line);
      line.clear();
    }
  }
}

TEST(LineReader, LineEndsAndLeftovers) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
    std::string ending;
  } cases[] = {
      {"", {}, "end"},
      {"a\nbc\n", {"a", "bc"}, "end"},
      {"a\r\n\r\n\n", {"a", "", ""}, "end"},
      {"a\r\r\n", {"a\r"}, "end"},  // only one CR goes
      {"a\rb\n", {"a\rb"}, "end"},
      {"a\nhalf", {"a"}, "line without newline"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 3, 8192}) {
      Split s = split(c.stream, chunk);
      EXPECT_EQ(s.lines, c.lines) << c.stream << " chunk " << chunk;
      EXPECT_EQ(s.ending, c.ending) << c.stream << " chunk " << chunk;
    }
  }
}

TEST(LineReader, TheLimitCountsTheBytesBeforeTheLineFeed) {
  std::string full(max_request_line_bytes, 'x');
  for (std::size_t chunk : {std::size_t{8192}, std::size_t{7}}) {
    Split at_limit = split(full + "\n", chunk);
    ASSERT_EQ(at_limit.lines.size(), 1u);
    EXPECT_EQ(at_limit.lines[0].size(), max_request_line_bytes);
    Split cr_counts = split(full + "\r\n", chunk);
    EXPECT_EQ(cr_counts.ending, "line too long");
    EXPECT_EQ(split(full + "x\n", chunk).ending, "line too long");
    EXPECT_EQ(split(full + "x", chunk).ending, "line without newline");  // limit + 1 bytes may be held
    EXPECT_EQ(split(full + "xx", chunk).ending, "line too long");
  }
  // A small limit shows that nothing of a refused chunk is added, and at most limit + 1 bytes are held.
  std::string line = "abc";
  EXPECT_EQ(take_line_bytes(line, "d\n", 4).step, LineStep::complete);
  EXPECT_EQ(line, "abcd");
  line = "abcd";
  LineTake t = take_line_bytes(line, "e\n", 4);
  EXPECT_EQ(t.step, LineStep::too_long);
  EXPECT_EQ(line, "abcd");
  line = "abcd";
  EXPECT_EQ(take_line_bytes(line, "\nnext", 4).consumed, 1u);
  EXPECT_EQ(line, "abcd");
}

}  // namespace
}  // namespace kd::control
