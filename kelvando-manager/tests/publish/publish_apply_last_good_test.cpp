// The last good copy an apply saves, against a real Manager running the fake Runtime: built while the
// Runtime still runs and put in place after the stop; built again after the stop when the folder changed
// meanwhile, so that it holds what the folder held then; and a copy that cannot be written fails the apply
// with nothing stopped.
#include "publish_apply_fixture.hpp"

#include <sys/mount.h>
#include <sched.h>

#include <thread>

namespace kd::manager {
namespace {

using testing::FileSet;
using testing::HttpAnswer;
using testing::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

class PublishApplyLastGoodTest : public testing::PublishApplyFixture {
 protected:
  // The project's status events from a watch, until one in `state` (its sinceMs), or none.
  static std::optional<std::int64_t> until(testing::ControlClient& watcher, const std::string& state) {
    while (auto line = watcher.read_line(std::chrono::seconds(30))) {
      json event = json::parse(*line);
      if (event["event"] == "status" && event["project"]["state"] == state)
        return event["project"]["sinceMs"].get<std::int64_t>();
    }
    return std::nullopt;
  }
  std::int64_t taken_ms() const {
    return json::parse(read_file(data / id / "last-good" / "last-good.json"))["takenMs"].get<std::int64_t>();
  }
  json listed() const { return control(R"({"v":1,"id":3,"cmd":"list"})")["data"][0]; }
};

TEST_F(PublishApplyLastGoodTest, TheCopyIsBuiltBeforeTheStopAndAgainAfterItWhenTheFolderChanged) {
  put_file(folder / "images" / "pic.png", "the picture that ran\n");
  start_manager();
  start_project();
  // From the next start on, the fake Runtime takes three seconds to stop.
  set_script({"on-stop delay 3000", testing::running_line()});

  // Nothing changes in the folder while the Runtime stops: the copy built before the stop goes in place.
  testing::ControlClient watcher(socket.string());
  ASSERT_TRUE(watcher.request(R"({"v":1,"id":9,"cmd":"watch"})"));
  HttpAnswer applied = apply(committed_staging(next_version({{"images/one.png", "one\n"}}), written_seq()));
  ASSERT_EQ(applied.status, 200u) << applied.body << log();
  auto stopping = until(watcher, "stopping");
  ASSERT_TRUE(stopping);
  EXPECT_LE(taken_ms(), *stopping) << "taken before the stop";
  EXPECT_EQ(read_file(data / id / "last-good" / "Plant" / "images" / "pic.png"), "the picture that ran\n");
  EXPECT_FALSE(fs::exists(data / id / "last-good" / "Plant" / "images" / "one.png"));
  ASSERT_TRUE(until(watcher, "running"));

  // A file of the running version rewritten while the Runtime stops: the copy is taken again after the stop.
  std::string staging = committed_staging(next_version({{"images/two.png", "two\n"}}), written_seq());
  std::thread applying([&] { applied = apply(staging); });
  stopping = until(watcher, "stopping");
  put_file(folder / "images" / "pic.png", "the picture rewritten while the Runtime stopped\n");
  auto stopped = until(watcher, "stopped");
  applying.join();
  ASSERT_TRUE(stopping && stopped);
  ASSERT_EQ(applied.status, 200u) << applied.body << log();
  EXPECT_GE(taken_ms(), *stopped) << "taken after the stop";
  EXPECT_EQ(read_file(data / id / "last-good" / "Plant" / "images" / "pic.png"),
            "the picture rewritten while the Runtime stopped\n");
  EXPECT_TRUE(fs::exists(data / id / "last-good" / "Plant" / "images" / "one.png"));
  EXPECT_FALSE(fs::exists(data / id / "last-good.tmp"));
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(data / id / "last-good.old"); })) << "the replaced copy goes";
}

TEST_F(PublishApplyLastGoodTest, ACopyThatCannotBeWrittenFailsTheApplyWithNothingStopped) {
  // The state folder on a file system of 1 MiB (in the Manager's own mount namespace), the project larger.
  put_file(folder / "images" / "large.png", std::string(4 << 20, 'p'));
  const std::string script = read_file(data / id / "fake-script.txt");
  const fs::path state = data / id;
  in_manager_child = [state, script] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return false;
    testing::write_file(state / "fake-script.txt", script);
    return true;
  };
  start_manager();
  start_project();
  const json before = listed();

  const FileSet files = folder_files();
  std::string staging = committed_staging(next_version({{"images/one.png", "one\n"}}), 0, true);
  HttpAnswer failed = apply(staging);
  ASSERT_EQ(failed.status, 500u) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error"], "apply_failed");
  EXPECT_EQ(json::parse(failed.body)["message"], testing::apply_kept_previous_message);
  EXPECT_NE(log().find("Publish apply failed: cannot back up the current version: "), std::string::npos) << log();
  const json after = listed();
  EXPECT_EQ(after["state"], "running");
  EXPECT_EQ(after["pid"], before["pid"]) << "the Runtime was never stopped";
  EXPECT_EQ(hashes(folder_files()), hashes(files));
  EXPECT_FALSE(fs::exists(apply_dir()));
  // The staging stays committed: the same apply is tried again.
  EXPECT_EQ(apply(staging).status, 500u);
}

}  // namespace
}  // namespace kd::manager
