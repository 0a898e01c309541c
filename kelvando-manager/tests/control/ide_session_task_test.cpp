// The IDE session task against a Supervisor that runs the fake Runtime, with a writer queue the test reads
// itself (so that it can play a client that stops reading), and the request side of a reload.
#include "control/ide_session.hpp"
#include "supervision/supervision_fixture.hpp"
#include "supervisor/project_reload.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::running_line;
using testing::run_on;
using testing::SupervisionRig;
using namespace std::chrono_literals;

TEST(LogBatches, CloseAtFiveHundredLinesOrOnceTheBytesReachTheLimit) {
  struct Case {
    std::size_t lines;
    std::size_t bytes_each;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {0, 10, {}},
      {1200, 10, {500, 500, 200}},
      {100, 16384, {25, 25, 25, 25}},  // 25 lines make 409,600 bytes exactly
      {3, 500000, {1, 1, 1}},          // a line alone may be over the limit
      {500, 1, {500}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines(c.lines, std::string(c.bytes_each, 'x'));
    std::vector<std::size_t> sizes;
    for (const auto& batch : split_log_batches(lines)) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, c.sizes) << c.lines << " lines of " << c.bytes_each;
  }
}

class IdeSessionTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    commands.reset();  // the connection is gone: the session ends
    queue.close();
    if (task) (void)run_on(rig.tasks, task.wait());
  }

  // Attaches a session as connection 7 and starts its task; `commands` is the way in.
  void attach(const std::string& key) {
    auto begun = begin_ide_session(rig.supervisor, key, 7);
    ASSERT_TRUE(begun);
    IdeCommandQueue pending(ide_command_queue_capacity);
    commands.emplace(pending.sender());
    task = spawn_task(asio::any_io_executor(asio::make_strand(rig.tasks.get_executor())),
                      ide_session_task(std::move(*begun), queue.sender(), pending));
  }
  json next_line() {
    auto line = run_on(rig.tasks, queue.receive());
    return line ? json::parse(*line) : json();
  }
  // The lines up to and including the first that `is_last` accepts.
  std::vector<json> lines_until(const std::function<bool(const json&)>& is_last) {
    std::vector<json> lines;
    do {
      lines.push_back(next_line());
    } while (!lines.back().is_null() && !is_last(lines.back()));
    return lines;
  }
  void log_line(const std::string& key, const std::string& text) {
    std::shared_ptr<ProjectLog> log = rig.supervisor->with_entry(key, [](const ProjectEntry& e) { return e.log; }).value();
    log->send(text);
  }
  std::uint32_t ide_sessions(const std::string& key) {
    return rig.supervisor->with_entry(key, [](const ProjectEntry& e) { return e.ide_sessions; }).value();
  }

  SupervisionRig rig;
  WriterQueue queue;
  std::optional<IdeCommandQueue::Sender> commands;
  TaskHandle task;
};

TEST_F(IdeSessionTaskTest, AClientThatStopsReadingGetsOneLogGapOnceItHasReadTheQueueDown) {
  auto key = rig.add(70, "Plant", 8370, {});
  attach(key);
  WriterQueue::Sender probe = queue.sender();
  auto queued_becomes = [&](std::size_t n) {
    return testing::eventually([&] { return probe.queued() == n; });
  };
  for (std::size_t i = 1; i <= log_event_writer_backlog; ++i) {
    log_line(key, "early " + std::to_string(i));
    ASSERT_TRUE(queued_becomes(i));
  }
  for (int i = 0; i < 10; ++i) log_line(key, "counted");
  std::this_thread::sleep_for(300ms);  // the session takes them while the queue holds four lines
  EXPECT_EQ(probe.queued(), log_event_writer_backlog);

  for (std::size_t i = 1; i <= log_event_writer_backlog; ++i)
    EXPECT_EQ(next_line()["lines"], json::array({"early " + std::to_string(i)}));
  log_line(key, "after");
  EXPECT_EQ(next_line(), (json{{"v", 1}, {"event", "logGap"}, {"project", key}, {"skipped", 10}}));
  EXPECT_EQ(next_line(), (json{{"v", 1}, {"event", "log"}, {"project", key}, {"lines", {"after"}}}));
}

TEST_F(IdeSessionTaskTest, NinePendingStartsGiveOneBusyAndEightAnswersFromTheSameRunningStatus) {
  auto key = rig.add(71, "Plant", 8371, {});  // the fake never says it runs
  attach(key);
  EXPECT_EQ(ide_sessions(key), 1u);
  for (std::uint64_t id = 1; id <= 9; ++id)
    ASSERT_EQ(commands->try_send(PendingIdeCommand{PendingIdeCommand::Kind::start, id}), TrySend::queued);
  auto busy = lines_until([](const json& l) { return l.contains("id"); });
  EXPECT_EQ(busy.back(), (json{{"v", 1}, {"id", 9}, {"ok", false},
                               {"error", {{"code", "busy"}, {"message", "Too many pending commands"}}}}));
  // Statuses of the start that say starting settle nothing; only one start was asked for.
  for (const auto& l : busy) EXPECT_FALSE(l.contains("id") && l["id"] != 9) << l;
  ASSERT_TRUE(rig.wait_for(key, RunState::starting));
  EXPECT_EQ(rig.supervisor->project_status(key)->start_count, 1u);

  rig.supervisor->update_status(key, [](ProjectEntry& e) { e.status.state = RunState::running; });
  std::vector<std::uint64_t> answered;
  while (answered.size() < 8) {
    json line = next_line();
    ASSERT_FALSE(line.is_null());
    if (!line.contains("id")) continue;
    EXPECT_TRUE(line["ok"]) << line;
    EXPECT_EQ(line["data"]["state"], "running");
    answered.push_back(line["id"]);
  }
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(IdeSessionTaskTest, AnIdeApplyOfARunningProjectIsAnsweredByTheNewStartOnly) {
  auto key = rig.add(76, "Plant", 8376, {running_line()});
  rig.send(key, command::Start{});
  ASSERT_TRUE(rig.wait_for(key, RunState::running));
  attach(key);
  ASSERT_EQ(commands->try_send(PendingIdeCommand{PendingIdeCommand::Kind::apply, 1}), TrySend::queued);
  auto lines = lines_until([](const json& l) { return l.contains("id"); });
  const json& answer = lines.back();
  ASSERT_TRUE(answer["ok"]) << answer;
  EXPECT_EQ(answer["data"]["state"], "running");
  EXPECT_TRUE(answer["data"]["ideRun"]);  // not the old run's running status
  std::vector<std::string> states;
  for (const auto& l : lines)
    if (l.value("event", "") == "status") states.push_back(l["project"]["state"]);
  // The old run's status came first and settled nothing; the restart went through stopping.
  EXPECT_NE(std::find(states.begin(), states.end(), "stopping"), states.end());
  EXPECT_EQ(states.back(), "running");
  EXPECT_EQ(rig.supervisor->project_status(key)->start_count, 2u);
}

TEST_F(IdeSessionTaskTest, RemovingTheProjectEndsTheSessionAndRefusesLaterRequests) {
  auto key = rig.add(72, "Plant", 8372, {});
  attach(key);
  rig.supervisor->broadcast(ProjectRemoved{key});
  EXPECT_EQ(next_line(), (json{{"v", 1}, {"event", "removed"}, {"uuid", key}}));
  ASSERT_TRUE(run_on(rig.tasks, task.wait()));
  EXPECT_EQ(ide_sessions(key), 0u);
  EXPECT_EQ(commands->try_send(PendingIdeCommand{PendingIdeCommand::Kind::start, 1}), TrySend::closed);
}

// The reload answer, as the reply's data or error.
json reload_outcome(SupervisionRig& rig, const std::string& project, const std::string& nonce) {
  ReloadAnswer answer = run_on(rig.tasks, reload_project(rig.supervisor, project, nonce));
  if (answer) return *answer;
  return json{{"code", answer.error().code_text()}, {"message", answer.error().message()}};
}
json error_of(std::string_view code, std::string_view message) { return json{{"code", code}, {"message", message}}; }

TEST(ProjectReload, RefusesBadNoncesAndRunsThatAreNotFromTheIde) {
  SupervisionRig rig;
  for (const std::string& nonce : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                                   std::string(31, 'a') + "g"})
    EXPECT_EQ(reload_outcome(rig, "nope", nonce), error_of("invalid", "Invalid reload nonce")) << nonce;
  const std::string nonce(32, 'b');
  EXPECT_EQ(reload_outcome(rig, "nope", nonce), error_of("not_found", "No registered project \"nope\""));

  auto key = rig.add(73, "Plant", 8373, {running_line()});
  EXPECT_EQ(reload_outcome(rig, key, nonce), error_of("invalid", "The project is not running from Kelvando Studio"));
  rig.send(key, command::Start{});
  ASSERT_TRUE(rig.wait_for(key, RunState::running));
  EXPECT_EQ(reload_outcome(rig, "Plant", nonce), error_of("invalid", "The project is not running from Kelvando Studio"));
}

TEST(ProjectReload, AnUnansweredReloadFailsInTimeAndOneReloadOfAProjectRunsAtATime) {
  SupervisionTimings timings;
  timings.reload_wait = 400ms;
  SupervisionRig rig(timings);
  const std::string nonce(32, 'c');
  auto key = rig.add(74, "Plant", 8374, {running_line()});
  rig.send(key, command::Start{true});
  ASSERT_TRUE(rig.wait_for(key, RunState::running));

  auto first = asio::co_spawn(rig.tasks, reload_project(rig.supervisor, key, nonce), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] {
    return rig.supervisor->with_entry(key, [](const ProjectEntry& e) { return e.reload_busy; }).value();
  }));
  EXPECT_EQ(reload_outcome(rig, key, nonce), error_of("busy", "A reload is already in progress"));
  ReloadAnswer late = first.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Kelvando Runtime did not answer the reload in time");
  // The flag is cleared with the answer: the next reload is taken (and times out as well).
  EXPECT_EQ(reload_outcome(rig, key, nonce), error_of("failed", "Kelvando Runtime did not answer the reload in time"));
  EXPECT_EQ(rig.input_seen(key).size(), 3u);  // the monitor line and two reloads
}

TEST(ProjectReload, ARuntimeThatEndsWhileAReloadWaitsEndsTheReload) {
  SupervisionRig rig;
  const std::string nonce(32, 'd');
  auto key = rig.add(75, "Plant", 8375, {running_line(), "wait-input reload " + nonce, "exit 1"});
  rig.send(key, command::Start{true});
  ASSERT_TRUE(rig.wait_for(key, RunState::running));
  EXPECT_EQ(reload_outcome(rig, key, nonce), error_of("failed", "The project stopped before the reload finished"));
  EXPECT_EQ(rig.supervisor->with_entry(key, [](const ProjectEntry& e) { return e.reload_busy; }), false);
}

}  // namespace
}  // namespace kd::manager
