// Stopping a fake Runtime: "stop" and end of input, the wait, the kill and the lines in runtime.log.
#include "runtime/runtime_stop.hpp"

#include "runtime/fake_runtime_fixture.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::run_on_io;

// The texts after "<time> MANAGER " of the log's MANAGER lines.
std::vector<std::string> manager_lines(const FakeRuntime& fake) {
  std::vector<std::string> texts;
  for (const auto& line : fake.log_lines()) {
    auto at = line.find(" MANAGER ");
    // " MANAGER " is 9 characters long with its two spaces, so the text starts right after it.
    // Lines without it are skipped.
    if (at != std::string::npos) texts.push_back(line.substr(at + 9));
  }
  return texts;
}

// A spawned fake Runtime, ready to be stopped. The child is declared after io, so it is destroyed
// first, while the context whose executor it was given still exists.
struct Stopping {
  FakeRuntime fake;
  asio::io_context io;
  RuntimeChild child;
  std::optional<RuntimeInput> input;
  std::shared_ptr<SharedLog> log;

  // The script has to be in place before the spawn. The input is taken out of the child so that a
  // test can drop it on its own, and the last step waits for the fake, so that a stop does not
  // reach it before it reads.
  explicit Stopping(const std::vector<std::string>& script) {
    fake.script(script);
    auto spawned = RuntimeChild::spawn(io.get_executor(), fake.command());
    EXPECT_TRUE(spawned.has_value());
    child = std::move(*spawned);
    input = child.take_stdin();
    log = fake.open_log();
    fake.record();  // the fake is up and reads its input
  }

  Result<StopResult, StopError> stop(std::chrono::steady_clock::duration limit) {
    return run_on_io(io, stop_runtime(child, input, *log, "KDP_test", limit));
  }
};

TEST(RuntimeStop, ARuntimeThatStopsGivesTheExitLine) {
  struct Case {
    std::string on_stop;
    std::int32_t code;
    std::string text;
  };
  // Code 3 has no text of its own, so its generic sentence appears inside the exit line.
  const Case cases[] = {
      {"on-stop exit 0", 0, "Kelvando Runtime exited (Stopped)"},
      {"on-stop exit 22", 22, "Kelvando Runtime exited (Kelvando Database error)"},
      {"on-stop exit 3", 3, "Kelvando Runtime exited (Kelvando Runtime exited with code 3)"},
  };
  for (const auto& c : cases) {
    Stopping s({c.on_stop});
    auto result = s.stop(runtime_stop_wait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit.code, c.code);
    EXPECT_FALSE(result->terminated);
    // The stop also empties the caller's optional. That closes the pipe, which is why the fake
    // sees "eof" after "line stop".
    EXPECT_FALSE(s.input.has_value());
    EXPECT_EQ(manager_lines(s.fake), (std::vector<std::string>{"Stop requested", c.text}));
    EXPECT_EQ(s.fake.input_seen(), (std::vector<std::string>{"line stop", "eof"}));
  }
}

TEST(RuntimeStop, WithoutAnInputOnlyTheWaitIsLeft) {
  Stopping s({"sleep 100", "exit 0"});
  s.input.reset();  // also closes the pipe: end of input, no "stop"
  // With the optional empty there is nothing to write, and the fake ends by its own script within
  // the wait.
  auto result = s.stop(runtime_stop_wait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit.code, 0);
  EXPECT_EQ(s.fake.input_seen(), std::vector<std::string>{"eof"});
}

TEST(RuntimeStop, ARuntimeThatIgnoresStopIsKilledAfterTheWait) {
  Stopping s({"on-stop ignore"});
  auto started = std::chrono::steady_clock::now();
  auto result = s.stop(runtime_stop_wait);
  // The lower bound shows that the Runtime got its full wait before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - started, runtime_stop_wait);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->terminated);
  // A killed Runtime is reported with code 1, the same as one that exits with 1 by itself; only
  // the terminated flag tells them apart.
  EXPECT_EQ(result->exit.code, 1);
  EXPECT_EQ(manager_lines(s.fake),
            (std::vector<std::string>{"Stop requested", "Kelvando Runtime did not stop in time; terminating it"}));
  EXPECT_EQ(s.fake.input_seen(), (std::vector<std::string>{"line stop", "eof"}));
}

TEST(RuntimeStop, AKillThatFailsIsAnErrorAndTheDropKillsAfterwards) {
  auto s = std::make_unique<Stopping>(std::vector<std::string>{"on-stop ignore"});
  // Makes the next kill attempt report EPERM, whose number 1 and system text appear in the error
  // below.
  s->child.fail_next_terminate_for_test(EPERM);
  auto result = s->stop(200ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Kelvando Runtime could not be terminated (Operation not permitted (os error 1))");
  // Read now, because the child is replaced by an empty one further down.
  pid_t pid = s->child.pid();
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the Runtime still runs";
  // The assignment drops the old child, and that drop has to kill the process the failed stop left
  // running.
  s->child = RuntimeChild();
  bool gone = false;
  // Polls for about 5 seconds at most, 500 times 10 ms. A process that has ended but is not yet
  // reaped still answers signal 0, so "gone" also means that it was reaped.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(RuntimeStop, AStopLineThatCannotBeWrittenIsIgnored) {
  // The fake closes its standard input's reader by exiting on its own; the stop finds it ended.
  Stopping s({"exit 5"});
  // Waiting here first makes sure that the process has ended before the stop begins. The stop must
  // then still get code 5, although the exit was already waited for once.
  run_on_io(s.io, s.child.wait());
  auto result = s.stop(runtime_stop_wait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit.code, 5);
  EXPECT_EQ(manager_lines(s.fake),
            (std::vector<std::string>{"Stop requested", "Kelvando Runtime exited (Kelvando Runtime exited with code 5)"}));
}

}  // namespace
}  // namespace kd::manager
