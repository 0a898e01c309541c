// The Runtime child process for real: what it is given, what it inherits, how its exit is read and killed.
#include "runtime/child_process.hpp"

#include "runtime/fake_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kd::manager {
namespace {

using testing::FakeRuntime;
using testing::run_on_io;

// Runs a scripted fake Runtime as a real process and compares what it recorded about itself with
// what the spawn was asked for. A test sets the script first, then spawns, waits on its own
// io_context and reads the record or the input lines seen. spawn_ok() moves the RuntimeChild out
// to the test, which then owns the process: dropping a running child kills it. When the start
// fails, it notes the failure and returns an empty child.
RuntimeChild spawn_ok(asio::io_context& io, const RuntimeCommand& cmd) {
  auto child = RuntimeChild::spawn(io.get_executor(), cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
  if (!child) return RuntimeChild();
  return std::move(*child);
}

std::optional<std::int32_t> exit_code(asio::io_context& io, RuntimeChild& child) {
  return run_on_io(io, child.wait()).code;
}

TEST(RuntimeChild, GetsExactlyTheContractsArgumentsFolderAndEnvironment) {
  FakeRuntime fake;
  fake.script({"exit 0"});
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("KD_TEST_SECRET", "must not pass", 1);
  ::setenv("NO_COLOR", "0", 1);
  RuntimeLaunch launch = fake.launch();
  launch.no_database = true;
  asio::io_context io;
  RuntimeChild child = spawn_ok(io, make_runtime_command(launch));
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(exit_code(io, child), 0);
  ::unsetenv("KD_TEST_SECRET");
  ::unsetenv("NO_COLOR");

  auto rec = fake.record();
  EXPECT_EQ(rec.args, (std::vector<std::string>{"--project", fake.project_dir.string(), "--state-dir",
                                                fake.state_dir.string(), "--stop-on-stdin-eof", "--no-database"}));
  // The process reports its folder with symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(rec.cwd, std::filesystem::canonical(fake.state_dir).string());
  std::vector<std::string> expected_env;
  // The order counts as well: the allowed names in list order, those unset left out, then
  // NO_COLOR=1 last. Comparing the whole list shows that KD_TEST_SECRET is absent and that the
  // Manager's NO_COLOR=0 did not get through.
  for (std::string_view name : runtime_environment_allow_list) {
    if (const char* v = ::getenv(std::string(name).c_str())) expected_env.push_back(std::string(name) + "=" + v);
  }
  expected_env.emplace_back("NO_COLOR=1");
  EXPECT_EQ(rec.env, expected_env);
  EXPECT_NE(std::find(rec.env.begin(), rec.env.end(), "LANG=C.UTF-8"), rec.env.end());
}

TEST(RuntimeChild, SeesNoDescriptorBeyondItsThreePipesAndLeadsItsOwnSession) {
  FakeRuntime fake;
  fake.script({"exit 0"});
  // Descriptors a Manager holds: one opened without close-on-exec, a socket pair, a lock file.
  int plain = ::open("/dev/null", O_RDONLY);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // The lock file is closed by the exec itself; the other three descriptors have no close-on-exec
  // flag, so the spawn has to keep them out.
  int lock = ::open((fake.dir / "guard.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(plain, 0);
  ASSERT_GE(lock, 0);
  asio::io_context io;
  RuntimeChild child = spawn_ok(io, fake.command());
  EXPECT_EQ(exit_code(io, child), 0);
  ::close(plain);
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(lock);

  auto rec = fake.record();
  EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2}));
  // Equal ids mean the child leads its session, and the next check shows that it is the very
  // process the spawn named, with none in between.
  EXPECT_EQ(rec.sid, rec.pid);
  EXPECT_EQ(rec.pid, child.pid());
}

TEST(RuntimeChild, StartsWithEverySignalAtItsDefaultAndTheGivenLimitOfOpenFiles) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string own_limit = std::to_string(own.rlim_cur) + " " + std::to_string(own.rlim_max);
  struct Case {
    const char* what;
    std::optional<OpenFileLimit> given;
    std::string limit;
  } cases[] = {
      {"no limit given: the Manager's own", std::nullopt, own_limit},
      {"a lower soft limit", OpenFileLimit{64, own.rlim_max}, "64 " + std::to_string(own.rlim_max)},
  };
  // What the Manager's threads may have: a blocked signal, an ignored one (SIGPIPE is ignored by the spawn
  // itself) and a handler.
  sigset_t usr1, before_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked mask and ignored signals survive an exec, so they have to be reset for the child; a
  // handler falls back to the default in the exec itself.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before_mask), 0);
  auto before_usr2 = ::signal(SIGUSR2, SIG_IGN);
  auto before_hup = ::signal(SIGHUP, [](int) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRuntime fake;
    fake.script({"exit 0"});
    RuntimeCommand command = fake.command();
    command.open_files = c.given;
    asio::io_context io;
    RuntimeChild child = spawn_ok(io, command);
    EXPECT_EQ(exit_code(io, child), 0);
    auto rec = fake.record();
    EXPECT_EQ(rec.nofile, c.limit);
    EXPECT_EQ(rec.sigblk, "0000000000000000");
    EXPECT_EQ(rec.sigign, "0000000000000000");
  }
  ::signal(SIGHUP, before_hup);
  ::signal(SIGUSR2, before_usr2);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  // The spawning thread has its own mask back.
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGUSR1), sigismember(&before_mask, SIGUSR1));
  EXPECT_FALSE(sigismember(&now, SIGTERM));
}

TEST(RuntimeChild, ExitCodesAreMappedFromTheWaitStatus) {
  struct Case {
    std::string command;
    std::int32_t code;
  };
  // A normal exit gives its own code and a death by signal 128 plus the number, so signal 15 gives
  // 143 and signal 9 gives 137.
  const Case cases[] = {
      {"exit 0", 0}, {"exit 11", 11}, {"exit 255", 255}, {"signal 15", 128 + SIGTERM}, {"signal 9", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    FakeRuntime fake;
    fake.script({c.command});
    asio::io_context io;
    RuntimeChild child = spawn_ok(io, fake.command());
    EXPECT_EQ(exit_code(io, child), c.code) << c.command;
    // Waiting again gives the same exit.
    EXPECT_EQ(exit_code(io, child), c.code) << c.command;
  }
}

TEST(RuntimeChild, TerminatedByUsExitsWithCodeOne) {
  FakeRuntime fake;
  fake.script({"on-stop ignore"});
  asio::io_context io;
  RuntimeChild child = spawn_ok(io, fake.command());
  fake.record();
  ASSERT_TRUE(child.terminate().has_value());
  // After terminate() the code is 1, not 128 plus a signal number as for a signal from elsewhere.
  EXPECT_EQ(exit_code(io, child), 1);
  // An ended process counts as terminated.
  EXPECT_TRUE(child.terminate().has_value());
}

TEST(RuntimeChild, DroppingARunningChildKillsIt) {
  FakeRuntime fake;
  fake.script({"on-stop ignore"});
  asio::io_context io;
  pid_t pid = 0;
  {
    RuntimeChild child = spawn_ok(io, fake.command());
    pid = child.pid();
    fake.record();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped: the pid is gone.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process still exists
    // until it is reaped, so ESRCH shows both steps done; the loop allows 500 × 10 ms = 5 s.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(RuntimeChild, EndOfInputStopsAFakeThatFollowsTheContract) {
  FakeRuntime fake;
  fake.script({"on-eof exit 0"});
  asio::io_context io;
  RuntimeChild child = spawn_ok(io, fake.command());
  auto input = child.take_stdin();
  ASSERT_TRUE(input.has_value());
  // The input can be taken only once; after that the test holds it, and its close() below is what
  // the Runtime sees as end of input.
  EXPECT_FALSE(child.take_stdin().has_value());
  input->close();
  EXPECT_EQ(exit_code(io, child), 0);
  EXPECT_EQ(fake.input_seen(), std::vector<std::string>{"eof"});
}

TEST(RuntimeChild, InputLinesReachTheRuntimeWhole) {
  FakeRuntime fake;
  fake.script({"wait-input monitor " + std::string(64, 'c'), "out got it", "on-eof exit 0"});
  asio::io_context io;
  RuntimeChild child = spawn_ok(io, fake.command());
  auto input = child.take_stdin();
  ASSERT_TRUE(input.has_value());
  auto written = run_on_io(io, input->write_line(monitor_input_line(std::string(64, 'c'))));
  EXPECT_TRUE(written.has_value());
  // write_line() is awaited, write_line_now() is a plain call. Bytes already in the pipe outlast
  // the close() that follows, so the reload line still arrives before the end of input.
  EXPECT_TRUE(input->write_line_now(reload_input_line(std::string(32, '0'))).has_value());
  input->close();
  EXPECT_EQ(exit_code(io, child), 0);
  EXPECT_EQ(fake.input_seen(), (std::vector<std::string>{"line monitor " + std::string(64, 'c'),
                                                         "line reload " + std::string(32, '0'), "eof"}));
  // Writing to an input that is closed fails (no SIGPIPE ends the Manager).
  EXPECT_FALSE(input->write_line_now(stop_input_line).has_value());
}

TEST(RuntimeChild, StartFailuresAreErrors) {
  FakeRuntime fake;
  asio::io_context io;
  RuntimeCommand missing = fake.command();
  missing.executable = fake.dir / "no-such-runtime";
  // A failed start is an error of spawn() itself with the system's code, not a child that exits at
  // once.
  auto a = RuntimeChild::spawn(io.get_executor(), missing);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().os_code(), ENOENT);

  RuntimeCommand no_folder = fake.command();
  no_folder.working_dir = fake.dir / "no-such-folder";
  auto b = RuntimeChild::spawn(io.get_executor(), no_folder);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().os_code(), ENOENT);

  RuntimeCommand not_a_program = fake.command();
  // The file exists but has no execute permission, which gives EACCES rather than ENOENT.
  not_a_program.executable = fake.dir / "plain.txt";
  testing::write_file(not_a_program.executable, "text");
  auto c = RuntimeChild::spawn(io.get_executor(), not_a_program);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().os_code(), EACCES);

  // A limit the child may not take (a soft limit above the hard one).
  RuntimeCommand bad_limit = fake.command();
  // setrlimit() refuses a soft limit above the hard one with EINVAL, so 2048 over 1024 must fail
  // the start instead of being passed over.
  bad_limit.open_files = OpenFileLimit{2048, 1024};
  auto d = RuntimeChild::spawn(io.get_executor(), bad_limit);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().os_code(), EINVAL);
}

}  // namespace
}  // namespace kd::manager
