// The status watch of a connection that falls behind the status broadcast, and after its writer has ended.
#include "control/status_watch.hpp"
#include "control/writer_queue.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kd::manager {
namespace {

using namespace std::chrono_literals;

// Runs control_watch_task on a two-thread pool against a real Supervisor and reads what it writes
// from the same WriterQueue. A test subscribes to the status broadcast first, hands the
// subscription to start_watch, and then broadcasts, so that messages sent between the two steps
// wait in the receiver. The stop pair lives as long as the fixture and is not signalled here: the
// watch ends through the closed queue instead.
class StatusWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A closed writer queue ends the watch at its next message.
    queue.close();
    // Without this message the wait below could block, since closing the queue does not wake a
    // watch that waits for a status.
    supervisor->broadcast(ProjectRemoved{"KDP_end"});
    if (task) asio::co_spawn(pool, task.wait(), asio::use_future).get();
    // The project tasks run on the pool, so they get up to five seconds to end before the
    // supervisor is released and join() waits for the remaining work.
    asio::co_spawn(pool, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + 5s), asio::use_future).get();
    supervisor.reset();
    pool.join();
  }

  void start_watch(StatusBroadcast::Receiver subscription) {
    task = spawn_task(pool.get_executor(),
                      control_watch_task(std::move(subscription), queue.sender(), supervisor, stop.second));
  }
  std::string next_line() {
    auto line = asio::co_spawn(pool, queue.receive(), asio::use_future).get();
    // A queue that yields no line gives "", so a comparison fails instead of an empty optional
    // being read.
    return line ? *line : "";
  }

  testing::TestDir dir;
  asio::thread_pool pool{2};
  asio::thread_pool blocking{1};
  std::shared_ptr<Supervisor> supervisor =
      Supervisor::create(SupervisorConfig{dir / "data", "/bin/true", false, true, blocking}, pool.get_executor());
  WriterQueue queue;
  std::pair<WatchSender, WatchReceiver> stop = make_watch(false);
  TaskHandle task;
};

TEST_F(StatusWatchTest, AWatcherThatFellBehindGetsEveryStatusInIdOrderThenWhatIsLeft) {
  // Started as b, then a, so that reading a first proves the order comes from the ids and not from
  // the starts.
  for (const char* id : {"KDP_b", "KDP_a"}) {
    Registered r;
    r.uuid = id;
    r.folder = std::string("/srv/") + id;
    supervisor->start_project_task(r);
  }
  auto subscription = supervisor->subscribe_status();
  // Five messages more than the broadcast holds, sent while nobody reads, make the receiver lose
  // its oldest ones before the watch begins.
  for (std::size_t i = 0; i < status_broadcast_capacity + 5; ++i) supervisor->broadcast(ProjectRemoved{"KDP_gone"});
  start_watch(std::move(subscription));

  EXPECT_EQ(nlohmann::json::parse(next_line())["project"]["uuid"], "KDP_a");
  EXPECT_EQ(nlohmann::json::parse(next_line())["project"]["uuid"], "KDP_b");
  EXPECT_EQ(next_line(), "{\"v\":1,\"event\":\"removed\",\"uuid\":\"KDP_gone\"}\n");
}

TEST_F(StatusWatchTest, TheNextMessageAfterTheWriterHasEndedEndsTheWatch) {
  start_watch(supervisor->subscribe_status());
  queue.close();
  supervisor->broadcast(ProjectRemoved{"KDP_x"});
  // The deadline turns a watch that does not end into a failed test rather than a hanging one.
  EXPECT_TRUE(asio::co_spawn(pool, task.wait_until(std::chrono::steady_clock::now() + 5s), asio::use_future).get());
}

}  // namespace
}  // namespace kd::manager
