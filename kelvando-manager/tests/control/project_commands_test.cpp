// The project commands inside one process: a failed save after add, a remove whose task does not end, the
// limits of the last-good deletion, project lookup and port conflicts, and the project check.
#include "control/project_commands.hpp"
#include "fixture_project.hpp"
#include "supervisor/project_check.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using testing::make_built_project;
using testing::TestDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A project task that never looks at its queue until the test ends.
awaitable<void> stuck_task(std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>,
                           std::shared_ptr<WatchReceiver> release) {
  WatchReceiver mine = *release;
  (void)co_await mine.changed();
}

class ProjectCommandsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release.first.send(true);
    for (auto& s : supervisors) run(s->end_all_project_tasks(std::chrono::steady_clock::now() + 5s));
    supervisors.clear();
    pool.join();
    blocking.join();
  }

  ControlContext make(fs::path data_dir, bool stuck = false) {
    ProjectTaskBody body;
    if (stuck) {
      auto rx = std::make_shared<WatchReceiver>(release.second);
      body = [rx](std::string key, std::shared_ptr<Supervisor> s, std::shared_ptr<CommandChannel> q) {
        return stuck_task(std::move(key), std::move(s), std::move(q), rx);
      };
    }
    supervisors.push_back(
        Supervisor::create(SupervisorConfig{std::move(data_dir), "/bin/true", false, true, blocking}, pool.get_executor(), body));
    return ControlContext{supervisors.back(), nullptr};
  }

  template <class T>
  T run(awaitable<T> task) {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
  }

  static Registered record(const std::string& uuid, const std::string& folder) {
    Registered r;
    r.uuid = uuid;
    r.folder = folder;
    return r;
  }

  TestDir dir;
  asio::thread_pool pool{2};
  asio::thread_pool blocking{2};
  std::pair<WatchSender, WatchReceiver> release = make_watch(false);
  std::vector<std::shared_ptr<Supervisor>> supervisors;
};

TEST_F(ProjectCommandsTest, AFailedSaveAfterAddLeavesNoProjectAndTellsNoWatcher) {
  auto folder = make_built_project(dir.path, "Plant");
  testing::write_file(dir / "not-a-folder", "");
  auto context = make(dir / "not-a-folder");
  auto watcher = context.supervisor->subscribe_status();

  auto added = run(add_project(context, folder.string(), false));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), ErrorCode::internal);
  EXPECT_NE(added.error().message().find("Cannot write"), std::string::npos) << added.error().message();
  EXPECT_TRUE(context.supervisor->all_statuses().empty());
  EXPECT_FALSE(watcher.try_receive());
}

TEST_F(ProjectCommandsTest, RemoveDoesNotWaitForeverForATaskThatDoesNotEnd) {
  auto context = make(dir / "data", true);
  context.supervisor->start_project_task(record("KDP_a", "/srv/a"));
  auto watcher = context.supervisor->subscribe_status();

  auto start = std::chrono::steady_clock::now();
  auto removed = run(remove_project(context, "KDP_a", 200ms));
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(context.supervisor->all_statuses().empty());
  auto event = watcher.try_receive();
  ASSERT_TRUE(event && event->value);
  EXPECT_EQ(std::get<ProjectRemoved>(*event->value).uuid, "KDP_a");
  // The command lock was given back.
  auto lock = run(context.supervisor->command_lock().lock());
  EXPECT_TRUE(lock);
}

TEST_F(ProjectCommandsTest, LastGoodCopiesAreDeletedOnlyInsideTheDataFolder) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "outside" / "last-good");
  fs::create_directories(dir / "target" / "last-good");
  fs::create_symlink(dir / "target", dir / "data" / "KDP_link");
  delete_last_good_copies(dir / "data", "../outside");
  delete_last_good_copies(dir / "data", "KDP_link");
  EXPECT_TRUE(fs::exists(dir / "outside" / "last-good"));
  EXPECT_TRUE(fs::exists(dir / "target" / "last-good"));

  fs::create_directories(dir / "data" / "KDP_real" / "last-good.old" / "x");
  fs::create_directories(dir / "data" / "KDP_real" / "logs");
  testing::write_file(dir / "data" / "KDP_real" / "publish-version.json", "{}");
  delete_last_good_copies(dir / "data", "KDP_real");
  EXPECT_FALSE(fs::exists(dir / "data" / "KDP_real" / "last-good.old"));
  EXPECT_FALSE(fs::exists(dir / "data" / "KDP_real" / "publish-version.json"));
  EXPECT_TRUE(fs::exists(dir / "data" / "KDP_real" / "logs"));
}

TEST_F(ProjectCommandsTest, ProjectsAreFoundByIdNameOrFolder) {
  auto context = make(dir / "data");
  Supervisor& s = *context.supervisor;
  s.start_project_task(record("KDP_a", "/srv/Plant"));
  s.start_project_task(record("KDP_b", "/srv/Mill"));
  s.start_project_task(record("KDP_c", "/srv/mill"));
  struct Case {
    std::string text;
    std::string found;  // or "code: message"
  };
  const std::vector<Case> cases{
      {"KDP_a", "KDP_a"},
      {"kdp_a", "not_found: No registered project \"kdp_a\""},
      {"PLANT", "KDP_a"},
      {"/srv/plant//", "KDP_a"},
      {"/srv/plant\\", "KDP_a"},
      {"MILL", "conflict: More than one project is named \"MILL\"; use its id"},
      {"KDP_c", "KDP_c"},
      {"nope", "not_found: No registered project \"nope\""},
  };
  for (const auto& c : cases) {
    auto found = find_project_by_name(s, c.text);
    std::string got = found ? *found : fmt::format("{}: {}", found.error().code_text(), found.error().message());
    EXPECT_EQ(got, c.found) << c.text;
  }
}

TEST_F(ProjectCommandsTest, PortConflictsFollowIdOrderAndTheActiveOnlyRule) {
  auto context = make(dir / "data");
  Supervisor& s = *context.supervisor;
  for (const char* id : {"KDP_a", "KDP_b", "KDP_c"}) s.start_project_task(record(id, std::string("/srv/") + id));
  s.update_status("KDP_b", [](ProjectEntry& e) {
    e.status.name = std::string("B");
    e.status.http_port = 8080;
    e.status.https_port = 8443;
  });
  s.update_status("KDP_c", [](ProjectEntry& e) {
    e.status.name = std::string("C");
    e.status.http_port = 8443;
    e.status.state = RunState::running;
  });
  const std::vector<std::uint16_t> ports{8443, 8080};
  auto any = find_port_conflict(s, "KDP_a", ports, false);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->name, "B");
  EXPECT_EQ(any->port, 8443);
  auto active = find_port_conflict(s, "KDP_a", ports, true);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->name, "C");
  EXPECT_FALSE(find_port_conflict(s, "KDP_c", std::vector<std::uint16_t>{8443}, true));
}

TEST_F(ProjectCommandsTest, TheProjectCheckTellsItsFailuresApartAndReadsTheCertificate) {
  auto check = [](const fs::path& p) {
    auto r = check_project_folder(p.string());
    return r ? std::string("ok") : fmt::format("{}: {}", r.error().code_text(), r.error().message());
  };
  EXPECT_EQ(check(dir / "missing"), "not_found: Project folder does not exist");
  fs::create_directories(dir / "Empty");
  EXPECT_EQ(check(dir / "Empty"), "invalid: Cannot open the project: Project file \"Empty.kdp\" was not found in the project folder");
  testing::write_file(dir / "file", "");
  EXPECT_EQ(check(dir / "file"), "invalid: Cannot read the project folder (not a directory)");

  // A PEM file whose first section is a key and whose second a certificate: the certificate's bytes count.
  testing::write_file(dir / "site.pem",
                      "-----BEGIN PRIVATE KEY-----\nd29ybGQ=\n-----END PRIVATE KEY-----\n"
                      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
  auto folder = make_built_project(dir.path, "Plant", kd::project::fixture::test_project_uuid,
                                   fmt::format("INSERT INTO settings VALUES ('httpsActive', 'true'), ('httpsPort', '8443'),"
                                               " ('certificateFile', '\"{}\"');",
                                               (dir / "site.pem").string()));
  auto checked = check_project_folder(folder.string());
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->uuid, kd::project::fixture::test_project_uuid);
  EXPECT_EQ(checked->name, "Plant");
  EXPECT_EQ(checked->folder, fs::canonical(folder).string());
  EXPECT_TRUE(checked->https);
  EXPECT_EQ(checked->https_port, 8443);
  EXPECT_EQ(checked->cert_sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // Without HTTPS no fingerprint is read; a build that is missing fails the check.
  auto plain = make_built_project(dir / "plain", "Mill");
  fs::remove_all(plain / "pages");
  EXPECT_EQ(check(plain), "invalid: Project is not built (Build the project in Kelvando Studio)");
}

TEST(DisplayPath, DropsTheVerbatimPrefixOnly) {
  EXPECT_EQ(display_path("\\\\?\\C:\\a"), "C:\\a");
  EXPECT_EQ(display_path("/srv/a"), "/srv/a");
  EXPECT_EQ(display_path("\\\\?\\"), "");
}

}  // namespace
}  // namespace kd::manager
