// The Manager killed (SIGKILL) at random moments of rollbacks over real TLS and started again each time: the
// registry and the version record agree afterwards, whichever side of the kill the rollback was on. Either
// nothing happened (runFrom folder, the publish record) or the whole rollback did (runFrom lastGood, the
// rollback record with its key and the copy's content). KD_ROLLBACK_KILLS sets the number of kills,
// KD_ROLLBACK_SEED the seed.
#include "../control/control_client.hpp"
#include "kd/win/links.hpp"
#include "manager_process.hpp"
#include "publish_fixture.hpp"
#include "supervision/supervision_fixture.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/record.hpp"
#include "versions/version_record_lock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int default_kills = 30;

int env_number(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

class PublishRollbackKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = testing::make_key("00000000000000c1", "Rollback IDE");
    fs::create_directories(data / "publish");
    testing::write_file(data / "publish" / "keys.json", testing::keys_json_text({key.record}));
    testing::write_file(data / "publish" / "settings.json", R"({"enabled":true,"port":1})");
    folder = testing::make_checked_project(dir.path / "projects", "Plant", id, testing::free_port());
    folder_hash = *hash_folder_project_file(folder / "Plant.kdp");
    // An older build of the project, run and saved as the last good copy while the record had seq 0.
    const fs::path older = testing::make_checked_project(dir.path / "older", "Plant", id, testing::free_port());
    copy_hash = *hash_folder_project_file(older / "Plant.kdp");
    ASSERT_TRUE(snapshot_last_good(older, "Plant", copy_hash, 0, state, 1700000000000));
    testing::write_file(state.path() / "fake-script.txt", testing::running_line() + "\n");
    auto identity = win::open_folder_with_identity(folder);
    ASSERT_TRUE(identity);
    publish_root = identity->identity;
    port = testing::free_port();
  }
  void TearDown() override { kill_manager(); }

  // The project as it is before every rollback: run from its folder, under the record of the publish that
  // put the folder's build there.
  VersionRecord publish_record() const {
    VersionRecord r;
    r.seq = 1;
    r.kdp_sha256 = folder_hash;
    r.published_at_ms = 1700000000100;
    r.published_by = KeyRef{key.record.key_id, key.record.key_name};
    r.kind = PublishKind::publish;
    r.folder_sha256 = folder_hash;
    return r;
  }
  void plant_published_state() const {
    json project{{"uuid", id},       {"folder", folder.string()}, {"autoStart", true},
                 {"runFrom", "folder"}, {"publish", true},         {"publishRoot", publish_root}};
    testing::write_file(data / "projects.json", json{{"version", 1}, {"projects", {project}}}.dump());
    std::lock_guard guard(version_record_lock());
    ASSERT_TRUE(write_version_record(state, publish_record()));
  }

  std::string log() const { return read_file(data / "logs" / "manager.log"); }
  void start_manager() {
    const std::size_t seen = log().size();
    manager = std::make_unique<testing::ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE, "--publish-port", std::to_string(port), "--publish-loopback"},
        dir.path / "stderr.txt");
    ASSERT_TRUE(eventually([&] { return log().find("Publish listener started", seen) != std::string::npos; }))
        << read_file(dir.path / "stderr.txt");
  }
  void kill_manager() {
    if (!manager) return;
    manager->send(SIGKILL);
    (void)manager->wait();
    manager.reset();
  }
  json status() const {
    testing::ControlClient client(socket.string());
    auto line = client.request(R"({"v":1,"id":1,"cmd":"list"})");
    if (!line) return nullptr;
    json reply = json::parse(*line);
    return reply["data"].is_array() && !reply["data"].empty() ? reply["data"][0] : json();
  }
  bool running() const { return status().value("state", "") == "running"; }

  std::string rollback_request() const {
    const std::string body = json{{"baseSeq", 1}, {"force", false}}.dump();
    return "POST /kd-publish/v1/projects/" + id + "/rollback HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           key.authorization() + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Whether the project is rolled back, after checking that the registry, the version record and the
  // project's status all say the same, and that no write left a temporary file behind.
  bool rolled_back_and_agreeing() {
    const json registered = json::parse(read_file(data / "projects.json"))["projects"][0];
    const bool rolled_back = registered["runFrom"] == "lastGood";
    auto record = read_version_record(state);
    EXPECT_TRUE(record);
    if (!record) return rolled_back;
    if (rolled_back) {
      VersionRecord expected = publish_record();
      expected.seq = 2;
      expected.kind = PublishKind::rollback;
      expected.kdp_sha256 = copy_hash;
      expected.content_seq = 0;
      expected.published_at_ms = record->published_at_ms;
      EXPECT_EQ(*record, expected) << read_file(state.version_record());
    } else {
      EXPECT_EQ(*record, publish_record()) << read_file(state.version_record());
    }
    const json shown = status();
    EXPECT_EQ(shown["runFrom"], registered["runFrom"]) << shown;
    EXPECT_EQ(shown["published"]["kind"], rolled_back ? "rollback" : "publish") << shown;
    // The fake Runtime's own record (written through a temporary file of its own) is not the Manager's.
    for (const fs::path& folder_seen : {data, state.path()})
      for (const auto& e : fs::directory_iterator(folder_seen))
        if (e.path().filename() != "fake-record.txt.tmp")
          EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    return rolled_back;
  }

  testing::TestDir dir;
  fs::path data = dir.path / "data";
  fs::path socket = dir.path / "m.sock";
  std::string id = testing::project_id(71);
  ProjectStateDir state{data, id};
  fs::path folder;
  std::string folder_hash, copy_hash, publish_root;
  testing::TestKey key;
  std::uint16_t port = 0;
  std::unique_ptr<testing::ManagerProcess> manager;
};

TEST_F(PublishRollbackKillTest, AKillAtAnyMomentOfARollbackLeavesTheRegistryAndTheRecordAgreeing) {
  const unsigned seed = static_cast<unsigned>(env_number("KD_ROLLBACK_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::printf("rollback kill test: seed %u\n", seed);

  // One whole rollback tells how long one takes, from its request's last byte to the reply; the kills fall
  // in that time and a fifth after it.
  plant_published_state();
  start_manager();
  ASSERT_TRUE(eventually([&] { return running(); })) << status();
  testing::TlsClient timed(port);
  ASSERT_TRUE(timed.connect());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(timed.write_raw(rollback_request()));
  testing::HttpAnswer answer = timed.read_answer();
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_TRUE(rolled_back_and_agreeing());
  const long latest = whole.count() + whole.count() / 5;

  int rolled_back = 0;
  const int kills = env_number("KD_ROLLBACK_KILLS", default_kills);
  bool fresh = false;  // the running Manager has the project as planted
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    if (!fresh) {
      kill_manager();
      plant_published_state();
      start_manager();
    }
    ASSERT_TRUE(eventually([&] { return running(); })) << status();

    testing::TlsClient client(port);
    ASSERT_TRUE(client.connect());
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, latest)(random));
    ASSERT_TRUE(client.write_raw(rollback_request()));
    std::this_thread::sleep_for(delay);
    kill_manager();

    const std::size_t seen = log().size();
    start_manager();
    ASSERT_TRUE(eventually([&] { return log().find("Kelvando Runtime Manager started", seen) != std::string::npos; }));
    const bool now_rolled_back = rolled_back_and_agreeing();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "killed " << delay.count() << " us into a rollback of " << whole.count() << " us";
      break;
    }
    rolled_back += now_rolled_back ? 1 : 0;
    fresh = !now_rolled_back;
  }
  std::printf("rollback %lld us; %d kills: %d rolled back, %d not\n", static_cast<long long>(whole.count()), kills,
              rolled_back, kills - rolled_back);
}

}  // namespace
}  // namespace kd::manager
