// The output pumps on a real fake Runtime: what reaches runtime.log, the watchers and the event queue.
#include "runtime/output_pump.hpp"

#include "runtime/fake_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace kd::manager {
namespace {

using testing::FakeRuntime;
using testing::run_on_io;

// The callbacks hold `this`, so the object must outlive the pumps. `wanted` is read without the
// mutex; set it before the pumps start.
struct Watched {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool wanted = true;
  LogWatchers watchers() {
    return LogWatchers{[this] { return wanted; },
                       [this](std::shared_ptr<const std::string> line) {
                         std::lock_guard g(mutex);
                         lines.push_back(*line);
                       }};
  }
};

// A started fake with both pumps running into its runtime.log.
struct PumpedRun {
  FakeRuntime& fake;
  asio::io_context& io;
  RuntimeChild child;
  // Held for the whole run to keep the fake's stdin open: at the end of its input the fake exits,
  // even with script commands left.
  std::optional<RuntimeInput> input;
  RuntimeEventReceiver events;
  // Shared with the pump coroutines, because one that is still suspended lives in the io_context
  // and can outlast this object.
  std::shared_ptr<int> pumps_done = std::make_shared<int>(0);

  // Only queues the pumps: nothing is read until a test runs the io_context. Both write to the
  // same log, so lines of stdout and stderr mix there in no fixed order.
  PumpedRun(FakeRuntime& f, asio::io_context& i, LogWatchers watchers = {}) : fake(f), io(i) {
    auto spawned = RuntimeChild::spawn(io.get_executor(), fake.command());
    EXPECT_TRUE(spawned.has_value());
    child = std::move(*spawned);
    input = child.take_stdin();
    auto log = fake.open_log();
    auto queue = make_runtime_event_queue();
    events = std::move(queue.receiver);
    // Must be made before queue.sender is moved into the first pump.
    RuntimeEventSender err_sender = queue.sender.another();
    spawn_pump(*child.take_stdout(), log, std::move(queue.sender), watchers);
    spawn_pump(*child.take_stderr(), log, std::move(err_sender), watchers);
  }

  // The lambda is mutable so that the pipe and the sender can be moved on into the pump. The count
  // goes up only after the pump has returned, and a plain int is enough as the io_context runs on
  // the test's thread alone.
  void spawn_pump(PipeReader pipe, std::shared_ptr<SharedLog> log, RuntimeEventSender sender, LogWatchers w) {
    asio::co_spawn(
        io,
        [pipe = std::move(pipe), log, sender = std::move(sender), w, done = pumps_done]() mutable -> awaitable<void> {
          co_await pump_runtime_output(std::move(pipe), log, std::move(sender), w);
          ++*done;
        },
        asio::detached);
  }

  // Returns only when receive() yields nothing more, so the fake's script has to end. Taking
  // events also frees a pump that waits for room in the queue.
  std::vector<RuntimeEvent> all_events() {
    return run_on_io(io, [](RuntimeEventReceiver& r) -> awaitable<std::vector<RuntimeEvent>> {
      std::vector<RuntimeEvent> got;
      while (auto e = co_await r.receive()) got.push_back(std::move(*e));
      co_return got;
    }(events));
  }

  // Checks of the finished log wait here, as the end of the events need not mean that both
  // coroutines have returned. Each turn lasts at most 50 ms, so it gives up after 30 s at the
  // latest.
  void run_until_pumps_end() {
    for (int i = 0; i < 600 && *pumps_done < 2; ++i) io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(*pumps_done, 2);
  }
};

std::vector<std::string> error_texts(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (auto* err = std::get_if<runtime_event::ErrorLine>(&e)) texts.push_back(err->message);
  }
  return texts;
}

// A script of 100 ERROR lines "e0" ... "e99" on stdout, then exit 0.
std::vector<std::string> hundred_error_lines() {
  // The "t" takes the place of the time stamp; the event's message is what follows "ERROR ", here
  // "e0" to "e99".
  std::vector<std::string> script;
  for (int i = 0; i < 100; ++i) script.push_back("out t ERROR e" + std::to_string(i));
  script.push_back("exit 0");
  return script;
}

TEST(OutputPump, LinesAreLoggedDecodedAndCut) {
  FakeRuntime fake;
  // 16383 + 2 + 3615 bytes. The limit of 16384 falls between the two bytes of the é, so a lone
  // \xC3 is left and is logged as one U+FFFD.
  std::string long_line = std::string(16383, 'a') + "\xC3\xA9" + std::string(3615, 'b');  // 20000 bytes
  // The doubled backslashes reach the script as escapes, which the fake turns into bytes. "out "
  // with nothing after it prints an empty line.
  fake.script({"out plain", "out crlf\\r", "out crs\\r\\r\\r", "out mid\\rdle", "out ", "out bad\\xff\\xfeutf8",
               "out " + long_line, "err on stderr", "out after long", "rawout no final lf", "exit 0"});
  asio::io_context io;
  PumpedRun run(fake, io);
  EXPECT_TRUE(run.all_events().empty());
  run.run_until_pumps_end();
  auto lines = fake.log_lines();
  std::vector<std::string> out_lines;
  for (const auto& l : lines) {
    // The stderr line comes through the other pump and may land anywhere, so it is taken out
    // before the order is checked.
    if (l != "on stderr") out_lines.push_back(l);
  }
  EXPECT_EQ(out_lines, (std::vector<std::string>{"plain", "crlf", "crs", "mid\rdle", "", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8",
                                                 std::string(16383, 'a') + "\xEF\xBF\xBD", "after long",
                                                 "no final lf"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "on stderr"), 1);
}

TEST(OutputPump, RecognisedLinesBecomeEventsAndWatchersGetCleanText) {
  FakeRuntime fake;
  std::string upper(64, 'A');
  fake.script({"out t INFO Project loaded sha256=" + upper, "out t ERROR first\\x1b[0m", "out t\\tINFO tabbed",
               "out t INFO Kelvando Runtime is running", "err t ERROR second", "exit 1"});
  asio::io_context io;
  Watched watched;
  PumpedRun run(fake, io, watched.watchers());
  auto events = run.all_events();
  run.run_until_pumps_end();

  // Five lines but four events: the line with a tab before INFO raises none.
  ASSERT_EQ(events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<runtime_event::ProjectLoaded>(events[0]));
  // The digest was printed in upper case and arrives in lower case.
  EXPECT_EQ(std::get<runtime_event::ProjectLoaded>(events[0]).kdp_sha256, std::string(64, 'a'));
  auto errors = error_texts(events);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "first\x1b[0m"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "second"), errors.end());
  // Within one stream the order is kept: loaded, error, running.
  EXPECT_TRUE(std::holds_alternative<runtime_event::Running>(events[2]) ||
              std::holds_alternative<runtime_event::Running>(events[3]));

  std::lock_guard g(watched.mutex);
  // For watchers the escape character becomes a space while a tab stays; the event above and the
  // log below keep the escape.
  EXPECT_NE(std::find(watched.lines.begin(), watched.lines.end(), "t ERROR first [0m"), watched.lines.end());
  EXPECT_NE(std::find(watched.lines.begin(), watched.lines.end(), "t\tINFO tabbed"), watched.lines.end());
  EXPECT_EQ(watched.lines.size(), 5u);
  // The log keeps the escape character.
  auto lines = fake.log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "t ERROR first\x1b[0m"), lines.end());
}

TEST(OutputPump, AFloodArrivesWholeAndInOrder) {
  FakeRuntime fake;
  fake.script({"flood 50000 line", "err t ERROR after the flood", "exit 1"});
  asio::io_context io;
  PumpedRun run(fake, io);
  EXPECT_EQ(error_texts(run.all_events()), std::vector<std::string>{"after the flood"});
  run.run_until_pumps_end();
  // `next` moves only on flood lines, so a lost or swapped one makes the comparisons after it fail
  // too. The ERROR line from stderr may stand anywhere and is just counted.
  long next = 0;
  int others = 0;
  for (const auto& l : fake.log_lines()) {
    if (l.starts_with("line ")) {
      EXPECT_EQ(l, "line " + std::to_string(next));
      ++next;
    } else {
      ++others;
    }
  }
  EXPECT_EQ(next, 50000);
  EXPECT_EQ(others, 1);
}

TEST(OutputPump, NothingGoesToWatchersWhenNobodyWatches) {
  FakeRuntime fake;
  fake.script({"out t INFO Kelvando Runtime is running", "out hello", "exit 0"});
  asio::io_context io;
  Watched watched;
  // Set before the pumps exist. The event and both log lines must still come; only the watchers
  // get nothing.
  watched.wanted = false;
  PumpedRun run(fake, io, watched.watchers());
  EXPECT_EQ(run.all_events().size(), 1u);
  run.run_until_pumps_end();
  EXPECT_TRUE(watched.lines.empty());
  EXPECT_EQ(fake.log_lines().size(), 2u);
}

TEST(OutputPump, AFullQueueHoldsThePumpBackAndLosesNothing) {
  FakeRuntime fake;
  // The 100 lines come to 1190 bytes, which fit into the pipe, so the fake can exit although
  // nobody reads them all.
  fake.script(hundred_error_lines());
  asio::io_context io;
  PumpedRun run(fake, io);
  // Let the fake finish while nobody takes events.
  run_on_io(io, run.child.wait());
  // Gives the pump time to run until the queue stops it. Since it logs no further than it has got,
  // fewer than 100 lines are in the file.
  for (int i = 0; i < 20; ++i) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_LT(fake.log_lines().size(), 100u) << "the pump read on past a full queue";

  auto errors = error_texts(run.all_events());
  ASSERT_EQ(errors.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(errors[i], "e" + std::to_string(i));
  run.run_until_pumps_end();
  EXPECT_EQ(fake.log_lines().size(), 100u);
}

TEST(OutputPump, AfterTheRunIsGoneLinesAreStillLoggedAndEventsDropped) {
  FakeRuntime fake;
  fake.script(hundred_error_lines());
  asio::io_context io;
  PumpedRun run(fake, io);
  // Done before the io_context first runs, so the pumps meet a queue without a receiver from the
  // start and must not wait for room in it.
  run.events = RuntimeEventReceiver();  // the run ends without taking anything
  run.run_until_pumps_end();
  EXPECT_EQ(fake.log_lines().size(), 100u);
}

// Reads grow while they fill the buffer and lines that need changing are copied around the runs written
// straight from it: a burst of mixed lines, written at once into a pipe, must come out line for line.
TEST(OutputPump, ABurstOfMixedLinesComesOutAsEachLineAlone) {
  std::string burst;
  std::string expected;
  for (int i = 0; i < 40000; ++i) {
    std::string n = std::to_string(i);
    std::string line;
    std::string logged;
    // `logged` is what the log must show for `line`: for i = 3, "cr 3\r\r" becomes "cr 3".
    switch (i % 11) {
      case 3: line = "cr " + n + "\r\r"; logged = "cr " + n; break;
      case 5: line = "bad \xff " + n; logged = "bad \xEF\xBF\xBD " + n; break;
      case 7: line = "ok \xC3\xA9 " + n; logged = line; break;
      default: line = "plain line " + n; logged = line;
    }
    // Replaces the line chosen above for the nine multiples of 4999 from 0 to 39992. The number
    // stands behind the cut, so only the x's are logged.
    if (i % 4999 == 0) {  // longer than a line may be, and than the first reads
      line = std::string(runtime_line_max_bytes + 9000, 'x') + n;
      logged = std::string(runtime_line_max_bytes, 'x');
    }
    burst += line + "\n";
    expected += logged + "\n";
  }
  burst += "no final lf";
  expected += "no final lf\n";

  testing::FakeRuntime fake;  // only for its folder and log
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The burst is far larger than a pipe holds, so write() blocks until the pump reads; on the
  // test's own thread, which runs the pump, it would hang. Closing the descriptor gives the pump
  // its end of input.
  std::thread writer([fd = fds[1], &burst] {
    for (std::size_t done = 0; done < burst.size();) {
      ssize_t n = ::write(fd, burst.data() + done, burst.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  asio::io_context io;
  auto queue = make_runtime_event_queue();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Nobody takes events here, so the burst must hold no recognised lines, or a full queue
        // would stall the pump.
        co_await pump_runtime_output(PipeReader(io, fds[0]), fake.open_log(), std::move(queue.sender), {});
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 1200 && !done; ++i) io.run_one_for(std::chrono::milliseconds(50));
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the whole test program, and the writer uses `burst` by reference.
  writer.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(testing::read_file(fake.log_path()) == expected) << "the log differs from the lines written";
}

}  // namespace
}  // namespace kd::manager
