// A real Manager in a console runs the fake Runtime for a `start` on its control socket and stops it again,
// and runs more projects than the limit of open files it was started with allows.
#include "control/control_client.hpp"
#include "supervision/supervision_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
namespace fs = std::filesystem;

TEST(ManagerSupervision, StartAndStopOverTheControlSocket) {
  testing::TestDir dir;
  fs::path data = dir / "data";
  fs::path socket = dir / "manager.sock";
  std::string id = testing::project_id(40);
  fs::path folder = testing::make_checked_project(dir.path, "Plant", id, 8140);
  fs::create_directories(data / id);
  testing::write_file(data / id / "fake-script.txt", testing::running_line() + "\n");
  // With autoStart off, the project stays stopped until the start command below. The extra pair of
  // braces makes projects an array of one object.
  testing::write_file(data / "projects.json",
                      json{{"version", 1}, {"projects", {{{"uuid", id}, {"folder", folder.string()}, {"autoStart", false}}}}}.dump());

  testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                   KD_FAKE_RUNTIME_EXE},
                                  dir / "stderr.txt");
  // The requests below connect without retrying, so the Manager must have reported its start
  // first.
  ASSERT_TRUE(eventually([&] { return read_file(data / "logs" / "manager.log").find("Manager started") != std::string::npos; }));

  // A new connection is made for each request. Without a reply the result is a null json, and
  // indexing that through the non-const operator adds the missing levels, so state() gives null
  // and the polling goes on instead of throwing.
  auto call = [&](const std::string& request) {
    testing::ControlClient client(socket.string());
    auto reply = client.request(request);
    return reply ? json::parse(*reply) : json();
  };
  auto state = [&] { return call(R"({"v":1,"id":2,"cmd":"list"})")["data"][0]; };

  json started = call(R"({"v":1,"id":1,"cmd":"start","project":"Plant"})");
  ASSERT_TRUE(started["ok"]) << started;
  ASSERT_TRUE(eventually([&] { return state()["state"] == "running"; })) << state();
  json running = state();
  ASSERT_TRUE(running["pid"].is_number());
  // The pid in runtime.log must be the one the list command reports, which ties the log entry to
  // this run.
  EXPECT_NE(read_file(ProjectStateDir(data, id).runtime_log()).find(fmt::format(" MANAGER Kelvando Runtime started (pid {})\n",
                                                                   running["pid"].get<std::uint32_t>())),
            std::string::npos);
  auto record = read_file(data / id / "fake-record.txt");
  EXPECT_NE(record.find("arg --stop-on-stdin-eof\n"), std::string::npos) << record;
  EXPECT_NE(record.find("env NO_COLOR=1\n"), std::string::npos) << record;

  json stopped = call(R"({"v":1,"id":3,"cmd":"stop","project":"Plant"})");
  ASSERT_TRUE(stopped["ok"]) << stopped;
  ASSERT_TRUE(eventually([&] { return state()["state"] == "stopped"; })) << state();
  // The stop reaches the Runtime as a line on its standard input, followed by the end of that
  // input.
  EXPECT_EQ(read_file(data / id / "fake-stdin.txt"), "line stop\neof\n");

  manager.send(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

// Each running project holds five descriptors: twenty need more than a soft limit of 64 allows. The Manager
// raises its own to the hard limit and gives its Runtimes the one it was started with; a hard limit too low
// for a full Manager is told in its log.
TEST(ManagerSupervision, RunsMoreProjectsThanItsStartingLimitOfOpenFilesAllows) {
  // 20 projects at five descriptors need 100, well over the soft limit of 64.
  constexpr int projects = 20;
  // Both hard limits leave room for the 100 descriptors of this test, so the projects run in both
  // cases. 4096 also covers the 2048 of a full Manager, while 256 does not and brings the warning.
  struct Case {
    rlim_t hard;
    bool warned;
  } cases[] = {{4096, false}, {256, true}};
  // The project folders serve both cases; the data folder is made anew in the loop, so no
  // fake-record.txt of the first case can satisfy the second.
  testing::TestDir folders;
  json registered = json::array();
  for (int i = 0; i < projects; ++i) {
    std::string id = testing::project_id(i);
    fs::path folder = testing::make_checked_project(folders.path, fmt::format("Plant{:02d}", i), id, 8200 + i);
    registered.push_back({{"uuid", id}, {"folder", folder.string()}, {"autoStart", true}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hard);
    testing::TestDir dir;
    fs::path data = dir / "data";
    fs::path socket = dir / "manager.sock";
    for (int i = 0; i < projects; ++i) {
      fs::create_directories(data / testing::project_id(i));
      testing::write_file(data / testing::project_id(i) / "fake-script.txt", testing::running_line() + "\n");
    }
    testing::write_file(data / "projects.json", json{{"version", 1}, {"projects", registered}}.dump());
    const rlim_t hard = c.hard;
    testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                     KD_FAKE_RUNTIME_EXE},
                                    dir / "stderr.txt", "", [hard] {
                                      // Soft limit 64, hard limit from the case. A false result
                                      // reports that setrlimit failed.
                                      struct rlimit low {64, hard};
                                      return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
                                    });
    auto list = [&] {
      testing::ControlClient client(socket.string());
      auto reply = client.request(R"({"v":1,"id":1,"cmd":"list"})");
      return reply ? json::parse(*reply) : json();
    };
    auto running = [&] {
      int n = 0;
      const json all = list();
      // The const json must be checked first: looking up a missing key in it with operator[] is
      // undefined.
      if (!all.is_object() || !all.contains("data")) return 0;
      for (const auto& p : all["data"]) n += p["state"] == "running";
      return n;
    };
    ASSERT_TRUE(eventually([&] { return running() == projects; }, std::chrono::seconds(120))) << list();
    for (int i = 0; i < projects; ++i) {
      fs::path record = data / testing::project_id(i) / "fake-record.txt";
      ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
      // The Runtime sees the soft limit of 64 again, although the Manager raised its own. The
      // leading line break makes the match start at the beginning of a line.
      EXPECT_NE(read_file(record).find(fmt::format("\nnofile 64 {}\n", c.hard)), std::string::npos) << read_file(record);
    }
    const std::string log = read_file(data / "logs" / "manager.log");
    const std::string warning =
        fmt::format("The Manager may open at most {} files (RLIMIT_NOFILE), fewer than the 2048 that 256 running "
                    "projects need; some projects may fail to start.", c.hard);
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
    manager.send(SIGTERM);
    // Twenty Runtimes have to end first, hence the longer wait.
    EXPECT_EQ(manager.wait(std::chrono::seconds(60)), 0);
  }
}

}  // namespace
}  // namespace kd::manager
