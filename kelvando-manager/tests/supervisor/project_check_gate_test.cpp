// The gate of the project checks: never more at once than its places, every place given back, the freed
// memory handed back once a run of checks is over, and a real check through it.
#include "supervisor/project_check_gate.hpp"

#include "manager_process.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kd::manager {
namespace {

TEST(ProjectCheckGate, RunsNoMoreJobsAtOnceThanItsPlacesAndGivesEveryPlaceBack) {
  struct Case {
    std::size_t places;
    int jobs;
  } cases[] = {{1, 6}, {2, 12}, {3, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.places);
    asio::thread_pool tasks(4);
    asio::thread_pool pool(8);
    ProjectCheckGate gate(tasks.get_executor(), c.places);
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    auto job = [&] {
      const int running = ++now;
      for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --now;
      return 1;
    };
    std::vector<std::future<Result<int, BlockingFailure>>> done;
    for (int i = 0; i < c.jobs; ++i) done.push_back(asio::co_spawn(tasks, gate.run(pool, job), asio::use_future));
    for (auto& f : done) {
      auto r = f.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 1);
    }
    // The pool has more threads than places: only the gate keeps the jobs to their number.
    EXPECT_LE(most.load(), static_cast<int>(c.places));
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(gate.running(), 0u);
  }
}

TEST(ProjectCheckGate, FreedMemoryGoesBackOnceAfterARunOfChecksNotAfterEach) {
  asio::thread_pool tasks(2);
  asio::thread_pool pool(2);
  ProjectCheckGate gate(tasks.get_executor(), 1, std::chrono::seconds(2));
  // One check after another, as 256 start commands in a row give them: none is followed by a hand-back.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(asio::co_spawn(tasks, gate.run(pool, [] { return 1; }), asio::use_future).get());
  EXPECT_EQ(gate.trims(), 0u);
  // Once the checks rest, the hand-back comes, and only one.
  ASSERT_TRUE(testing::eventually([&] { return gate.trims() == 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(gate.trims(), 1u);
}

TEST(ProjectCheckGate, AJobThatThrowsIsAFailureAndFreesItsPlace) {
  asio::thread_pool tasks(2);
  asio::thread_pool pool(2);
  ProjectCheckGate gate(tasks.get_executor(), 1);
  auto thrown = asio::co_spawn(tasks, gate.run(pool, []() -> int { throw std::runtime_error("boom"); }), asio::use_future).get();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "A blocking job failed (boom)");
  // The one place is free again: the next job runs.
  auto next = asio::co_spawn(tasks, gate.run(pool, [] { return 2; }), asio::use_future).get();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2);
}

TEST(ProjectCheckGate, AFolderCheckGoesThroughTheGate) {
  testing::TestDir dir;
  asio::thread_pool tasks(2);
  asio::thread_pool pool(2);
  ProjectCheckGate gate(tasks.get_executor(), 1);
  auto checked = asio::co_spawn(tasks, gate.check(pool, (dir / "missing").string()), asio::use_future).get();
  ASSERT_TRUE(checked);
  ASSERT_FALSE(*checked);
  EXPECT_EQ(checked->error().message(), "Project folder does not exist");
}

}  // namespace
}  // namespace kd::manager
