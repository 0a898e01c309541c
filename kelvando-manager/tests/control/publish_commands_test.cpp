// The publish commands of a real Manager's control socket: who may use them, the status, the pairing code,
// enabling on a port (twice, and one that another program holds), revoking a key and allowing a project.
#include "../publish/publish_manager.hpp"
#include "fixture_project.hpp"

#include "kd/win/links.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <thread>

namespace kd::manager {
namespace {

using testing::PublishManager;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view project_id = kd::project::fixture::test_project_uuid;
constexpr std::string_view only_administrators = "Only administrators can change publishing (run as administrator)";

json request(std::string_view cmd, json args = json::object()) {
  json r{{"v", 1}, {"id", 1}, {"cmd", cmd}};
  r.update(args);
  return r;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(PublishCommands, RootManagesPublishingAndOthersMayOnlyLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  auto key = testing::make_key("00000000000000b1", "Bench");
  PublishManager m({key.record});

  auto code = m.control(request("publishPairingCode"));
  ASSERT_TRUE(code["ok"]) << code;
  std::vector<std::string> names;
  for (auto& [k, v] : code["data"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"code", "expiresMs", "fingerprint", "fingerprintShort"}));
  EXPECT_TRUE(std::regex_match(code["data"]["code"].get<std::string>(),
                               std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")));
  EXPECT_NEAR(code["data"]["expiresMs"].get<double>(), static_cast<double>(now_ms() + 600000), 5000.0);
  const std::string fp = m.fingerprint();
  EXPECT_EQ(code["data"]["fingerprint"], fp);
  EXPECT_EQ(code["data"]["fingerprintShort"], fp.substr(0, 4) + " " + fp.substr(4, 4) + " " + fp.substr(8, 4) + " " + fp.substr(12, 4));
  auto audit = m.audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["event"], "pairingCode");
  EXPECT_TRUE(std::regex_match(audit.back()["expiresAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  auto status = m.control(request("publishStatus"));
  ASSERT_TRUE(status["ok"]) << status;
  const json& s = status["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"canManage", "enabled", "error", "fingerprint", "fingerprintShort", "keys",
                                            "listening", "pairingCancelledMs", "pairingExpiresMs", "port", "serverId",
                                            "serverName"}));
  EXPECT_EQ(s["canManage"], true);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["listening"], true);
  EXPECT_EQ(s["port"], m.port);
  EXPECT_EQ(s["pairingExpiresMs"], code["data"]["expiresMs"]);
  ASSERT_EQ(s["keys"].size(), 1u);
  EXPECT_EQ(s["keys"][0]["keyName"], "Bench");
  EXPECT_FALSE(s["keys"][0].contains("secretSha256"));

  auto as_nobody = m.control_as_nobody(request("publishStatus"));
  ASSERT_TRUE(as_nobody["ok"]) << as_nobody;
  EXPECT_EQ(as_nobody["data"]["canManage"], false);
  for (const json& r : {request("publishEnable", {{"enabled", false}}), request("publishPairingCode"),
                        request("publishCancelPairing"), request("publishRevokeKey", {{"keyId", "00000000000000b1"}}),
                        request("publishAllow", {{"project", "plant"}, {"value", true}})}) {
    auto refused = m.control_as_nobody(r);
    EXPECT_EQ(refused["error"]["code"], "access_denied") << r;
    EXPECT_EQ(refused["error"]["message"], only_administrators) << r;
  }
  // Nothing of it changed anything.
  EXPECT_EQ(m.control(request("publishStatus"))["data"]["listening"], true);

  auto cancelled = m.control(request("publishCancelPairing"));
  EXPECT_EQ(cancelled["data"]["pairingExpiresMs"], nullptr);
  EXPECT_EQ(cancelled["data"]["canManage"], true);
  EXPECT_EQ(m.control(request("publishCancelPairing"))["ok"], true);
}

TEST(PublishCommands, EnablingTwiceOnOnePortWorksAndAPortInUseIsAConflict) {
  PublishManager m;
  for (int i = 0; i < 3; ++i) {
    auto enabled = m.control(request("publishEnable", {{"enabled", true}, {"port", m.port}}));
    ASSERT_TRUE(enabled["ok"]) << enabled;
    EXPECT_EQ(enabled["data"]["listening"], true);
    EXPECT_EQ(enabled["data"]["error"], nullptr);
  }
  testing::TlsClient client(m.port);
  EXPECT_TRUE(client.connect());

  auto zero = m.control(request("publishEnable", {{"enabled", true}, {"port", 0}}));
  EXPECT_EQ(zero["error"], json({{"code", "invalid"}, {"message", "The port is not valid"}}));
  auto big = m.control(request("publishEnable", {{"enabled", true}, {"port", 70000}}));
  EXPECT_EQ(big["error"]["code"], "bad_request");

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned taken = held.local_endpoint().port();
  auto conflict = m.control(request("publishEnable", {{"enabled", true}, {"port", taken}}));
  EXPECT_EQ(conflict["error"], json({{"code", "conflict"}, {"message", fmt::format("Port {} is in use", taken)}}));
  EXPECT_EQ(json::parse(testing::read_file(m.data / "publish" / "settings.json")), json({{"enabled", true}, {"port", taken}}));
  auto after = m.control(request("publishStatus"))["data"];
  EXPECT_EQ(after["listening"], false);
  EXPECT_EQ(after["error"], fmt::format("Port {} is in use", taken));

  // Off: the error goes; without a port the saved one stays.
  auto off = m.control(request("publishEnable", {{"enabled", false}}));
  ASSERT_TRUE(off["ok"]) << off;
  EXPECT_EQ(off["data"]["error"], nullptr);
  EXPECT_EQ(off["data"]["enabled"], false);
  EXPECT_EQ(off["data"]["port"], taken);
  EXPECT_EQ(testing::read_file(m.data / "publish" / "settings.json"),
            fmt::format("{{\n  \"enabled\": false,\n  \"port\": {}\n}}", taken));
  auto audit = m.audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["event"], "settings");
  EXPECT_EQ(audit.back()["enabled"], false);
  EXPECT_FALSE(audit.back().contains("savedPort"));
}

TEST(PublishCommands, TwoSettingsChangesAtOnceLeaveFileStateAndListenerAgreeing) {
  PublishManager m;
  const std::uint16_t ports[2] = {testing::free_port(), testing::free_port()};
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> changes;
    for (std::uint16_t port : ports)
      changes.emplace_back([&m, port] { (void)m.control(request("publishEnable", {{"enabled", true}, {"port", port}})); });
    for (auto& t : changes) t.join();
    const unsigned saved = json::parse(testing::read_file(m.data / "publish" / "settings.json"))["port"];
    auto status = m.control(request("publishStatus"))["data"];
    EXPECT_EQ(status["port"], saved);
    EXPECT_EQ(status["listening"], true) << status;
    testing::TlsClient client(static_cast<std::uint16_t>(saved));
    EXPECT_TRUE(client.connect()) << saved;
    testing::TlsClient other(saved == ports[0] ? ports[1] : ports[0]);
    EXPECT_FALSE(other.connect_tcp()) << "two listeners after two changes";
  }
}

TEST(PublishCommands, WithAPortOverrideTheListenerKeepsItAndTheAuditNamesTheSavedPort) {
  const std::uint16_t fixed = testing::free_port();
  PublishManager m({}, nullptr, fixed);
  auto enabled = m.control(request("publishEnable", {{"enabled", true}, {"port", 9999}}));
  ASSERT_TRUE(enabled["ok"]) << enabled;
  EXPECT_EQ(enabled["data"]["port"], fixed);
  EXPECT_EQ(json::parse(testing::read_file(m.data / "publish" / "settings.json"))["port"], 9999);
  auto line = m.audit().back();
  EXPECT_EQ(line["port"], fixed);
  EXPECT_EQ(line["savedPort"], 9999);
}

TEST(PublishCommands, ARevokedKeyIsRefusedAlsoAfterARestart) {
  auto key = testing::make_key("00000000000000c1");
  PublishManager m({key.record});
  EXPECT_EQ(m.get("/server", key.authorization()).status, 200u);
  auto wrong_case = m.control(request("publishRevokeKey", {{"keyId", "00000000000000C1"}}));
  EXPECT_EQ(wrong_case["error"], json({{"code", "not_found"}, {"message", "No such IDE key"}}));

  auto revoked = m.control(request("publishRevokeKey", {{"keyId", key.record.key_id}}));
  ASSERT_TRUE(revoked["ok"]) << revoked;
  const json first = revoked["data"]["keys"][0]["revokedMs"];
  EXPECT_TRUE(first.is_number());
  auto again = m.control(request("publishRevokeKey", {{"keyId", key.record.key_id}}));
  EXPECT_EQ(again["data"]["keys"][0]["revokedMs"], first);
  EXPECT_EQ(m.audit().back(), json({{"event", "revoke"}, {"keyId", key.record.key_id}, {"time", m.audit().back()["time"]}}));

  const std::string refused =
      R"({"error":"key_revoked","message":"This IDE key was revoked on the server; pair with the server again"})";
  auto answer = m.get("/server", key.authorization());
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, refused);
  m.stop();
  m.start();
  answer = m.get("/server", key.authorization(), "127.0.0.9");
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, refused);
}

TEST(PublishCommands, AllowingAProjectRecordsItsFolderAndDisallowingForgetsIt) {
  testing::TestDir projects_dir;
  fs::path folder = testing::make_built_project(projects_dir.path, "plant", project_id);
  json projects{{"version", 1}, {"projects", {{{"uuid", project_id}, {"folder", folder.string()}, {"autoStart", false}}}}};
  auto key = testing::make_key("00000000000000d1");
  PublishManager m({key.record}, projects);
  auto listed = [&] { return json::parse(m.get("/projects", key.authorization()).body)["projects"]; };
  EXPECT_EQ(listed().size(), 0u);

  auto allowed = m.control(request("publishAllow", {{"project", "plant"}, {"value", true}}));
  ASSERT_TRUE(allowed["ok"]) << allowed;
  EXPECT_EQ(allowed["data"]["uuid"], project_id);
  json saved = json::parse(testing::read_file(m.data / "projects.json"))["projects"][0];
  EXPECT_EQ(saved["publish"], true);
  EXPECT_EQ(saved["publishRoot"], kd::win::open_folder_with_identity(folder)->identity);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0]["projectUuid"], project_id);

  auto disallowed = m.control(request("publishAllow", {{"project", std::string(project_id)}, {"value", false}}));
  ASSERT_TRUE(disallowed["ok"]) << disallowed;
  saved = json::parse(testing::read_file(m.data / "projects.json"))["projects"][0];
  EXPECT_FALSE(saved.value("publish", false));
  EXPECT_FALSE(saved.contains("publishRoot") && !saved["publishRoot"].is_null()) << saved;
  EXPECT_EQ(listed().size(), 0u);
  std::vector<json> allow_lines;
  for (json& l : m.audit())
    if (l.value("event", "") == "allow") allow_lines.push_back(std::move(l));
  ASSERT_EQ(allow_lines.size(), 2u);
  EXPECT_EQ(allow_lines[0]["value"], true);
  EXPECT_EQ(allow_lines[1],
            json({{"event", "allow"}, {"project", project_id}, {"time", allow_lines[1]["time"]}, {"value", false}}));

  // A folder that has gone cannot be allowed, and nothing changes.
  fs::remove_all(folder);
  auto gone = m.control(request("publishAllow", {{"project", std::string(project_id)}, {"value", true}}));
  EXPECT_EQ(gone["error"]["code"], "invalid");
  EXPECT_EQ(gone["error"]["message"],
            fmt::format("Cannot use the project folder \"{}\" for publishing (No such file or directory (os error 2))",
                        folder.string()));
  saved = json::parse(testing::read_file(m.data / "projects.json"))["projects"][0];
  EXPECT_FALSE(saved.value("publish", false));
  EXPECT_EQ(m.control(request("publishAllow", {{"project", "nope"}, {"value", true}}))["error"]["code"], "not_found");
}

TEST(PublishCommands, WithoutThePublishServiceEveryCommandSaysSoAfterTheRightsCheck) {
  testing::TestDir dir;
  ::chmod(dir.path.c_str(), 0755);
  fs::path data = dir / "data";
  fs::create_directories(data);
  testing::write_file(data / "publish", "not a folder");
  testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", (dir / "m.sock").string(),
                                   "--runtime", "/bin/true"},
                                  dir / "stderr.txt");
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(data / "logs" / "manager.log").find("Kelvando Runtime Manager started") != std::string::npos; }));
  testing::ControlClient client((dir / "m.sock").string());
  for (std::string_view cmd : {"publishStatus", "publishEnable", "publishPairingCode", "publishCancelPairing"}) {
    json r = request(cmd);
    if (cmd == "publishEnable") r["enabled"] = true;
    auto line = client.request(r.dump());
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["error"],
              json({{"code", "internal"}, {"message", "Publishing is not available (see the Manager log)"}}))
        << cmd;
  }
  manager.send(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
}  // namespace kd::manager
