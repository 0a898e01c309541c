// IDE sessions of a real Manager over its control socket, with the fake Runtime: the attach and its tail,
// ideStart answered once the project runs, the IDE monitor and its proof, and reload.
#include "control/control_client.hpp"
#include "supervision/supervision_fixture.hpp"
#include "supervisor/monitor_token.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::ControlClient;
using testing::eventually;
using testing::read_file;
using testing::running_line;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Project {
  std::string name;
  std::string id;
  std::vector<std::string> script;
};

class IdeSessionTest : public ::testing::Test {
 protected:
  // Registers the projects (none started) and starts a Manager that runs the fake Runtime.
  void start(const std::vector<Project>& projects) {
    json list = json::array();
    int port = 8300;
    for (const auto& p : projects) {
      fs::path folder = testing::make_checked_project(dir.path, p.name, p.id, port++);
      fs::create_directories(data / p.id);
      std::string script;
      for (const auto& line : p.script) script += line + "\n";
      testing::write_file(data / p.id / "fake-script.txt", script);
      list.push_back({{"uuid", p.id}, {"folder", folder.string()}, {"autoStart", false}});
    }
    testing::write_file(data / "projects.json", json{{"version", 1}, {"projects", list}}.dump());
    manager.emplace(std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(),
                                             "--runtime", KD_FAKE_RUNTIME_EXE},
                    dir / "stderr.txt");
    ASSERT_TRUE(eventually([&] { return read_file(data / "logs" / "manager.log").find("Manager started") != std::string::npos; }));
  }
  void TearDown() override {
    if (!manager) return;
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(), 0);
  }

  ControlClient connect() { return ControlClient(socket.string()); }

  // Every line up to and including the reply with this id; the reply is the last.
  static std::vector<json> until_reply(ControlClient& client, std::uint64_t id, std::chrono::milliseconds limit = 20s) {
    std::vector<json> lines;
    for (;;) {
      auto line = client.read_line(limit);
      if (!line) {
        ADD_FAILURE() << "no reply " << id;
        return lines;
      }
      lines.push_back(json::parse(*line));
      if (lines.back().contains("id") && lines.back()["id"] == id) return lines;
    }
  }
  static json reply_to(ControlClient& client, const json& request) {
    EXPECT_TRUE(client.send_line(request.dump()));
    return until_reply(client, request["id"].get<std::uint64_t>()).back();
  }
  static std::vector<json> events_named(const std::vector<json>& lines, const std::string& name) {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.value("event", "") == name) out.push_back(l);
    return out;
  }
  static json request(std::uint64_t id, const std::string& cmd, const std::string& project) {
    return json{{"v", 1}, {"id", id}, {"cmd", cmd}, {"project", project}};
  }
  static json session_request(std::uint64_t id, const std::string& project, int tail = 0) {
    return json{{"v", 1}, {"id", id}, {"cmd", "ideSession"}, {"project", project}, {"tail", tail}};
  }

  // The token the fake Runtime was given on its first input line.
  std::string token_given(const std::string& id) {
    auto input = read_file(data / id / "fake-stdin.txt");
    auto at = input.find("line monitor ");
    if (at == std::string::npos) return "";
    return input.substr(at + 13, 64);
  }

  testing::TestDir dir;
  fs::path data = dir / "data";
  fs::path socket = dir / "manager.sock";
  std::optional<testing::ManagerProcess> manager;
};

TEST_F(IdeSessionTest, TheAttachAnswersWithTheStatusThenTheTailInBatchesAndRefusesWhatHasNoSession) {
  const std::string plant = testing::project_id(60), other = testing::project_id(61);
  fs::create_directories(data / plant / "logs");
  std::string log;
  for (int i = 0; i < 1200; ++i) log += fmt::format("2026-01-01T00:00:00Z INFO line {}\x01\n", i);
  testing::write_file(data / plant / "logs" / "runtime.log", log);
  start({{"Plant", plant, {}}, {"Other", other, {}}});

  auto client = connect();
  // Nothing of an IDE works before the session.
  for (const auto& cmd : {"ideStart", "ideApply"}) {
    json refused = reply_to(client, request(1, cmd, "Plant"));
    EXPECT_EQ(refused["error"], (json{{"code", "bad_request"}, {"message", "Open an IDE session for this project first"}}));
  }
  json no_reload = reply_to(client, json{{"v", 1}, {"id", 2}, {"cmd", "reload"}, {"project", "Plant"}, {"nonce", std::string(32, 'a')}});
  EXPECT_EQ(no_reload["error"]["message"], "Open an IDE session for this project first");

  ASSERT_TRUE(client.send_line(session_request(3, "Plant", 1200).dump()));
  auto attach = client.read_line();
  ASSERT_TRUE(attach);
  json attached = json::parse(*attach);
  EXPECT_TRUE(attached["ok"]) << attached;
  EXPECT_EQ(attached["data"]["uuid"], plant);
  EXPECT_EQ(attached["data"]["state"], "stopped");
  std::vector<std::size_t> sizes;
  std::vector<std::string> tail;
  while (sizes.size() < 3) {
    auto line = client.read_line();
    ASSERT_TRUE(line);
    json batch = json::parse(*line);
    ASSERT_EQ(batch["event"], "log") << batch;
    EXPECT_EQ(batch["project"], plant);
    sizes.push_back(batch["lines"].size());
    for (const auto& l : batch["lines"]) tail.push_back(l);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(tail.front(), "2026-01-01T00:00:00Z INFO line 0 ");  // control characters become spaces
  EXPECT_EQ(tail.back(), "2026-01-01T00:00:00Z INFO line 1199 ");

  json again = reply_to(client, session_request(4, "Plant"));
  EXPECT_EQ(again["error"], (json{{"code", "conflict"}, {"message", "This connection already has an IDE session"}}));
  // Only the session's own project: named by its folder it is the same project, and the reload goes on to
  // its own checks.
  EXPECT_EQ(reply_to(client, request(5, "ideStart", "Other"))["error"]["code"], "bad_request");
  json by_folder = reply_to(client, json{{"v", 1}, {"id", 6}, {"cmd", "reload"}, {"project", (dir / "Plant").string()},
                                         {"nonce", std::string(32, 'a')}});
  EXPECT_EQ(by_folder["error"], (json{{"code", "invalid"}, {"message", "The project is not running from Kelvando Studio"}}));

  auto text = read_file(data / "logs" / "manager.log");
  EXPECT_NE(text.find("INFO IDE session attached user="), std::string::npos) << text;
  EXPECT_NE(text.find(" project=" + plant), std::string::npos);
}

TEST_F(IdeSessionTest, AnIdeStartIsAnsweredWhenTheProjectRunsAfterItsVerifiedMonitor) {
  const std::string plant = testing::project_id(62);
  start({{"Plant", plant, {"on-reload answer {\"b\":1,\"a\":2}", "monitor 9123", running_line()}}});

  auto ide = connect();
  ASSERT_TRUE(reply_to(ide, session_request(1, plant))["ok"]);
  ASSERT_TRUE(ide.send_line(request(2, "ideStart", "Plant").dump()));
  auto lines = until_reply(ide, 2);
  json answer = lines.back();
  ASSERT_TRUE(answer["ok"]) << answer;
  EXPECT_EQ(answer["data"]["state"], "running");
  EXPECT_TRUE(answer["data"]["ideRun"]);
  ASSERT_GE(lines.size(), 2u);
  json monitor = lines[lines.size() - 2];  // right before the answer
  ASSERT_EQ(monitor["event"], "monitor") << monitor;
  EXPECT_EQ(monitor["project"], plant);
  EXPECT_EQ(monitor["url"], "ws://127.0.0.1:9123/");
  const std::string token = token_given(plant);
  EXPECT_EQ(monitor["token"], token);
  EXPECT_EQ(monitor["proof"], monitor_proof(token, 9123).value());
  EXPECT_NE(read_file(data / plant / "fake-record.txt").find("arg --ide-monitor\n"), std::string::npos);
  // The status events of the start came on the session as well.
  auto states = events_named(lines, "status");
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const json& s) { return s["project"]["state"] == "starting"; }));

  // The Runtime's answer comes back with its keys in order.
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(ide.send_line(json{{"v", 1}, {"id", 3}, {"cmd", "reload"}, {"project", plant}, {"nonce", nonce}}.dump()));
  std::string reload_line;
  for (;;) {
    auto line = ide.read_line(20s);
    ASSERT_TRUE(line);
    if (line->find("\"id\":3") != std::string::npos) {
      reload_line = *line;
      break;
    }
  }
  EXPECT_EQ(reload_line, R"({"v":1,"id":3,"ok":true,"data":{"a":2,"b":1}})");
  EXPECT_NE(read_file(data / plant / "fake-stdin.txt").find("line reload " + nonce + "\n"), std::string::npos);

  // Another connection's session on the same project sees the run but never its monitor token, and a second
  // ideStart there is answered at once, without the monitor.
  auto other = connect();
  ASSERT_TRUE(other.send_line(session_request(1, plant).dump()));
  ASSERT_TRUE(other.send_line(request(2, "ideStart", plant).dump()));
  auto seen = until_reply(other, 2);
  EXPECT_TRUE(seen.back()["ok"]) << seen.back();
  EXPECT_TRUE(events_named(seen, "monitor").empty());
  for (const auto& l : seen) EXPECT_EQ(l.dump().find(token), std::string::npos) << l;
}

TEST_F(IdeSessionTest, AWrongProofGivesNoMonitorAndAFailedIdeRunIsNotRestarted) {
  const std::string wrong = testing::project_id(63), failing = testing::project_id(64);
  start({{"Wrong", wrong, {"monitor-wrong 9124", running_line()}}, {"Failing", failing, {"exit 1"}}});

  auto ide = connect();
  ASSERT_TRUE(reply_to(ide, session_request(1, wrong))["ok"]);
  ASSERT_TRUE(ide.send_line(request(2, "ideStart", wrong).dump()));
  auto lines = until_reply(ide, 2);
  EXPECT_TRUE(lines.back()["ok"]) << lines.back();
  EXPECT_TRUE(events_named(lines, "monitor").empty());
  EXPECT_FALSE(token_given(wrong).empty());

  auto second = connect();
  ASSERT_TRUE(reply_to(second, session_request(1, failing))["ok"]);
  ASSERT_TRUE(second.send_line(request(2, "ideStart", failing).dump()));
  json failed = until_reply(second, 2).back();
  EXPECT_FALSE(failed["ok"]);
  EXPECT_EQ(failed["error"], (json{{"code", "failed"}, {"message", "The project stopped before it was running"}}));
  EXPECT_EQ(failed["data"]["state"], "error");
  EXPECT_EQ(failed["data"]["message"], "Internal error");
  // No restart follows: the project stays in error with one start.
  std::this_thread::sleep_for(1500ms);
  json list = reply_to(second, json{{"v", 1}, {"id", 3}, {"cmd", "list"}});
  for (const auto& p : list["data"]) {
    if (p["uuid"] != failing) continue;
    EXPECT_EQ(p["state"], "error");
    EXPECT_EQ(p["restarts"], 0);
  }
}

}  // namespace
}  // namespace kd::manager
