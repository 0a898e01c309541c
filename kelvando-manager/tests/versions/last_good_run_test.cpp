// Runs of the fake Runtime that keep versions: the record of the loaded build, the last good copy saved
// after a good start, and a run from that copy.
#include "versions/good_run_fixture.hpp"

#include "versions/record.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::running_line;
using testing::runtime_line;
using testing::project_argument;
using testing::SupervisionRig;

// Takes status events of the project until one shows a lastGood block.
std::optional<ProjectStatus> wait_for_last_good(SupervisionRig& rig, const std::string& uuid) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    while (auto event = rig.events.try_receive()) {
      if (!event->value) continue;
      auto* status = std::get_if<ProjectStatus>(&*event->value);
      if (status && status->uuid == uuid && status->last_good) return *status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no lastGood block appeared";
  return std::nullopt;
}

TEST(LastGoodRun, AGoodStartRecordsTheBuildSavesACopyAndTheCopyCanBeRun) {
  SupervisionRig rig;
  auto project = testing::add_loading_project(rig, 40, "Plant", 8140);
  const std::string& uuid = project.uuid;

  rig.send(uuid, command::Start{});
  auto saved = wait_for_last_good(rig, uuid);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->last_good->sha256, project.hash);
  EXPECT_TRUE(std::filesystem::is_regular_file(rig.state_dir(uuid) / "last-good" / "last-good.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(rig.state_dir(uuid) / "last-good" / "Plant" / "Plant.kdp"));
  auto record = read_version_record(rig.state_dir(uuid));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kdp_sha256, project.hash);
  // The status of every later read shows the copy too.
  auto status = rig.supervisor->project_status(uuid);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->last_good);
  EXPECT_EQ(status->last_good->sha256, project.hash);

  rig.send(uuid, command::Stop{});
  ASSERT_TRUE(rig.wait_for(uuid, RunState::stopped));
  ASSERT_TRUE(rig.supervisor->set_run_from(uuid, RunFrom::last_good));
  rig.send(uuid, command::Start{});
  auto from_copy = rig.wait_for(uuid, RunState::running);
  ASSERT_TRUE(from_copy);
  EXPECT_EQ(from_copy->run_from, RunFrom::last_good);
  EXPECT_EQ(project_argument(rig, uuid), (rig.state_dir(uuid) / "last-good" / "Plant").string());
}

TEST(LastGoodRun, ARunningLineBeforeTheLoadedLineSavesNothing) {
  SupervisionRig rig;
  auto id = rig.add(41, "Plant", 8141, {running_line()});
  rig.send(id, command::Start{});
  ASSERT_TRUE(rig.wait_for(id, RunState::running));
  rig.send(id, command::Stop{});
  ASSERT_TRUE(rig.wait_for(id, RunState::stopped));
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir(id) / "last-good"));
  EXPECT_FALSE(load_last_good_info(rig.state_dir(id)));
}

}  // namespace
}  // namespace kd::manager
