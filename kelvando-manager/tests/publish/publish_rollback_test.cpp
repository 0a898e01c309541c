// Rolling a project back over real TLS against a real Manager with the fake Runtime: the switch to the
// last good copy with its record, its reply and the restart; a second rollback, a project without a copy,
// a stale baseSeq with and without force, revoked keys and bad bodies, and a stopped project.
#include "../control/control_client.hpp"
#include "../control/fixture_project.hpp"
#include "kd/win/links.hpp"
#include "manager_process.hpp"
#include "publish_fixture.hpp"
#include "supervision/supervision_fixture.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::HttpAnswer;
using testing::ManagerProcess;
using testing::read_file;
using testing::TestDir;
using testing::TlsClient;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = testing::http;

// One project for each case, each with its own state.
enum Case { running_case, no_copy_case, stale_case, stopped_case, case_count };
// Indexed by Case, as are names and planted, so all three keep the order of the enum; a new case
// needs an entry in both lists.
constexpr std::string_view ids[] = {
    "KDP_20000000_0000_4000_8000_000000000001",
    "KDP_20000000_0000_4000_8000_000000000002",
    "KDP_20000000_0000_4000_8000_000000000003",
    "KDP_20000000_0000_4000_8000_000000000004",
};
constexpr const char* names[] = {"Plant", "Yard", "Mill", "Dock"};

// What the set-up put on disk for one case. The hashes are taken from the files before the Manager
// starts, so the tests compare its replies and records with values it had no part in.
struct PlantedProject {
  fs::path folder;
  std::string folder_hash;
  std::string copy_hash;  // of the older build in the last good copy; empty without a copy
};

// One Manager process serves the whole suite, and nothing is reset between tests. A rollback
// changes its project for good, so each test keeps to its own Case; two tests on the same case
// would depend on the order they run in.
class PublishRollbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TestDir();
    data = dir->path / "data";
    fs::create_directories(data / "publish");
    key_a = testing::make_key("00000000000000c1", "A");
    key_r = testing::make_key("00000000000000c2", "Revoked");
    // The key stays in keys.json with a revocation time, which lets a request with it be answered
    // with key_revoked.
    key_r.record.revoked_ms = 1700000000500;
    testing::write_file(data / "publish" / "keys.json", testing::keys_json_text({key_a.record, key_r.record}));
    // The tests connect to the port passed with --publish-port further down, so that option has to
    // win over the port 1 written here.
    testing::write_file(data / "publish" / "settings.json", R"({"enabled":true,"port":1})");

    json list = json::array();
    for (int i = 0; i < case_count; ++i) {
      PlantedProject& p = planted[i];
      p.folder = testing::make_checked_project(dir->path / "projects", names[i], std::string(ids[i]), 8170 + i);
      p.folder_hash = *hash_folder_project_file(p.folder / (std::string(names[i]) + ".kdp"));
      const ProjectStateDir state(data, ids[i]);
      fs::create_directories(state.path());
      testing::write_file(state.path() / "fake-script.txt", testing::running_line() + "\n");
      // The case left out gets neither a copy nor a version record, which is why its test sends
      // baseSeq 0 and later finds an initial record.
      if (i != no_copy_case) {
        // An older build of the project, run and saved as the last good copy while the record had seq 0;
        // the folder now holds the build of the publish with seq 1.
        fs::path older = testing::make_checked_project(dir->path / "older", names[i], std::string(ids[i]), 8270 + i);
        // Same name and id as the folder's build, but another parent folder and number: for Mill
        // (i = 2) 8272 here against 8172 in the folder.
        p.copy_hash = *hash_folder_project_file(older / (std::string(names[i]) + ".kdp"));
        // The 0 is the seq the copy's content belongs to; it comes back as content_seq in the
        // record of the rollback. The copy's time is 100 ms before that of the publish in
        // publish_record.
        ASSERT_TRUE(snapshot_last_good(older, names[i], p.copy_hash, 0, state, 1700000000000));
        ASSERT_TRUE(write_version_record(state, publish_record(p.folder_hash)));
      }
      // The identity can only be read once the folder exists. It is registered as publishRoot next
      // to the folder's path.
      auto identity = win::open_folder_with_identity(p.folder);
      ASSERT_TRUE(identity);
      // Only the running case starts by itself; the stopped case relies on no Runtime having been
      // started for it. runFrom is not written, and the test without a copy expects it to be
      // listed as "folder".
      list.push_back({{"uuid", ids[i]}, {"folder", p.folder.string()}, {"autoStart", i == running_case},
                      {"publish", true}, {"publishRoot", identity->identity}});
    }
    testing::write_file(data / "projects.json", json{{"version", 1}, {"projects", list}}.dump());
    port = testing::free_port();
    manager = new ManagerProcess({"console", "--data-dir", data.string(), "--pipe", socket().string(), "--runtime",
                                  KD_FAKE_RUNTIME_EXE, "--publish-port", std::to_string(port), "--publish-loopback"},
                                 dir->path / "stderr.txt");
    // The process exists before its listener does, so a test that connected at once could be
    // refused. The data folder is new, so the log can be searched from its start.
    ASSERT_TRUE(eventually([] { return manager_log().find("Publish listener started") != std::string::npos; }))
        << read_file(dir->path / "stderr.txt");
  }
  // Exit code 0 is part of the test: a Manager that crashed during some test or does not stop
  // cleanly on SIGTERM fails the suite here. The folder is deleted last, after the process that
  // uses it has ended.
  static void TearDownTestSuite() {
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(), 0) << read_file(dir->path / "stderr.txt").substr(0, 20000);
    delete manager;
    delete dir;
  }

  // The same hash goes into both fields because after a publish the folder's build is also the
  // current one. A rollback parts them: kdp_sha256 becomes the copy's hash and folder_sha256
  // stays. Reads key_a, so the keys must be made first.
  static VersionRecord publish_record(const std::string& hash) {
    VersionRecord r;
    r.seq = 1;
    r.kdp_sha256 = hash;
    r.published_at_ms = 1700000000100;
    r.published_by = KeyRef{key_a.record.key_id, "A"};
    r.kind = PublishKind::publish;
    // Not empty, so that the null note after a rollback shows that the old note was not carried
    // over.
    r.note = "first";
    r.folder_sha256 = hash;
    return r;
  }

  static fs::path socket() { return dir->path / "m.sock"; }
  static std::string manager_log() { return read_file(data / "logs" / "manager.log"); }
  static ProjectStateDir state_of(Case c) { return ProjectStateDir(data, ids[c]); }

  // Opens a new TLS connection for each request. The connection is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value. An empty type leaves the
  // content-type header out.
  static HttpAnswer rollback(Case c, const std::string& body, const testing::TestKey& key = key_a,
                             const std::string& type = "application/json") {
    TlsClient client(port);
    EXPECT_TRUE(client.connect());
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", key.authorization()}};
    if (!type.empty()) headers.emplace_back("content-type", type);
    return client.request(http::verb::post, "/kd-publish/v1/projects/" + std::string(ids[c]) + "/rollback", headers, body);
  }
  // Sends both members, so rollback(c, 1) posts baseSeq 1 with force false. A literal 0 also picks
  // this overload, since an integer conversion ranks above building a string from a null pointer.
  static HttpAnswer rollback(Case c, std::uint64_t base_seq, bool force = false) {
    return rollback(c, json{{"baseSeq", base_seq}, {"force", force}}.dump());
  }

  // The project's status in the list reply of the control socket.
  static json listed(Case c) {
    // Gives a JSON null when there is no answer or the project is not listed. Indexing that
    // temporary by a member name yields null again instead of throwing, so a caller can poll
    // listed(c)["state"] until it has the wanted value.
    testing::ControlClient client(socket().string());
    auto line = client.request(R"({"v":1,"id":1,"cmd":"list"})");
    if (!line) return nullptr;
    const json reply = json::parse(*line);
    for (const json& s : reply["data"])
      if (s["uuid"] == ids[c]) return s;
    return nullptr;
  }

  static inline TestDir* dir = nullptr;
  static inline fs::path data;
  static inline ManagerProcess* manager = nullptr;
  static inline std::uint16_t port = 0;
  static inline testing::TestKey key_a, key_r;
  static inline PlantedProject planted[case_count];
};

TEST_F(PublishRollbackTest, ARunningProjectRestartsOnItsLastGoodCopyOnce) {
  const ProjectStateDir state = state_of(running_case);
  const std::string copy_folder = (state.path() / "last-good" / "Plant").string();
  ASSERT_TRUE(eventually([] { return listed(running_case)["state"] == "running"; })) << listed(running_case);
  // The newline in the pattern makes the folder the whole argument, not just the start of a longer
  // path. This proves that the first run was on the folder, so that the later change to the copy
  // means something.
  ASSERT_NE(read_file(state.path() / "fake-record.txt").find("arg " + planted[running_case].folder.string() + "\n"),
            std::string::npos);
  // Kept to tell a restarted Runtime from the first one.
  const std::string first_pid = std::to_string(listed(running_case)["pid"].get<int>());

  HttpAnswer answer = rollback(running_case, 1);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // Checked on the raw text because nlohmann::json sorts its members when parsing, which loses the
  // order they were sent in.
  EXPECT_EQ(answer.body.find(R"({"previous":{)"), 0u);
  json reply = json::parse(answer.body);
  EXPECT_EQ(reply["previous"]["seq"], 1);
  EXPECT_EQ(reply["previous"]["kind"], "publish");
  EXPECT_EQ(reply["previous"]["kdpSha256"], planted[running_case].folder_hash);
  EXPECT_EQ(reply["version"]["seq"], 2);
  EXPECT_EQ(reply["version"]["kind"], "rollback");
  EXPECT_EQ(reply["version"]["kdpSha256"], planted[running_case].copy_hash);
  EXPECT_EQ(reply["version"]["publishedBy"], (json{{"keyId", key_a.record.key_id}, {"keyName", "A"}}));
  EXPECT_EQ(reply["version"]["note"], nullptr);
  EXPECT_EQ(reply["project"]["projectUuid"], ids[running_case]);
  EXPECT_EQ(reply["project"]["runFrom"], "lastGood");
  EXPECT_EQ(reply["project"]["version"], reply["version"]);
  EXPECT_EQ(reply["project"]["canRollback"], false);

  // The record of the switch: the copy's build and content, the folder's hash kept.
  auto record = read_version_record(state);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, PublishKind::rollback);
  EXPECT_EQ(record->seq, 2u);
  EXPECT_EQ(record->kdp_sha256, planted[running_case].copy_hash);
  // seq counts on from 1 to 2, while content_seq goes back to 0, the seq under which the copy was
  // saved.
  EXPECT_EQ(record->content_seq, std::optional<std::uint64_t>(0));
  EXPECT_EQ(record->folder_sha256, planted[running_case].folder_hash);
  EXPECT_EQ(record->published_by, (KeyRef{key_a.record.key_id, "A"}));
  EXPECT_NE(read_file(data / "projects.json").find(R"("runFrom": "lastGood")"), std::string::npos)
      << read_file(data / "projects.json");

  // The Runtime is restarted on the copy.
  ASSERT_TRUE(eventually([&] {
    // Polled, as the reply may come before the restart is done. The copy's folder must be there
    // and the old pid gone, so an unchanged process does not pass.
    std::string run = read_file(state.path() / "fake-record.txt");
    return run.find("arg " + copy_folder + "\n") != std::string::npos && run.find("pid " + first_pid + "\n") == std::string::npos;
  })) << read_file(state.path() / "fake-record.txt");
  ASSERT_TRUE(eventually([] { return listed(running_case)["state"] == "running"; })) << listed(running_case);
  json status = listed(running_case);
  EXPECT_EQ(status["runFrom"], "lastGood");
  // The folder still holds the published build, which is not the one that now runs.
  EXPECT_EQ(status["update"], "available");
  EXPECT_EQ(status["published"], (json{{"atMs", record->published_at_ms}, {"by", "A"}, {"kind", "rollback"},
                                       {"note", nullptr}, {"seq", 2}}));
  EXPECT_NE(manager_log().find("Rolled back to the last good version"), std::string::npos);

  // Now the copy is what runs.
  HttpAnswer again = rollback(running_case, 2);
  // baseSeq 2 is the current seq, so the refusal cannot be a version conflict; it comes from the
  // copy already being in use.
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(json::parse(again.body), (json{{"error", "no_rollback"}, {"message", "The server already runs the previous version"}}));
  EXPECT_EQ(read_version_record(state), record);
}

TEST_F(PublishRollbackTest, AProjectWithoutACopyHasNothingToRollBackTo) {
  HttpAnswer answer = rollback(no_copy_case, 0);
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(json::parse(answer.body),
            (json{{"error", "no_rollback"}, {"message", "There is no previous version to roll back to"}}));
  EXPECT_EQ(listed(no_copy_case)["runFrom"], "folder");
  // The check made the initial record and nothing after it.
  auto record = read_version_record(state_of(no_copy_case));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, PublishKind::initial);
}

TEST_F(PublishRollbackTest, AStaleBaseSeqConflictsUnlessForcedAndKeysAndBodiesAreChecked) {
  // The record has seq 1, so a baseSeq of 0 is out of date.
  HttpAnswer stale = rollback(stale_case, 0);
  ASSERT_EQ(stale.status, 409u);
  json conflict = json::parse(stale.body);
  EXPECT_EQ(conflict["error"], "version_conflict");
  EXPECT_EQ(conflict["current"]["seq"], 1);
  EXPECT_EQ(conflict["current"]["kind"], "publish");

  struct Refused {
    const char* what;
    std::string body;
    const testing::TestKey* key;
    std::string type;
    unsigned status;
    std::string error;
  };
  // The rows that have a baseSeq give the current 1, so none of them is refused as stale. The keys
  // are pointers to the fixture's statics, which are filled in by the suite's set-up; the table
  // therefore has to be built inside the test.
  const std::vector<Refused> refused{
      {"revoked key", R"({"baseSeq":1})", &key_r, "application/json", 401, "key_revoked"},
      {"empty body", "", &key_a, "application/json", 400, "bad_request"},
      {"no baseSeq", R"({"force":true})", &key_a, "application/json", 400, "bad_request"},
      {"unknown member", R"({"baseSeq":1,"note":"x"})", &key_a, "application/json", 400, "bad_request"},
      {"force not a boolean", R"({"baseSeq":1,"force":1})", &key_a, "application/json", 400, "bad_request"},
      {"not JSON", R"({"baseSeq":)", &key_a, "application/json", 400, "bad_request"},
      {"other media type", R"({"baseSeq":1})", &key_a, "text/plain", 415, "unsupported_media_type"},
  };
  for (const Refused& r : refused) {
    HttpAnswer answer = rollback(stale_case, r.body, *r.key, r.type);
    EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"], r.error) << r.what;
  }
  // None of the refused requests may have moved the record, or the seq expected after the forced
  // one would be wrong.
  EXPECT_EQ(read_version_record(state_of(stale_case))->seq, 1u);

  HttpAnswer forced = rollback(stale_case, 0, true);
  ASSERT_EQ(forced.status, 200u) << forced.body;
  // The new seq follows the record, not the request: 1 + 1 = 2, although baseSeq was 0.
  EXPECT_EQ(json::parse(forced.body)["version"]["seq"], 2);
  // The audit line of the forced rollback carries the body's two members.
  ASSERT_TRUE(eventually([] {
    std::ifstream audit(data / "logs" / "publish-audit.log");
    for (std::string line; std::getline(audit, line);) {
      json entry = json::parse(line);
      // The stale request at the top also sent baseSeq 0, but with force false, so force is what
      // singles out this line. The default of -1 keeps entries without a baseSeq from counting as
      // 0.
      if (entry.value("project", "") == ids[stale_case] && entry.value("baseSeq", -1) == 0 && entry.value("force", false))
        return true;
    }
    return false;
  })) << read_file(data / "logs" / "publish-audit.log");
}

TEST_F(PublishRollbackTest, AStoppedProjectIsSwitchedAndRecordedButNotStarted) {
  const ProjectStateDir state = state_of(stopped_case);
  HttpAnswer answer = rollback(stopped_case, 1);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  json reply = json::parse(answer.body);
  EXPECT_EQ(reply["project"]["status"], "stopped");
  EXPECT_EQ(reply["project"]["runFrom"], "lastGood");
  EXPECT_EQ(read_version_record(state)->kind, PublishKind::rollback);
  json status = listed(stopped_case);
  EXPECT_EQ(status["runFrom"], "lastGood");
  EXPECT_EQ(status["update"], "available");
  EXPECT_EQ(status["published"]["kind"], "rollback");
  // That something does not happen cannot be polled for, so a wrongly triggered start gets 300 ms
  // to show itself before the state is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listed(stopped_case)["state"], "stopped");
  // The running case finds its Runtime's arguments and pid in this file, so its absence here means
  // that no Runtime has left a record for this project.
  EXPECT_FALSE(fs::exists(state.path() / "fake-record.txt"));
}

}  // namespace
}  // namespace kd::manager
