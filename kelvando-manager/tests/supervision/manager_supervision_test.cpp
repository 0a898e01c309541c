// A real Manager in a console runs the fake Runtime for a `start` on its control socket and stops it again.
#include "control/control_client.hpp"
#include "supervision/supervision_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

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
  testing::write_file(data / "projects.json",
                      json{{"version", 1}, {"projects", {{{"uuid", id}, {"folder", folder.string()}, {"autoStart", false}}}}}.dump());

  testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                   KD_FAKE_RUNTIME_EXE},
                                  dir / "stderr.txt");
  ASSERT_TRUE(eventually([&] { return read_file(data / "logs" / "manager.log").find("Manager started") != std::string::npos; }));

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
  EXPECT_NE(read_file(ProjectStateDir(data, id).runtime_log()).find(fmt::format(" MANAGER Kelvando Runtime started (pid {})\n",
                                                                   running["pid"].get<std::uint32_t>())),
            std::string::npos);
  auto record = read_file(data / id / "fake-record.txt");
  EXPECT_NE(record.find("arg --stop-on-stdin-eof\n"), std::string::npos) << record;
  EXPECT_NE(record.find("env NO_COLOR=1\n"), std::string::npos) << record;

  json stopped = call(R"({"v":1,"id":3,"cmd":"stop","project":"Plant"})");
  ASSERT_TRUE(stopped["ok"]) << stopped;
  ASSERT_TRUE(eventually([&] { return state()["state"] == "stopped"; })) << state();
  EXPECT_EQ(read_file(data / id / "fake-stdin.txt"), "line stop\neof\n");

  manager.send(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
}  // namespace kd::manager
