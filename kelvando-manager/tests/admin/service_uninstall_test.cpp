// uninstall's wait for a stopping service, on a clock that never sleeps: a service that does not stop in
// 45 s is still removed; one that is already stopped is not asked to stop.
#include "admin/service_install.hpp"

#include "admin_sandbox.hpp"
#include "fake_system.hpp"

#include <gtest/gtest.h>

namespace kd::manager::admin {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::string state;  // what every query answers
  std::string out;
  std::chrono::milliseconds waited;
  std::size_t queries;
};

TEST(ServiceUninstall, WaitsAtMost45Seconds) {
  testing::AdminSandbox box;  // the event source is removed from its real place
  if (!box.entered()) GTEST_SKIP() << "needs root (mount namespace)";
  const std::string removed =
      "Removed service \"Kelvando Runtime Manager\" (project registry, logs and the \"kelvando-operators\" group "
      "are kept)\n";
  const Case cases[] = {
      {"never stops", "deactivating", "Stopping the service (running projects stop first)...\n" + removed, 45000ms, 91},
      {"already stopped", "failed", removed, 0ms, 1},
      {"state not known", "maintenance", removed, 0ms, 1},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    testing::RecordingRunner runner([&](const std::vector<std::string>& call) {
      win::CommandOutput out;
      if (call[1] == "show") out.out = c.state + "\n";
      return out;
    });
    ServiceControl services(runner, clock, box.scratch());
    manager::testing::write_file(box.scratch() / "kelvando-runtime.service", "[Unit]\n");
    ::testing::internal::CaptureStdout();
    int code = uninstall_service(services);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name;
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(clock.elapsed, c.waited) << c.name;
    std::size_t queries = 0;
    for (const auto& call : runner.calls) queries += call.find(" show ") != std::string::npos;
    EXPECT_EQ(queries, c.queries) << c.name;
    EXPECT_EQ(runner.calls.back(), "/usr/bin/systemctl daemon-reload") << c.name;
    EXPECT_FALSE(std::filesystem::exists(box.scratch() / "kelvando-runtime.service")) << c.name;
  }
}

}  // namespace
}  // namespace kd::manager::admin
