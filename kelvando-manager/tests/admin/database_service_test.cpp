// Stop and start of the Database's unit: the systemctl calls and the waits, on a clock that never sleeps.
#include "database/database_service.hpp"

#include "fake_system.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace kd::manager::admin {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RecordingRunner;

// The unit's ActiveState as a function of the time since the test began.
using StateAt = std::function<std::string(std::chrono::milliseconds)>;

// A show call is answered from state at the clock's current time, so sleeping in the code under
// test is what moves the unit on. The runner's lambda holds this: don't copy or move a fixture,
// and keep dir, clock and state declared ahead of the members that use them.
struct Fixture {
  manager::testing::TestDir dir;
  FakeClock clock;
  StateAt state;
  // state is looked up when a show call arrives, so a test may set it after construction but
  // before the first query: calling an empty std::function throws.
  RecordingRunner runner{[this](const std::vector<std::string>& call) {
    win::CommandOutput out;
    // call[0] is the program, call[1] the verb. The property is ignored, so SubState gets the same
    // answer as ActiveState.
    if (call.size() > 1 && call[1] == "show") out.out = state(clock.elapsed) + "\n";
    return out;
  }};
  ServiceControl services{runner, clock, dir.path};

  void install_unit() { manager::testing::write_file(dir / std::string(database_unit_name), "[Unit]\n"); }
  std::size_t count(std::string_view call) const {
    std::size_t n = 0;
    for (const auto& c : runner.calls) n += c == call;
    return n;
  }
};

constexpr std::string_view show_call =
    "/usr/bin/systemctl show --property=ActiveState --value kelvando-database.service";
// With --no-block systemctl returns once the job is queued, so the waiting has to come from
// repeated show calls.
constexpr std::string_view stop_call = "/usr/bin/systemctl stop --no-block kelvando-database.service";
constexpr std::string_view start_call = "/usr/bin/systemctl start --no-block kelvando-database.service";

// The switch falls on t itself: until(2000ms, a, b) gives a at 1999 ms and b at 2000 ms, and t = 0
// gives a constant b.
StateAt until(std::chrono::milliseconds t, std::string before, std::string after) {
  return [=](std::chrono::milliseconds now) { return now < t ? before : after; };
}

// One wait: how the unit's state goes, how often the stop or start is asked for, the outcome and the time.
struct WaitCase {
  const char* name;
  StateAt state;
  std::size_t requests;
  std::string error;  // empty: success
  std::chrono::milliseconds elapsed;
};

// Runs one wait on a fresh installed unit and checks what the case expects.
void run_wait_case(const WaitCase& c, Result<void, ErrorText> (*operation)(ServiceControl&), std::string_view request) {
  Fixture f;
  f.install_unit();
  f.state = c.state;
  auto outcome = operation(f.services);
  EXPECT_EQ(outcome ? "" : outcome.error().text(), c.error) << c.name;
  EXPECT_EQ(f.count(request), c.requests) << c.name;
  EXPECT_EQ(f.clock.elapsed, c.elapsed) << c.name;
  // The state is queried ahead of the request, which is how a unit already in the wanted state
  // gets none.
  EXPECT_EQ(f.runner.calls.front(), show_call) << c.name;
}

TEST(DatabaseService, NotInstalledHasNothingToStopAndCannotStart) {
  Fixture f;
  // No query is expected; with a state set, a stray one would show up in calls instead of
  // throwing.
  f.state = until(0ms, "inactive", "inactive");
  EXPECT_TRUE(stop_database_service(f.services));
  auto started = start_database_service(f.services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Cannot open the kelvando-database service: the service is not installed");
  EXPECT_TRUE(f.runner.calls.empty());
}

// Stopping gives up after 60 s with one request sent. An empty answer is not taken for stopped:
// the last case still asks for a stop and waits until inactive arrives at 1000 ms.
TEST(DatabaseService, StopWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const WaitCase cases[] = {
      {"already stopped", until(0ms, "inactive", "inactive"), 0, "", 0ms},
      {"failed counts as stopped", until(0ms, "failed", "failed"), 0, "", 0ms},
      {"stops after 2 s", until(2000ms, "deactivating", "inactive"), 1, "", 2000ms},
      {"never stops", until(0ms, "active", "active"), 1, "The kelvando-database service did not stop in time", 60000ms},
      {"query answers nonsense", until(1000ms, "", "inactive"), 1, "", 1000ms},
  };
  for (const auto& c : cases) run_wait_case(c, stop_database_service, stop_call);
}

// Right after the request a stopped state can still be the one from before the start took effect,
// so it is not final at once: turning active at 4000 ms succeeds, while a unit inactive or failed
// at 5500 ms ends the wait with an error. One that stays activating gets the full 90 s.
TEST(DatabaseService, StartWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const WaitCase cases[] = {
      {"already running", until(0ms, "active", "active"), 0, "", 0ms},
      {"runs after 3 s", until(3000ms, "activating", "active"), 1, "", 3000ms},
      {"stopped for the first 4 s, then runs", until(4000ms, "inactive", "active"), 1, "", 4000ms},
      {"stopped 5.5 s after the start", until(5500ms, "activating", "failed"), 1,
       "The kelvando-database service stopped while starting (see its log)", 5500ms},
      {"stays stopped", until(0ms, "inactive", "inactive"), 1,
       "The kelvando-database service stopped while starting (see its log)", 5500ms},
      {"never runs", until(0ms, "activating", "activating"), 1, "The kelvando-database service did not start in time",
       90000ms},
  };
  for (const auto& c : cases) run_wait_case(c, start_database_service, start_call);
}

TEST(DatabaseService, AFailedUnitWaitingForItsRestartHasStopped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  manager::testing::TestDir dir;
  FakeClock clock;
  // Fixture gives one answer to both properties, so this test has its own runner. systemd reports
  // a failed unit waiting for its automatic restart as activating; the SubState auto-restart tells
  // it from a normal start.
  RecordingRunner runner([&](const std::vector<std::string>& call) {
    win::CommandOutput out;
    bool sub_state = call.size() > 2 && call[2] == "--property=SubState";
    if (call.size() > 1 && call[1] == "show") out.out = sub_state ? "auto-restart\n" : "activating\n";
    return out;
  });
  ServiceControl services(runner, clock, dir.path);
  manager::testing::write_file(dir / std::string(database_unit_name), "[Unit]\n");
  auto started = start_database_service(services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "The kelvando-database service stopped while starting (see its log)");
  EXPECT_EQ(clock.elapsed, 5500ms);  // not the 90 s of a unit that never runs
}

}  // namespace
}  // namespace kd::manager::admin
