// Runs of the fake Runtime through the Supervisor's project tasks: the start under the contract, the states
// and their messages, runtime.log, the stop and the kill, exit codes, restarts with back-off, the ports.
#include "supervision/supervision_fixture.hpp"

#include "kd/log.hpp"
#include "runtime/child_process.hpp"
#include "runtime/process_group.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <future>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;
using testing::running_line;
using testing::runtime_line;
using testing::read_file;
using testing::SupervisionRig;

const std::string upper_hash(64, 'A');

TEST(RuntimeRun, StartFollowsTheContractAndStopEndsTheInput) {
  SupervisionRig rig;
  // The hash is sent in capitals so that the check below can tell a converted value from one
  // passed through.
  auto id = rig.add(1, "Plant", 8081, {runtime_line("INFO Project loaded sha256=" + upper_hash + " name=Plant"),
                                       running_line()});
  rig.send(id, command::Start{});
  auto running = rig.wait_for(id, RunState::running);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->pid);
  EXPECT_EQ(rig.states_seen(id), (std::vector<RunState>{RunState::starting, RunState::running}));
  EXPECT_EQ(running->name, "Plant");
  EXPECT_EQ(running->http_port, 8081);
  // The loaded build is shown in lower case.
  ASSERT_TRUE(running->running);
  EXPECT_EQ(running->running->sha256, std::string(64, 'a'));

  testing::FakeRecord seen;
  {
    // What the fake recorded, read by the runtime tests' parser.
    testing::FakeRuntime reader;
    // record() reads from the state folder of its own FakeRuntime, so the file is copied there.
    // The parsed record is kept in seen, which outlives the reader.
    std::filesystem::copy_file(rig.state_dir(id) / "fake-record.txt", reader.state_dir / "fake-record.txt");
    seen = reader.record();
  }
  EXPECT_EQ(seen.pid, static_cast<long>(*running->pid));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--project", rig.folder_of("Plant").string(), "--state-dir",
                                                 rig.state_dir(id).string(), "--stop-on-stdin-eof"}));
  EXPECT_EQ(seen.cwd, rig.state_dir(id).string());
  EXPECT_EQ(seen.env, runtime_environment(manager_environment));
  EXPECT_EQ(seen.sid, seen.pid);  // its own session

  auto lines = rig.manager_lines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format("Kelvando Runtime started (pid {})", *running->pid));

  // Forget the states of the start, so that states_seen below lists those of the stop alone.
  rig.seen.clear();
  rig.send(id, command::Stop{});
  auto stopped = rig.wait_for(id, RunState::stopped);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->pid);
  EXPECT_FALSE(stopped->message);
  EXPECT_EQ(rig.states_seen(id), (std::vector<RunState>{RunState::stopping, RunState::stopped}));
  EXPECT_EQ(rig.input_seen(id), (std::vector<std::string>{"line stop", "eof"}));
  EXPECT_EQ(rig.manager_lines(id),
            (std::vector<std::string>{lines[0], "Stop requested", "Kelvando Runtime exited (Stopped)"}));
}

TEST(RuntimeRun, ExitCodesThatMeanAFaultOfTheProjectGiveTheErrorState) {
  SupervisionRig rig;
  // The doubled backslash puts the characters \x20 into the script instead of spaces. Since the
  // line is not taken as an error text, the message has to come from exit code 11.
  auto id = rig.add(2, "Plant", 8082, {runtime_line("ERROR\\x20\\x20 indented, so not an error text"), "exit 11"});
  rig.send(id, command::Start{});
  auto error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "The project is not built or the build is out of date (Build it in Kelvando Studio)");
  EXPECT_EQ(error->exit_code, 11);
  EXPECT_EQ(error->restarts, 0u);
  EXPECT_FALSE(error->pid);
  EXPECT_EQ(rig.manager_lines(id).back(),
            "Kelvando Runtime exited (The project is not built or the build is out of date (Build it in Kelvando Studio))");
  // No restart follows; Stop leaves the error as it is.
  rig.send(id, command::Stop{});
  auto after = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->message, error->message);
}

TEST(RuntimeRun, ExitsOnItsOwnRestartWithAGrowingDelay) {
  SupervisionTimings timings;
  // One second of back-off lasts 20 ms here: delays of 2, 4 and 8 s take 40, 80 and 160 ms, while
  // the messages go on naming seconds.
  timings.restart_second = 20ms;
  SupervisionRig rig(timings);
  // A run prints two error lines; the status shows the first, without its exit_code field.
  auto id = rig.add(3, "Plant", 8083, {runtime_line("ERROR first failure exit_code=1"),
                                       runtime_line("ERROR second failure"), "exit 1"});
  rig.send(id, command::Start{});
  // The pairs are the restart count and the delay named in the message, which doubles from one
  // exit to the next.
  for (auto [restarts, delay] : {std::pair{1u, 2}, {2u, 4}, {3u, 8}}) {
    auto restarting = rig.wait_for(id, RunState::restarting);
    ASSERT_TRUE(restarting);
    EXPECT_EQ(restarting->restarts, restarts);
    EXPECT_EQ(restarting->exit_code, 1);
    EXPECT_EQ(restarting->message, fmt::format("first failure (restarting in {} s)", delay));
    ASSERT_TRUE(rig.wait_for(id, RunState::starting));
  }
  auto lines = rig.manager_lines(id);
  // runtime.log gives the meaning of exit code 1, while the status above shows the Runtime's own
  // error text.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Kelvando Runtime exited (Internal error)"), lines.end());

  // Stop while waiting to restart: stopped, no message, no further run.
  rig.set_script(id, {"exit 1"});
  ASSERT_TRUE(rig.wait_for(id, RunState::restarting));
  rig.send(id, command::Stop{});
  auto stopped = rig.wait_for(id, RunState::stopped);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->message);
  // The fourth exit in a row would wait 16 s, 320 ms at this scale. After 400 ms a restart that
  // was not cancelled would have shown.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.supervisor->project_status(id)->state, RunState::stopped);
}

TEST(RuntimeRun, AnIdeRunGetsItsMonitorTokenAndIsNeverRestarted) {
  SupervisionTimings timings;
  timings.restart_second = 20ms;
  SupervisionRig rig(timings);
  auto id = rig.add(10, "Plant", 8090, {"sleep 300", "exit 1"});
  // The flag marks the run as one of the IDE: it adds --ide-monitor and the token line, and an
  // exit with code 1 ends in error instead of a restart.
  rig.send(id, command::Start{true});
  auto error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Internal error");
  EXPECT_EQ(error->exit_code, 1);
  EXPECT_EQ(error->restarts, 0u);
  EXPECT_TRUE(error->ide_run);
  EXPECT_EQ(rig.states_seen(id), (std::vector<RunState>{RunState::starting, RunState::error}));
  auto input = rig.input_seen(id);
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input[0].size(), std::string("line monitor ").size() + 64);
  EXPECT_EQ(input[0].rfind("line monitor ", 0), 0u);
  auto record = read_file(rig.state_dir(id) / "fake-record.txt");
  EXPECT_NE(record.find("arg --ide-monitor\n"), std::string::npos) << record;
  // The token is never written to a file of the Manager.
  EXPECT_EQ(read_file(ProjectStateDir(rig.data, id).runtime_log()).find(input[0].substr(13)), std::string::npos);
}

TEST(RuntimeRun, AnErrorTextCountsOnlyForAnExitWithAnErrorCode) {
  SupervisionRig rig;
  // The same kind of line would become the message after exit code 1; with code 0 the run counts
  // as stopped and the text is dropped.
  auto id = rig.add(11, "Plant", 8091, {runtime_line("ERROR something went wrong"), "exit 0"});
  rig.send(id, command::Start{});
  auto stopped = rig.wait_for(id, RunState::stopped);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->message);
  EXPECT_EQ(rig.manager_lines(id).back(), "Kelvando Runtime exited (Stopped)");
}

TEST(RuntimeRun, AReloadIsAnsweredByTheLineWithItsNonceOrFailsInTime) {
  SupervisionTimings timings;
  // Bounds the wait for the second reload, whose nonce the script does not answer.
  timings.reload_wait = 300ms;
  SupervisionRig rig(timings);
  const std::string nonce(32, 'a');
  // The script answers after it has read the reload line with this nonce, and repeats the nonce so
  // that the answer can be matched to the request.
  auto id = rig.add(13, "Plant", 8093, {running_line(), "wait-input reload " + nonce,
                                        "out KDRELOAD " + nonce + " {\"ok\": true}"});
  rig.send(id, command::Start{});
  ASSERT_TRUE(rig.wait_for(id, RunState::running));

  // The sender travels with the command and the receiver stays here. The receiver is handed to the
  // coroutine as a parameter, which is moved into the coroutine's frame; a capture would belong to
  // the temporary lambda object and not to the frame.
  auto reload = [&](const std::string& n) {
    auto [sender, receiver] = new_reload_answer_channel();
    rig.send(id, command::Reload{n, std::move(sender)});
    return testing::run_on(rig.tasks, [](ReloadAnswerQueue r) -> awaitable<std::optional<ReloadAnswer>> {
      co_return co_await r.receive();
    }(std::move(receiver)));
  };
  auto answered = reload(nonce);
  // Two levels are checked: the optional says that something arrived, the inner value that it was
  // an answer and not an error. The late case below has the first without the second.
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, json::Ordered::parse(R"({"ok":true})"));

  // Nobody answers this one.
  auto late = reload(std::string(32, 'c'));
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().code_text(), "failed");
  EXPECT_EQ(late->error().message(), "Kelvando Runtime did not answer the reload in time");
}

TEST(RuntimeRun, ARuntimeThatIgnoresStopIsKilledAfterFifteenSeconds) {
  SupervisionRig rig;
  auto id = rig.add(4, "Plant", 8084, {"on-stop ignore", running_line()});
  rig.send(id, command::Start{});
  ASSERT_TRUE(rig.wait_for(id, RunState::running));
  // The clock starts before the command is sent, so the measured time cannot come out shorter than
  // the real wait.
  auto asked = std::chrono::steady_clock::now();
  rig.send(id, command::Stop{});
  auto stopped = rig.wait_for(id, RunState::stopped, 30s);
  ASSERT_TRUE(stopped);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 15s);
  auto lines = rig.manager_lines(id);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Stop requested");
  // After a kill this is the last entry; no exit line follows it.
  EXPECT_EQ(lines.back(), "Kelvando Runtime did not stop in time; terminating it");
  EXPECT_EQ(rig.input_seen(id), (std::vector<std::string>{"line stop", "eof"}));
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
  // The descriptor opendir uses is counted too. That adds one to each result, so two counts can
  // still be compared. If the folder cannot be opened, the result is 0.
  std::size_t count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
    ::closedir(d);
  }
  return count;
}

// A helper the Runtime forked writes every 100 ms; once the run is over, runtime.log no longer grows.
bool log_stays_still(SupervisionRig& rig, const std::string& id) {
  // In 500 ms a helper whose output is still read would add about five lines, so an unchanged size
  // shows that reading has ended. file_size throws if the log does not exist.
  const auto size = std::filesystem::file_size(ProjectStateDir(rig.data, id).runtime_log());
  std::this_thread::sleep_for(500ms);
  return std::filesystem::file_size(ProjectStateDir(rig.data, id).runtime_log()) == size;
}

// The helper of a Runtime that exits by itself keeps the output pipes: a second helper is started by hand
// to stand for any process that holds them. Whether the Runtime is killed or ends, the run lets go of the
// pipes, and a killed Runtime takes its whole group along.
TEST(RuntimeRun, WhatTheRuntimeForkedNeitherOutlivesItsKillNorHoldsItsPipes) {
  // The log callback may run on the threads of the pools, so the list is guarded by the mutex. The
  // callback refers to both locals and is taken out again at the end, before they are destroyed.
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  kd::log::install([&](std::string_view line) {
    std::lock_guard guard(warnings_mutex);
    if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line);
  });
  struct Case {
    const char* what;
    std::vector<std::string> script;
    bool killed;
  } cases[] = {
      {"ignores stop and is killed", {"on-stop ignore", "helper tick", testing::running_line()}, true},
      {"exits by itself", {"helper tick", testing::running_line(), "sleep 300", "exit 0"}, false},
  };
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisionTimings timings;
    timings.stop_wait = 300ms;
    SupervisionRig rig(timings);
    auto id = rig.add(n, "Plant", 8000 + n, c.script);
    ++n;
    // The pools' reactor opens its own descriptors on first use: that comes before the count.
    for (auto* pool : {&rig.tasks, &rig.blocking}) {
      asio::steady_timer first_use(*pool, 1ms);
      first_use.async_wait(asio::use_future).get();
    }
    const std::size_t descriptors = open_descriptors();
    rig.send(id, command::Start{});
    auto running = rig.wait_for(id, RunState::running);
    ASSERT_TRUE(running && running->pid);
    // The Runtime leads its own session, so its pid is also the id of its process group, under
    // which its helper can be found after the Runtime has gone.
    const auto group = static_cast<pid_t>(*running->pid);
    if (c.killed) rig.send(id, command::Stop{});
    ASSERT_TRUE(rig.wait_for(id, RunState::stopped));
    if (c.killed) {
      EXPECT_TRUE(testing::eventually([&] { return count_live_group_members(group) == 0; }, 5s));
    }
    // The counts must be equal: a pipe end still open would leave this one above the one taken
    // before the start.
    EXPECT_TRUE(testing::eventually([&] { return open_descriptors() == descriptors; }, 5s))
        << open_descriptors() << " open, " << descriptors << " before";
    EXPECT_TRUE(log_stays_still(rig, id));
    if (!c.killed) {
      std::lock_guard guard(warnings_mutex);
      // processes=1 counts the helper that outlived the Runtime.
      const std::string want = "The output of Kelvando Runtime was still held open after it ended; closing it project=" + id +
                               " processes=1";
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return w.find(want) != std::string::npos; }))
          << warnings.size() << " warnings";
    }
    // A run that ends by itself leaves its helper alive, so the test kills the group. The count is
    // checked first because after the kill case the group is already empty.
    if (count_live_group_members(group) > 0) kill_process_group(group);
  }
  kd::log::install(nullptr);
}

TEST(RuntimeRun, ARuntimeThatCannotBeTerminatedIsNotReportedStopped) {
  SupervisionTimings timings;
  timings.stop_wait = 200ms;
  // Runs on the started child and makes its next terminate call fail with EPERM. The script
  // ignores the stop, so the Supervisor has to make that call once the 200 ms are over.
  timings.started_for_test = [](RuntimeChild& child) { child.fail_next_terminate_for_test(EPERM); };
  SupervisionRig rig(timings);
  auto id = rig.add(5, "Plant", 8085, {"on-stop ignore", running_line()});
  rig.send(id, command::Start{});
  ASSERT_TRUE(rig.wait_for(id, RunState::running));
  rig.send(id, command::Stop{});
  auto error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->message);
  EXPECT_EQ(error->message->rfind("Kelvando Runtime could not be terminated", 0), 0u) << *error->message;
  // The whole history is searched, since a stopped state reported before the error would not show
  // in the final status.
  EXPECT_FALSE(std::any_of(rig.seen[id].begin(), rig.seen[id].end(),
                           [](const ProjectStatus& s) { return s.state == RunState::stopped; }));
}

TEST(RuntimeRun, TwoProjectsStartingTogetherCannotBothTakeAPort) {
  // Repeated because the outcome depends on how the two starts interleave; with a fresh rig per
  // round either project can win again.
  for (int round = 0; round < 5; ++round) {
    SupervisionRig rig;
    auto a = rig.add(6, "Alpha", 8086, {running_line()});
    auto b = rig.add(7, "Beta", 8086, {running_line()});
    rig.send(a, command::Start{});
    rig.send(b, command::Start{});
    // Results are kept over the polls, so the two projects need not be seen settled in the same
    // poll.
    std::map<std::string, RunState> settled;
    ASSERT_TRUE(testing::eventually([&] {
      for (const auto& id : {a, b}) {
        auto s = rig.supervisor->project_status(id);
        if (s && (s->state == RunState::running || s->state == RunState::error)) settled[id] = s->state;
      }
      return settled.size() == 2;
    }));
    int running = (settled[a] == RunState::running) + (settled[b] == RunState::running);
    EXPECT_EQ(running, 1) << "round " << round;
    // loser is the project that runs and holds the port, failed the one that was refused it; the
    // message of failed names the other.
    const std::string& loser = settled[a] == RunState::error ? b : a;
    const std::string& failed = settled[a] == RunState::error ? a : b;
    EXPECT_EQ(rig.supervisor->project_status(failed)->message,
              fmt::format("Port 8086 is already used by running project \"{}\"",
                          rig.supervisor->project_status(loser)->name));
  }
}

TEST(RuntimeRun, PreparationFailuresGiveTheErrorStateWithoutAProcess) {
  SupervisionRig rig;
  // The folder now holds another project.
  auto id = rig.add(8, "Plant", 8088, {});
  // The folder keeps its path but gets the id of project 9, while the Supervisor has it registered
  // as project 8.
  std::filesystem::remove_all(rig.folder_of("Plant"));
  testing::make_checked_project(rig.dir.path, "Plant", testing::project_id(9), 8088);
  rig.send(id, command::Start{});
  auto error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, fmt::format("The folder now contains a different project ({}); remove it and add it again",
                                        testing::project_id(9)));
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir(id) / "fake-record.txt"));

  // A project to run from its last good version, which it does not have.
  ASSERT_TRUE(rig.supervisor->set_run_from(id, RunFrom::last_good));
  rig.send(id, command::Start{});
  // The project is already in error from the first start, so starting is awaited before the new
  // error is looked for.
  ASSERT_TRUE(rig.wait_for(id, RunState::starting));
  error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "The last good version is missing; use Apply to run the project folder");
  // Both failures so far come before the log is opened, so the file does not exist.
  EXPECT_FALSE(std::filesystem::exists(ProjectStateDir(rig.data, id).runtime_log()));

  // A project whose runtime.log cannot be opened: a folder stands in its place.
  auto blocked = rig.add(10, "Blocked", 8090, {});
  std::filesystem::create_directories(ProjectStateDir(rig.data, blocked).runtime_log());
  rig.send(blocked, command::Start{});
  error = rig.wait_for(blocked, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Cannot open the project log (is a directory)");
  EXPECT_FALSE(error->pid);
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir(blocked) / "fake-record.txt"));
}

TEST(RuntimeRun, AProgramThatCannotStartGivesTheErrorStateWithItsPath) {
  SupervisionRig rig("/nonexistent/kelvando-runtime");
  auto id = rig.add(12, "Plant", 8092, {});
  rig.send(id, command::Start{});
  auto error = rig.wait_for(id, RunState::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Cannot start /nonexistent/kelvando-runtime (entity not found)");
  // Without a process there is neither an exit code nor a pid; the reason stands in the message
  // alone.
  EXPECT_FALSE(error->exit_code);
  EXPECT_FALSE(error->pid);
}

}  // namespace
}  // namespace kd::manager
