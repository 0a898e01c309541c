// Output split read by read: plain stretches taken whole must log and raise exactly what line by line does.
#include "runtime/output_lines.hpp"

#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

namespace kd::manager {
namespace {

// Ends in a space, so its first 20 characters are the bare time stamp, which plain_lines() takes
// with substr(0, 20).
const std::string ts = "2025-03-01T08:15:02Z ";
const std::string hash = std::string(64, 'c');
const std::string nonce = "0123456789abcdef0123456789abcdef";

// What one way of splitting made of the reads.
struct Outcome {
  // Read back from runtime.log after the splitter and the log are gone, so it holds what really
  // reached the file.
  std::string log;
  std::vector<std::string> events;   // in order, each as "<kind> <what it holds>"
  std::vector<std::string> watched;  // the texts the watchers got
};

// Turns an event into a string so that two runs compare with ==; a MonitorListening for port 8123
// gives "monitor 8123 <proof>". An alternative not tested for here comes out as "running", so a
// new kind of event needs its own line.
std::string describe(const RuntimeEvent& event) {
  using namespace runtime_event;
  if (auto* e = std::get_if<ErrorLine>(&event)) return "error " + e->message;
  if (auto* e = std::get_if<ProjectLoaded>(&event)) return "loaded " + e->kdp_sha256;
  if (auto* e = std::get_if<MonitorListening>(&event)) return "monitor " + std::to_string(e->port) + " " + e->proof;
  if (auto* e = std::get_if<ReloadAnswer>(&event)) return "reload " + e->nonce;
  return "running";
}

// Feeds the reads one by one through a buffer that is scribbled over once its read is taken, as the pump
// reuses its buffer.
Outcome split(const std::vector<std::string>& reads, bool each_line, bool watching) {
  testing::TestDir dir;
  auto log = SharedLog::make(*RotatingFile::open(dir / "runtime.log", runtime_log_limit, runtime_log_keep));
  Outcome out;
  LogWatchers watchers;
  if (watching) {
    watchers = LogWatchers{[] { return true; },
                           [&out](std::shared_ptr<const std::string> line) { out.watched.push_back(*line); }};
  }
  {
    // The block ends the splitter, which works on *log, before the log is released and read back
    // below.
    OutputLines lines(*log, watchers, each_line);
    std::string buffer;
    for (const std::string& read : reads) {
      buffer = read;
      // The events of a read are drained before the buffer is overwritten. Whatever the splitter
      // needs from an unfinished line it must have copied by then, or '#' turns up in the log or
      // in an event.
      lines.start_read(buffer);
      while (auto event = lines.next()) out.events.push_back(describe(*event));
      buffer.assign(buffer.size(), '#');
    }
    // A last line without LF is complete only now, so its event, if it has one, comes from
    // finish() and not from next().
    if (auto event = lines.finish()) out.events.push_back(describe(*event));
  }
  log.reset();
  out.log = testing::read_file(dir / "runtime.log");
  return out;
}

// The log as each line alone makes it: its first bytes, decoded, trailing CRs gone, one LF.
std::string logged_line_by_line(const std::string& input) {
  // An independent reference for the log. "a\n\nb" gives "a\n\nb\n": the empty line stays, the
  // last line gains its LF, and a final LF adds no further line because start then equals the
  // size.
  std::string log;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t lf = input.find('\n', start);
    std::size_t end = lf == std::string::npos ? input.size() : lf;
    // The cut counts raw bytes and comes before decoding, so a character split by the limit is
    // decoded from its remaining bytes.
    log += decode_runtime_line(std::string_view(input).substr(start, std::min(end - start, runtime_line_max_bytes)));
    log += '\n';
    start = end + 1;
  }
  return log;
}

// The input cut into reads of `size` bytes (0: one read).
std::vector<std::string> cut(const std::string& input, std::size_t size) {
  // A step of 0 would never end the loop below. Otherwise the last read may be shorter: 10 bytes
  // with size 4 give 4, 4 and 2.
  if (size == 0) return {input};
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < input.size(); at += size) reads.push_back(input.substr(at, size));
  return reads;
}

// The underscores keep INFO from standing between spaces as it does in recognised lines. Numbering
// from `from` lets stretches around a special line count on, so a lost or swapped line changes the
// log.
std::string plain_lines(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) text += ts.substr(0, 20) + "_INFO_tag_changed " + std::to_string(i) + "\n";
  return text;
}

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> inputs() {
  // One line for each of the five kinds of event that describe() can tell apart.
  const std::string recognised = ts + "INFO Kelvando Runtime is running\n" + ts + "INFO Project loaded sha256=" + hash +
                                 "\n" + ts + "INFO IDE monitor listening url=ws://127.0.0.1:8123/ proof=" + hash +
                                 "\n" + ts + "ERROR Cannot open the port\n" + "KDRELOAD " + nonce + " {\"ok\":true}\n";
  // Lines that resemble recognised ones but break the form in one place. The tests only ask that
  // both ways of splitting agree on them, not which events they raise.
  const std::string near_misses = ts + "INFO Kelvando\n" + ts + "INFO tag changed\n" + ts + "ERRORS are fine\n" +
                                  "xKDRELOAD " + nonce + " {}\n" + ts + "WARN IDE gone\n" + "ERROR no time stamp\n";
  // Lengths on both sides of the limit: one byte below, equal, one above and far above.
  const std::string long_plain = std::string(runtime_line_max_bytes - 1, 'x') + "\n" +
                                 std::string(runtime_line_max_bytes, 'y') + "\n" +
                                 std::string(runtime_line_max_bytes + 1, 'z') + "\n" +
                                 std::string(runtime_line_max_bytes + 9000, 'w') + "\n";
  // Special lines mostly stand between plain ones, so a stretch has to stop and start again around
  // them. In the line with a recognised tail, 10 bytes below the limit plus the 11 of " ERROR
  // late" is one byte too many, so the cut takes its last "e".
  return {
      {"plain lines", plain_lines(0, 3000)},
      {"plain lines without the last LF", plain_lines(0, 500) + "cut short"},
      {"empty lines", "\n\n" + plain_lines(0, 10) + "\n\n\n"},
      {"CR LF, lone CRs and a CR inside", plain_lines(0, 50) + "crlf\r\n" + plain_lines(50, 50) + "crs\r\r\r\n" +
                                              "mid\rdle\n\r\n" + plain_lines(100, 50)},
      {"invalid and valid UTF-8", plain_lines(0, 50) + "bad \xff\xfe utf8\n" + plain_lines(50, 50) +
                                      "ok \xC3\xA9 \xE2\x82\xAC\n" + "cut \xE2\x82\n" + plain_lines(100, 50)},
      {"control characters", plain_lines(0, 20) + "esc \x1b[31m red\ttab\x7f\n" + plain_lines(20, 20)},
      {"recognised lines among plain ones", plain_lines(0, 300) + recognised + plain_lines(300, 300) + recognised},
      {"recognised lines alone", recognised},
      {"near misses", plain_lines(0, 100) + near_misses + plain_lines(100, 100)},
      {"long plain lines", plain_lines(0, 100) + long_plain + plain_lines(100, 100)},
      {"a long recognised line", ts + "ERROR " + std::string(runtime_line_max_bytes + 100, 'e') + "\n" +
                                     plain_lines(0, 10)},
      {"a long line with a recognised tail", std::string(runtime_line_max_bytes - 10, 'q') + " ERROR late\n" +
                                                  plain_lines(0, 10)},
      {"a recognised line without its LF", plain_lines(0, 100) + ts + "ERROR the last words"},
  };
}

TEST(OutputLines, PlainStretchesLogAndRaiseWhatEachLineAloneDoes) {
  // 0 is one single read. A plain line is 40 bytes with a one-digit number, so reads of 7 cut each
  // line several times, while 129 holds three lines and part of a fourth.
  const std::size_t read_sizes[] = {0, 1, 7, 63, 64, 65, 129, 4096, 16385, 65536};
  for (const Input& input : inputs()) {
    const std::string expected_log = logged_line_by_line(input.bytes);
    for (std::size_t size : read_sizes) {
      SCOPED_TRACE(std::string(input.name) + ", reads of " + std::to_string(size));
      Outcome alone = split(cut(input.bytes, size), true, false);
      Outcome stretches = split(cut(input.bytes, size), false, false);
      // Both logs are held against the reference, but events only against each other. Comparing
      // inside EXPECT_TRUE keeps a failure from printing whole logs, about 128 KB for the 3000
      // plain lines.
      EXPECT_TRUE(alone.log == expected_log);
      EXPECT_TRUE(stretches.log == alone.log);
      EXPECT_EQ(stretches.events, alone.events);
    }
  }
}

TEST(OutputLines, ARecognisedLineCutAnywhereByTwoReadsIsRaisedOnce) {
  const std::string lines[] = {ts + "INFO Kelvando Runtime is running", "KDRELOAD " + nonce + " {\"ok\":true}",
                               ts + "INFO Project loaded sha256=" + hash, ts + "ERROR Cannot open the port"};
  for (const std::string& line : lines) {
    const std::string input = plain_lines(0, 3) + line + "\n" + plain_lines(3, 3);
    const std::size_t first = plain_lines(0, 3).size();
    // Runs from two bytes before the line to one byte past its LF. With `first` at 120, a cut at
    // 118 moves "2\n" of the last plain line into the second read.
    for (std::size_t at = first - 2; at <= first + line.size() + 2; ++at) {
      SCOPED_TRACE(line + ", cut at " + std::to_string(at));
      Outcome outcome = split({input.substr(0, at), input.substr(at)}, false, false);
      EXPECT_EQ(outcome.events.size(), 1u);
      EXPECT_TRUE(outcome.log == logged_line_by_line(input));
    }
  }
}

TEST(OutputLines, WatchersGetEveryLineWhicheverWayTheReadsAreSplit) {
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    Outcome alone = split(cut(input.bytes, 100), true, true);
    Outcome stretches = split(cut(input.bytes, 100), false, true);
    EXPECT_EQ(stretches.watched, alone.watched);
    const std::string log = logged_line_by_line(input.bytes);
    // The reference log has one LF a line, so this counts lines, empty ones included. The texts
    // are not compared with the log because watchers get control characters replaced.
    EXPECT_EQ(stretches.watched.size(), static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')));
    EXPECT_TRUE(stretches.log == alone.log);
  }
}

}  // namespace
}  // namespace kd::manager
