// The busy check of the publish apply and rollback: a restore lease or a running backup of the project
// refuses it with project_busy and the code's own text; other projects go ahead.
#include "publish/jobs/project_busy.hpp"

#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace kd::manager {
namespace {

TEST(ProjectBusy, ARestoreLeaseOrARunningBackupRefusesTheProjectAlone) {
  testing::TestDir dir;
  asio::thread_pool pool{1}, blocking{1};
  auto supervisor =
      Supervisor::create(SupervisorConfig{dir.path, "/usr/bin/true", false, true, blocking}, pool.get_executor());
  EXPECT_TRUE(ensure_project_not_busy(*supervisor, "KDP_a"));

  supervisor->running_backups().insert("KDP_a");
  auto backing_up = ensure_project_not_busy(*supervisor, "KDP_a");
  ASSERT_FALSE(backing_up);
  EXPECT_EQ(backing_up.error().code(), "project_busy");
  EXPECT_FALSE(backing_up.error().message()) << "the code's default text is sent";
  supervisor->running_backups().erase("KDP_a");

  ASSERT_TRUE(supervisor->restore_leases().begin(
      "KDP_a", RestoreLease{LeaseToken{control::SecretText(std::string(64, 'a'))}, 1750000000, 1, false},
      supervisor->running_backups()));
  auto restoring = ensure_project_not_busy(*supervisor, "KDP_a");
  ASSERT_FALSE(restoring);
  EXPECT_EQ(restoring.error().code(), "project_busy");
  EXPECT_TRUE(ensure_project_not_busy(*supervisor, "KDP_b"));
  supervisor.reset();
  pool.join();
  blocking.join();
}

}  // namespace
}  // namespace kd::manager
