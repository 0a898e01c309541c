// A real Manager stopped with SIGTERM while a backup of a project waits on the PostgreSQL server on loopback
// (its users table locked by another session): a run started by backupRun is not waited for, a scheduled
// one is waited for 35 s at most, the process exits cleanly either way, and the partial archive the cut-off
// run leaves is deleted by the project's next run.
#include "backups/backup_sandbox.hpp"
#include "backups/held_table_lock.hpp"
#include "control/control_client.hpp"
#include "manager_process.hpp"
#include "supervision/supervision_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class BackupShutDownOfTheManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!sandbox.can_enter()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(sandbox.error(), "");
    data = sandbox.dir() / "data";
    socket = sandbox.dir() / "manager.sock";
    backups = sandbox.dir() / "plant-backups";
    fs::create_directories(data);
    fs::create_directories(backups);
    testing::make_built_project(sandbox.dir().path, "Plant", uuid,
                                fmt::format("INSERT INTO settings VALUES ('httpPort', '8181'), ('runtimeDatabaseHost', "
                                            "'\"{}\"'), ('runtimeDatabasePort', '{}');",
                                            sandbox.server().host(), sandbox.server().port()));
    ASSERT_EQ(testing::make_system_database(sandbox.server(), uuid), "");
  }

  void TearDown() override {
    if (!manager) return;
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(std::chrono::seconds(90)), 0) << log() << read_file(sandbox.dir() / "stderr.txt");
  }

  // Plant with a daily schedule of its folder and users: due long ago, or next due in about a day.
  void register_plant(bool due) {
    const std::time_t now = std::time(nullptr);
    const std::time_t at = now - 120;  // two minutes ago today, so next due tomorrow
    std::tm t{};
    ::gmtime_r(&at, &t);
    json schedule = {{"frequency", "daily"},
                     {"time", fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min)},
                     {"folder", backups.string()},
                     {"keep", 2},
                     {"parts", {"folder", "users"}},
                     {"createdMs", due ? 1743249600000 : static_cast<std::int64_t>(now) * 1000}};
    json projects = json::array();
    projects.push_back({{"uuid", uuid}, {"folder", (sandbox.dir() / "Plant").string()}, {"autoStart", false}, {"backup", schedule}});
    write_file(data / "projects.json", json{{"version", 1}, {"projects", projects}}.dump());
  }

  void start() {
    ::setenv("TZ", "UTC", 1);
    manager = std::make_unique<testing::ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE},
        sandbox.dir() / "stderr.txt", "", sandbox.enter());
    ::unsetenv("TZ");
    // The control socket is the last to start.
    ASSERT_TRUE(eventually([&] { return testing::ControlClient(socket.string()).connected(); }))
        << log() << read_file(sandbox.dir() / "stderr.txt");
  }
  // SIGTERM and the exit code; the Manager is gone afterwards.
  int stop(std::chrono::seconds limit) {
    manager->send(SIGTERM);
    const int code = manager->wait(limit);
    manager.reset();
    return code;
  }

  std::string log() const { return read_file(data / "logs" / "manager.log"); }
  json call(const json& request) {
    testing::ControlClient client(socket.string());
    auto reply = client.request(request.dump());
    return reply ? json::parse(*reply) : json();
  }
  json last_run() {
    const json list = call({{"v", 1}, {"id", 1}, {"cmd", "list"}});
    for (const auto& p : list["data"])
      if (p["uuid"] == uuid) return p["backup"]["lastRun"];
    return json();
  }
  std::set<std::string> names_in_backups() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backups)) names.insert(e.path().filename().string());
    return names;
  }
  std::string partial_file() const {
    for (const std::string& name : names_in_backups())
      if (name.starts_with("Plant_") && name.ends_with(".kdbak.partial")) return name;
    return "";
  }

  testing::BackupSandbox sandbox;
  const std::string uuid = testing::project_id(81);
  fs::path data, socket, backups;
  std::unique_ptr<testing::ManagerProcess> manager;
};

TEST_F(BackupShutDownOfTheManager, ARunCutShortLeavesAtMostAPartialArchiveThatTheNextRunDeletes) {
  struct Case {
    std::string what;
    bool goes_on_before_the_stop;  // the lock goes before SIGTERM: the thread is busy while the process ends
  } cases[] = {{"waiting on the server", false}, {"under way", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backups);
    fs::create_directories(backups);
    register_plant(false);
    auto lock = std::make_unique<testing::HeldTableLock>(sandbox.server(), uuid);
    ASSERT_TRUE(eventually([&] { return lock->held(); }));
    start();
    json run = call({{"v", 1}, {"id", 2}, {"cmd", "backupRun"}, {"project", "Plant"}});
    ASSERT_EQ(run["ok"], true) << run;
    ASSERT_TRUE(eventually([&] { return lock->backup_waits(); }, std::chrono::seconds(60))) << log();
    const std::string partial = partial_file();
    ASSERT_NE(partial, "") << "the archive is being written";
    const auto named_by = std::chrono::system_clock::now();  // the cut-off run's archive has its name
    if (c.goes_on_before_the_stop) lock.reset();

    // Nobody waits for a run that backupRun started: the Manager stops at once, and the backup thread with it.
    EXPECT_EQ(stop(std::chrono::seconds(60)), 0) << log() << read_file(sandbox.dir() / "stderr.txt");
    EXPECT_NE(log().find("Kelvando Runtime Manager stopped"), std::string::npos) << log();
    EXPECT_EQ(log().find("did not stop in time"), std::string::npos) << log();
    if (!c.goes_on_before_the_stop) {
      EXPECT_EQ(names_in_backups(), std::set<std::string>{partial});
    }
    const bool left = names_in_backups().count(partial) != 0;
    lock.reset();

    // An archive is named to the second of its run: a run in the second of the cut-off one, which may have
    // finished its archive, would find that name taken.
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <=
           std::chrono::floor<std::chrono::seconds>(named_by))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start();
    // To the millisecond: whole seconds would take a result the cut-off run recorded just before as this one's.
    const std::int64_t asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    run = call({{"v", 1}, {"id", 3}, {"cmd", "backupRun"}, {"project", "Plant"}});
    ASSERT_EQ(run["ok"], true) << run;
    // The cut-off run may have finished and recorded itself; this run's result is the later one.
    ASSERT_TRUE(eventually([&] { return last_run().is_object() && last_run()["atMs"].get<std::int64_t>() >= asked_ms; },
                           std::chrono::seconds(60)))
        << log();
    ASSERT_EQ(last_run()["ok"], true) << last_run();
    const std::string file = last_run()["file"];
    const std::set<std::string> names = names_in_backups();
    EXPECT_EQ(names.count(file), 1u);
    EXPECT_EQ(partial_file(), "") << "no unfinished archive is left";
    EXPECT_LE(names.size(), 2u) << "the new archive, and one the cut-off run may have finished";
    EXPECT_EQ(log().find("INFO Unfinished backup deleted file=" + partial + "\n") != std::string::npos, left) << log();
    EXPECT_EQ(stop(std::chrono::seconds(60)), 0) << log() << read_file(sandbox.dir() / "stderr.txt");
  }
}

TEST_F(BackupShutDownOfTheManager, AScheduledRunThatCannotStopHoldsTheShutDownForThirtyFiveSecondsAtMost) {
  register_plant(true);
  auto lock = std::make_unique<testing::HeldTableLock>(sandbox.server(), uuid);
  ASSERT_TRUE(eventually([&] { return lock->held(); }));
  start();
  // The scheduler's first pass, about 30 s after the start, finds Plant due.
  ASSERT_TRUE(eventually([&] { return lock->backup_waits(); }, std::chrono::seconds(90))) << log();

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(std::chrono::seconds(90)), 0) << log() << read_file(sandbox.dir() / "stderr.txt");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(35));
  EXPECT_NE(log().find("ERROR The backup scheduler did not stop in time"), std::string::npos) << log();
  EXPECT_NE(log().find("Kelvando Runtime Manager stopped"), std::string::npos) << log();
  EXPECT_NE(partial_file(), "") << "the run was cut off with the process";
}

}  // namespace
}  // namespace kd::manager
