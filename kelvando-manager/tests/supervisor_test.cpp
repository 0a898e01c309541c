// The Supervisor: entries and their first status, the bounded command queues, replaced entries, ending
// project tasks under the shut-down deadline, the status broadcast, runFrom saves and the browser feed.
#include "supervisor/project_lookup.hpp"
#include "supervisor/project_status_write.hpp"
#include "supervisor/project_task.hpp"
#include "supervisor/supervisor.hpp"
#include "manager_process.hpp"
#include "test_dir.hpp"

#include "kd/log.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
using namespace std::chrono_literals;

// Sets just the id and the folder. Tests that need auto start, runFrom or publish set them on the
// result.
Registered project(const std::string& uuid, const std::string& folder = "/srv/plant") {
  Registered r;
  r.uuid = uuid;
  r.folder = folder;
  return r;
}

// A project task that never reads its queue until the test lets it go.
struct StuckTasks {
  std::pair<WatchSender, WatchReceiver> release = make_watch(false);
  ProjectTaskBody body() {
    // The returned function holds its own copy of the receiver, so it does not refer to this
    // object.
    WatchReceiver rx = release.second;
    return [rx](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>) -> awaitable<void> {
      // The copy lives in the coroutine frame, so the wait does not depend on the lambda once it
      // has begun. The frame also holds the channel parameter, which keeps the queue in place
      // although nobody reads it.
      WatchReceiver mine = rx;
      bool woken = co_await mine.changed();
      (void)woken;
    };
  }
  // Wakes the waiting bodies, which then return. Destroying this object is thus the way to let
  // stuck tasks end.
  ~StuckTasks() { release.first.send(true); }
};

// Keeps each Supervisor that make() creates, so that TearDown can end their tasks while the pool
// still has threads to run them. Log lines go to a string that tests read through log().
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture and can be called from pool threads, hence the mutex here and
    // in log(). TearDown installs an empty sink before the fixture goes away.
    kd::log::install([this](std::string_view line) {
      std::lock_guard guard(log_mutex_);
      log_ += line;
    });
  }
  void TearDown() override {
    // Tasks keep their Supervisor; ending them lets everything go.
    stuck_.reset();
    // The stuck tasks have to be released first, or ending them would use up the whole 10 seconds.
    // run() needs the pool's threads, so the pool is joined after this loop.
    for (auto& s : supervisors_) run(s->end_all_project_tasks(std::chrono::steady_clock::now() + 10s));
    supervisors_.clear();
    pool_.join();
    kd::log::install([](std::string_view) {});
  }

  // An empty body leaves the choice of the task to the Supervisor. Tests pass one to hold a task
  // still or to mix two kinds of task.
  std::shared_ptr<Supervisor> make(ProjectTaskBody body = {}) {
    supervisors_.push_back(Supervisor::create(SupervisorConfig{dir_.path, "/usr/bin/true", false, true, blocking_},
                                              pool_.get_executor(), std::move(body)));
    return supervisors_.back();
  }
  // Every task of this Supervisor is stuck, and they are all released together. A second call in
  // one test would release the tasks of the first, because it replaces stuck_.
  std::shared_ptr<Supervisor> make_stuck() {
    stuck_ = std::make_unique<StuckTasks>();
    return make(stuck_->body());
  }

  // Blocks the calling thread until the task is done, and get() throws again what the task threw.
  // Call it from the test thread: from a pool thread it would occupy one of the two threads the
  // task may need.
  template <class T>
  T run(awaitable<T> task) {
    return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
  }

  // Returns a copy of the handle, which stays usable after the entry has been replaced or has
  // given its handle away. An unknown project makes value() throw.
  TaskHandle task_of(Supervisor& s, const std::string& uuid) {
    return s.with_entry(uuid, [](const ProjectEntry& e) { return e.task; }).value();
  }

  std::string log() {
    std::lock_guard guard(log_mutex_);
    return log_;
  }

  TestDir dir_;
  asio::thread_pool pool_{2};
  asio::thread_pool blocking_{1};
  std::unique_ptr<StuckTasks> stuck_;
  std::vector<std::shared_ptr<Supervisor>> supervisors_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(SupervisorTest, ANewEntryStartsStoppedAndIsBroadcast) {
  auto s = make();
  // Subscribed before the first registration, so that its status is already waiting when
  // try_receive is called below.
  auto events = s->subscribe_status();
  Registered r = project("KDP_b", "/srv/plant");
  r.auto_start = true;
  r.run_from = RunFrom::last_good;
  r.publish = true;
  ProjectStatus status = s->start_project_task(r);
  // Registered second and with a slash at the end of its folder: the list must still put it first,
  // by uuid, and its name must be "other" rather than empty.
  s->start_project_task(project("KDP_a", "/srv/other/"));

  EXPECT_EQ(status.uuid, "KDP_b");
  EXPECT_EQ(status.name, "plant");
  EXPECT_EQ(status.folder, "/srv/plant");
  EXPECT_EQ(status.state, RunState::stopped);
  EXPECT_EQ(status.update, UpdateState::none);
  EXPECT_TRUE(status.auto_start);
  EXPECT_EQ(status.run_from, RunFrom::last_good);
  EXPECT_TRUE(status.publish);
  EXPECT_FALSE(status.pid || status.http_port || status.url || status.running || status.folder_version);
  EXPECT_GT(status.since_ms, 0);

  auto first = events.try_receive();
  ASSERT_TRUE(first && first->value);
  EXPECT_EQ(std::get<ProjectStatus>(*first->value).uuid, "KDP_b");

  auto all = s->all_statuses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].uuid, "KDP_a");
  EXPECT_EQ(all[0].name, "other");
  EXPECT_TRUE(s->project_status("KDP_b"));
  auto missing = s->project_status("KDP_x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code_text(), "not_found");
  EXPECT_EQ(missing.error().message(), "No such project");
}

TEST_F(SupervisorTest, TheSeventeenthCommandIsDroppedWithAWarning) {
  auto s = make_stuck();
  s->start_project_task(project("KDP_a"));
  // The task reads nothing, so these 16 commands stay in the queue and fill it. With a task that
  // reads, the count would depend on timing.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(s->send_project_command("KDP_a", command::Stop{})) << i;
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(s->send_project_command("KDP_a", command::Start{}));
  EXPECT_NE(log().find(" WARN The project's command queue is full; a command was dropped project=KDP_a\n"),
            std::string::npos);
  // A command for an unknown project is refused too, but without a warning, so the log must stay
  // exactly as it is.
  std::string before = log();
  EXPECT_FALSE(s->send_project_command("KDP_unknown", command::Stop{}));
  EXPECT_EQ(log(), before);
}

TEST_F(SupervisorTest, ACommandForAnEndedTaskIsRefusedSilently) {
  auto s = make();
  s->start_project_task(project("KDP_a"));
  EXPECT_TRUE(s->send_project_command("KDP_a", command::End{}));
  // Wait for the end before sending again; until then the queue could still accept the Stop.
  ASSERT_TRUE(run(task_of(*s, "KDP_a").wait()));
  // The task has gone with its end of the queue; the entry stays.
  EXPECT_FALSE(s->send_project_command("KDP_a", command::Stop{}));
  EXPECT_TRUE(s->project_status("KDP_a"));
  EXPECT_EQ(log(), "");
}

TEST_F(SupervisorTest, EndingOneProjectWaitsForRoomAndForItsTask) {
  auto s = make();
  s->start_project_task(project("KDP_a"));
  // Leaves up to 16 commands in front of the end, so end_project_task may have to wait until the
  // task has read some of them.
  for (int i = 0; i < 16; ++i) s->send_project_command("KDP_a", command::Stop{});
  // Taken before the call, which removes the handle from the entry. This copy is what can still
  // tell that the task finished.
  TaskHandle task = task_of(*s, "KDP_a");
  run(s->end_project_task("KDP_a"));
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(task_of(*s, "KDP_a"));  // the handle was taken; the entry stays
  // An unknown project must return at once; a wait here would hang the test.
  run(s->end_project_task("KDP_unknown"));
}

TEST_F(SupervisorTest, AReplacedEntryEndsItsTaskAndTheNewOneTakesTheCommands) {
  auto s = make();
  s->start_project_task(project("KDP_a", "/srv/old"));
  // The second registration puts a new handle in the entry, so the old task can be watched only
  // through a handle taken now.
  TaskHandle old_task = task_of(*s, "KDP_a");
  s->start_project_task(project("KDP_a", "/srv/new"));
  // The old queue closed with its entry: its task ends instead of waiting (or spinning) for ever.
  EXPECT_TRUE(run(old_task.wait_until(std::chrono::steady_clock::now() + 10s)));
  EXPECT_FALSE(task_of(*s, "KDP_a").finished());
  EXPECT_EQ(s->project_status("KDP_a")->folder, "/srv/new");
  EXPECT_TRUE(s->send_project_command("KDP_a", command::Stop{}));
}

TEST_F(SupervisorTest, TheProjectTaskAnswersReloadAndStopWhileNotRunning) {
  auto s = make();
  s->start_project_task(project("KDP_a"));
  // Sets by hand the state that Stop has to leave alone. The subscription follows it, so the first
  // event received is the one that Stop causes.
  s->update_status("KDP_a", [](ProjectEntry& e) { e.status.state = RunState::error; });
  auto events = s->subscribe_status();

  auto [sender, receiver] = new_reload_answer_channel();
  EXPECT_TRUE(s->send_project_command("KDP_a", command::Reload{"n1", std::move(sender)}));
  auto reply = run(receiver.receive());
  // Two levels: the outer value says that an answer arrived at all, the inner result is the
  // refusal itself.
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().code_text(), "invalid");
  EXPECT_EQ(reply->error().message(), "The project is not running");

  // Stop on a project in error keeps the error, and still sends its status.
  EXPECT_TRUE(s->send_project_command("KDP_a", command::Stop{}));
  auto event = run(events.receive());
  ASSERT_TRUE(event && event->value);
  EXPECT_EQ(std::get<ProjectStatus>(*event->value).state, RunState::error);

  // Start runs the project check, which a folder without a project fails: the project is in error again.
  EXPECT_TRUE(s->send_project_command("KDP_a", command::Start{}));
  auto starting = run(events.receive());
  ASSERT_TRUE(starting && starting->value);
  EXPECT_EQ(std::get<ProjectStatus>(*starting->value).state, RunState::starting);
  // The check goes on after the starting status was sent, so its outcome is polled for. The
  // message is required too, since the state alone does not tell the reason.
  EXPECT_TRUE(testing::eventually([&] {
    auto status = s->project_status("KDP_a");
    return status && status->state == RunState::error && status->message;
  }));
}

TEST_F(SupervisorTest, EndingAllTasksEndsEveryTaskAndKeepsTheEntries) {
  auto s = make();
  for (auto id : {"KDP_a", "KDP_b", "KDP_c"}) s->start_project_task(project(id));
  EXPECT_TRUE(run(s->end_all_project_tasks(std::chrono::steady_clock::now() + 10s)));
  EXPECT_EQ(s->all_statuses().size(), 3u);
  // The entry is still listed, but its task has ended and no longer takes commands.
  EXPECT_FALSE(s->send_project_command("KDP_b", command::Stop{}));
}

TEST_F(SupervisorTest, AStuckTaskWithAFullQueueCannotHoldUpTheShutDown) {
  auto s = make_stuck();
  s->start_project_task(project("KDP_a"));
  for (int i = 0; i < 16; ++i) s->send_project_command("KDP_a", command::Stop{});
  auto began = std::chrono::steady_clock::now();
  // The queue has no room and the task does not react, so the call can end only by its deadline,
  // and false reports that a task was left.
  EXPECT_FALSE(run(s->end_all_project_tasks(began + 300ms)));
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound allows 10 ms for differences in timers; the upper one is wide so that a slow
  // machine passes, yet an endless wait does not.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SupervisorTest, EndingAStuckTaskDoesNotKeepEndFromTheOthers) {
  // Set up by hand instead of with make_stuck(), which would make both projects stuck. Here KDP_a
  // gets the stuck body and KDP_b the real project task.
  stuck_ = std::make_unique<StuckTasks>();
  ProjectTaskBody stuck_body = stuck_->body();
  auto s = make([stuck_body](std::string key, std::shared_ptr<Supervisor> sup, std::shared_ptr<CommandChannel> q) {
    return key == "KDP_a" ? stuck_body(key, sup, q) : run_project_task(key, sup, q);
  });
  s->start_project_task(project("KDP_a"));
  s->start_project_task(project("KDP_b"));
  TaskHandle b = task_of(*s, "KDP_b");
  for (int i = 0; i < 16; ++i) s->send_project_command("KDP_a", command::Stop{});
  EXPECT_FALSE(run(s->end_all_project_tasks(std::chrono::steady_clock::now() + 300ms)));
  // The result above is false because of KDP_a. What counts here is that KDP_b was told to end as
  // well, so it gets time of its own to finish.
  EXPECT_TRUE(run(b.wait_until(std::chrono::steady_clock::now() + 10s)));
}

TEST_F(SupervisorTest, TheCommandLockHasOneHolderServedInOrder) {
  auto s = make();
  std::mutex m;
  std::vector<int> order;
  int holders = 0;
  int most = 0;
  // The guard belongs to the object, not to a thread: it is obtained on a pool thread and released
  // later by the test thread.
  auto first = run(s->command_lock().lock());  // held while the others ask, one after another
  std::vector<std::future<void>> done;
  std::atomic<int> asked{0};
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(
        pool_,
        [&, i]() -> awaitable<void> {
          ++asked;  // the lock is asked for in this same turn, before the coroutine first waits
          auto guard = co_await s->command_lock().lock();
          {
            // This mutex is held for the block only, not across the wait below. The coroutine may
            // resume on another thread, and a std::mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard g(m);
            order.push_back(i);
            most = std::max(most, ++holders);
          }
          // Holding the command lock for 20 ms gives a second holder, if the lock let one in, time
          // to be counted in `most`.
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          auto [ec] = co_await t.async_wait(as_tuple_awaitable);
          (void)ec;
          // Locals are destroyed in reverse order: the count drops and this mutex is released
          // before `guard` passes the command lock on. The next holder therefore starts from zero.
          std::lock_guard g(m);
          --holders;
        },
        asio::use_future));
    // The coroutines are started one at a time, and the short sleep lets each get from the counter
    // into the lock's queue. Started together, they could ask in another order than 0, 1, 2.
    ASSERT_TRUE(testing::eventually([&] { return asked == i + 1; }));
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard g(m);
    EXPECT_TRUE(order.empty());
  }
  // Assigning an empty guard gives up the lock, and the first waiter can go on.
  first = CommandLock::Guard{};
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(most, 1);
}

TEST_F(SupervisorTest, ASlowReceiverLearnsHowManyStatusesItMissed) {
  auto s = make();
  auto events = s->subscribe_status();
  // The receiver reads nothing during the loop and keeps the newest 1024 statuses. Of 1030 the
  // first 6, KDP_0 to KDP_5, are lost, so the count comes first and then KDP_6.
  for (int i = 0; i < 1030; ++i) {
    ProjectStatus st;
    st.uuid = "KDP_" + std::to_string(i);
    s->broadcast(st);
  }
  auto first = events.try_receive();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->value);
  EXPECT_EQ(first->missed, 6u);
  auto next = events.try_receive();
  ASSERT_TRUE(next && next->value);
  EXPECT_EQ(std::get<ProjectStatus>(*next->value).uuid, "KDP_6");
}

TEST_F(SupervisorTest, StatusUpdatesMoveSinceOnlyWithTheState) {
  auto s = make();
  s->start_project_task(project("KDP_a"));
  std::int64_t created = s->project_status("KDP_a")->since_ms;
  // The state stays the same, so the 5 written here is kept. It also makes the next step visible:
  // a change of state must replace it with the current time.
  s->update_status("KDP_a", [](ProjectEntry& e) { e.status.since_ms = 5; });
  EXPECT_EQ(s->project_status("KDP_a")->since_ms, 5);
  s->update_status("KDP_a", [](ProjectEntry& e) { e.status.state = RunState::starting; });
  // Not strictly greater, because both times may fall in the same millisecond.
  EXPECT_GE(s->project_status("KDP_a")->since_ms, created);
  // Missing projects are ignored.
  s->update_status("KDP_x", [](ProjectEntry& e) { e.status.state = RunState::running; });
}

// The list line keeps each status's text until the status changes: after every kind of change it is still
// the line of the generic writer over the statuses as they are now.
TEST_F(SupervisorTest, TheListLineFollowsEveryChangeOfAStatus) {
  // Stuck tasks change no status on their own, so a difference between the two lines can come only
  // from the change under test.
  auto s = make_stuck();
  auto generic = [&](std::uint64_t id) {
    return kd::control::encode_reply_line(
        kd::control::ok_reply(id, kd::control::project_statuses_to_json(s->all_statuses())));
  };
  auto listed = [&](std::uint64_t id) { return kd::control::encode_reply_line(all_statuses_reply(*s, id)); };
  EXPECT_EQ(listed(1), generic(1));
  for (const char* uuid : {"KDP_b", "KDP_a", "KDP_c"}) s->start_project_task(project(uuid));
  EXPECT_EQ(listed(2), generic(2));

  // The changes run in this order on one Supervisor, so later ones see the results of earlier
  // ones, and the removal of KDP_a must stay after the steps that use it. with_entry is listed
  // because its function may write to the status directly. Add a row for any new way to change a
  // status.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"update_status", [&] { s->update_status("KDP_a", [](ProjectEntry& e) { e.status.name = "Renamed \"a\""; }); }},
      {"set_pid", [&] { s->set_pid("KDP_b", 4242); }},
      {"set_publish_allowed", [&] { s->set_publish_allowed("KDP_c", true); }},
      {"set_run_from", [&] { ASSERT_TRUE(s->set_run_from("KDP_a", RunFrom::last_good)); }},
      {"with_entry", [&] { s->with_entry("KDP_b", [](ProjectEntry& e) { e.status.restarts = 3; }); }},
      {"with_entry_among_all",
       [&] { s->with_entry_among_all("KDP_c", [](ProjectEntry& e, const Supervisor::ProjectMap&) { e.status.url = "x"; }); }},
      {"replaced entry", [&] { s->start_project_task(project("KDP_b", "/srv/elsewhere")); }},
      {"removed entry", [&] { s->take_entry("KDP_a"); }},
  };
  std::uint64_t id = 10;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    (void)listed(id);  // the texts are kept
    change();
    // The id is the same as in the call before the change, so a line that is still the old one can
    // be told apart by its statuses alone.
    EXPECT_EQ(listed(id), generic(id));
    ++id;
  }
}

TEST_F(SupervisorTest, RunFromIsSavedOrLeftAsItWas) {
  auto s = make();
  s->start_project_task(project("KDP_a"));
  ASSERT_TRUE(s->set_run_from("KDP_a", RunFrom::last_good));
  EXPECT_EQ(s->project_status("KDP_a")->run_from, RunFrom::last_good);
  // The file has a space after the colon, unlike the reply and event texts.
  EXPECT_NE(read_file(dir_ / "projects.json").find(R"("runFrom": "lastGood")"), std::string::npos);
  EXPECT_EQ(s->set_run_from("KDP_x", RunFrom::folder).error().code_text(), "not_found");

  // projects.json cannot be replaced: the error comes back and nothing changes.
  std::filesystem::remove(dir_ / "projects.json");
  // A folder that is not empty now has the file's name, so a written file cannot take its place.
  // The real file has to be removed first for the folder to be created.
  std::filesystem::create_directories(dir_ / "projects.json" / "x");
  auto failed = s->set_run_from("KDP_a", RunFrom::folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code_text(), "internal");
  // Compares the beginning only, as the rest of the message is the system's own text.
  EXPECT_EQ(failed.error().message().rfind("Cannot write " + (dir_ / "projects.json").string() + ": ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(s->project_status("KDP_a")->run_from, RunFrom::last_good);
  // runFrom is kept twice, in the status and in the registration. A failed save must leave both at
  // the old value.
  EXPECT_EQ(s->with_entry("KDP_a", [](const ProjectEntry& e) { return e.registered.run_from; }), RunFrom::last_good);
}

TEST_F(SupervisorTest, RunningProjectsWithABrowserEntryReachTheFeed) {
  auto s = make();
  auto feed = std::make_shared<BrowserFeed>(build_browser_feed_json({}));
  s->set_browser_feed(feed);
  s->start_project_task(project("KDP_a"));
  s->start_project_task(project("KDP_b"));
  s->set_browser_entry("KDP_a", BrowserEntry{"http://localhost:8080/", std::nullopt, 1});
  s->set_browser_entry("KDP_b", BrowserEntry{"http://localhost:8081/", std::nullopt, 3});  // not kept
  for (auto id : {"KDP_a", "KDP_b"})
    s->update_status(id, [](ProjectEntry& e) {
      e.status.state = RunState::running;
      e.status.pid = 42;
    });
  auto text = feed->take(0ms);
  ASSERT_TRUE(text);
  // The expected "run" is the pid and since_ms joined by a dash, so a restart gives a new value
  // even if the pid were the same. Read it before the project is stopped, which moves since_ms.
  std::int64_t since = s->project_status("KDP_a")->since_ms;
  EXPECT_EQ(*text, R"({"projects":[{"certSha256":null,"id":")" + browser_feed_id("KDP_a") + R"(","mode":1,"run":"42-)" +
                       std::to_string(since) + R"(","url":"http://localhost:8080/"}],"v":1})");
  // The same list again is not handed over.
  s->refresh_browser_feed();
  EXPECT_FALSE(feed->take(0ms));
  s->update_status("KDP_a", [](ProjectEntry& e) { e.status.state = RunState::stopped; });
  // KDP_b is still running but was not listed, so stopping KDP_a leaves the empty list.
  EXPECT_EQ(feed->take(0ms), build_browser_feed_json({}));
}

TEST_F(SupervisorTest, TheFeedFollowsEveryChangeOfARunningProjectsRunAndNoOther) {
  struct Case {
    const char* change;
    std::function<void(ProjectEntry&)> apply;
    bool new_list;
  };
  // The feed's run is built from the pid and since_ms, and the project must be running with a pid.
  // The first three rows touch one of these; a message or a restart count does not appear in the
  // feed.
  const std::vector<Case> cases = {
      {"another process", [](ProjectEntry& e) { e.status.pid = 43; }, true},
      {"the process gone", [](ProjectEntry& e) { e.status.pid.reset(); }, true},
      {"stopping", [](ProjectEntry& e) { e.status.state = RunState::stopping; }, true},
      {"a message", [](ProjectEntry& e) { e.status.message = "note"; }, false},
      {"a restart count", [](ProjectEntry& e) { ++e.status.restarts; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto s = make();
    auto feed = std::make_shared<BrowserFeed>(build_browser_feed_json({}));
    s->set_browser_feed(feed);
    s->start_project_task(project("KDP_a"));
    s->set_browser_entry("KDP_a", BrowserEntry{"http://localhost:8080/", std::nullopt, 1});
    s->update_status("KDP_a", [](ProjectEntry& e) {
      e.status.state = RunState::running;
      e.status.pid = 42;
    });
    // Takes the list caused by the start. Left there, it would be handed over below and look like
    // the result of the change.
    ASSERT_TRUE(feed->take(0ms));
    s->update_status("KDP_a", c.apply);
    auto text = feed->take(0ms);
    ASSERT_EQ(text.has_value(), c.new_list);
    // A new list is the one the whole registry gives now.
    if (text) {
      // Builds the list again from all entries. Nothing new to take means that the list from the
      // update was already complete.
      s->refresh_browser_feed();
      EXPECT_FALSE(feed->take(0ms));
    }
  }
}

TEST_F(SupervisorTest, StartAndRestartAreRefusedWhileAPublishAppliesToTheProject) {
  // With a stuck task an accepted start stays in the queue, so the test sees the decision alone
  // and no project is run.
  auto s = make_stuck();
  s->start_project_task(project("KDP_a"));
  // Marks the project as having a publish applied to it. The mark is looked at when the command is
  // asked for, so removing it is enough for the start below to be accepted.
  s->apply_set().insert("KDP_a");
  for (auto command : {&start_project, &restart_project}) {
    auto refused = command(*s, "KDP_a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code_text(), "busy");
    EXPECT_EQ(refused.error().message(), "A new version is being published to this project; try again");
  }
  EXPECT_TRUE(stop_project(*s, "KDP_a")) << "a stop is never refused";
  s->apply_set().erase("KDP_a");
  EXPECT_TRUE(start_project(*s, "KDP_a"));
}

}  // namespace
}  // namespace kd::manager
