// Applying a committed publish over real TLS against a real Manager running the fake Runtime: the files of
// the manifest in place, the publish record after the previous one, the status events of the stop and the
// start, no apply folder left; a folder in a target's place fails the apply with the previous files back and
// the staging still committed; the run commands refused while an apply runs; an undo that fails too leaves
// the project unstarted, in error, for the start-up undo; a stale base.
#include "publish_apply_fixture.hpp"

#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::write_file;
using testing::FileSet;
using testing::HttpAnswer;
using testing::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view apply_failed_message =
    "The server could not apply the new version; the previous version was kept (see the Manager log)";
constexpr std::string_view publishing_message = "A new version is being published to this project; try again";

class PublishApplyTest : public testing::PublishApplyFixture {};

// The states of the status events of the project until it runs again, each with its runFrom.
std::vector<std::pair<std::string, std::string>> states_until_running(testing::ControlClient& watcher) {
  std::vector<std::pair<std::string, std::string>> seen;
  while (auto line = watcher.read_line()) {
    json event = json::parse(*line);
    if (event["event"] != "status") continue;
    seen.emplace_back(event["project"]["state"], event["project"]["runFrom"]);
    if (seen.size() > 1 && seen.back().first == "running") break;
  }
  return seen;
}

TEST_F(PublishApplyTest, TheNewFilesTheRecordAndTheRuntimeAgainAndAFolderInATargetsPlaceKeepsTheOldFiles) {
  put_file(folder / "images" / "old.png", "a picture the new version drops\n");
  start_manager();
  start_project();
  const std::uint64_t base = written_seq();

  FileSet first = next_version({{"images/new.png", "a picture the new version adds\n"}}, {"images/old.png"});
  std::string staging = committed_staging(first, base, false, "first publish");
  testing::ControlClient watcher(socket.string());
  ASSERT_TRUE(watcher.request(R"({"v":1,"id":9,"cmd":"watch"})"));
  HttpAnswer applied = apply(staging);
  ASSERT_EQ(applied.status, 200u) << applied.body << log();
  json reply = json::parse(applied.body);
  EXPECT_EQ(reply["previous"]["seq"], base);
  EXPECT_EQ(reply["version"]["seq"], base + 1);
  EXPECT_EQ(reply["version"]["kind"], "publish");
  EXPECT_EQ(reply["version"]["note"], "first publish");
  EXPECT_EQ(reply["version"]["publishedBy"], json({{"keyId", key.record.key_id}, {"keyName", "Apply IDE"}}));
  EXPECT_EQ(reply["project"]["projectUuid"], id) << reply["project"];
  EXPECT_EQ(hashes(folder_files()), hashes(first));
  EXPECT_EQ(record_seq(), base + 1);
  EXPECT_FALSE(fs::exists(apply_dir()));
  EXPECT_NE(log().find("Published a new version"), std::string::npos);
  // The version that ran, complete and never saved, became the last good copy first.
  EXPECT_NE(log().find("Saved the last good version before publishing"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / id / "last-good" / "last-good.json"));

  // stopping, stopped, then from the folder starting and running; nothing runs before the stop ended.
  auto seen = states_until_running(watcher);
  std::vector<std::string> order;
  for (const auto& [s, run_from] : seen)
    if (order.empty() || order.back() != s) order.push_back(s);
  EXPECT_EQ(order, (std::vector<std::string>{"stopping", "stopped", "starting", "running"})) << json(seen);
  EXPECT_EQ(seen.back().second, "folder");
  EXPECT_EQ(apply(staging).status, 404u) << "the staging is gone after a success";

  // A folder where the apply must place a file: the undo puts the previous files back.
  FileSet second = next_version({{"images/second.png", "the second version's picture\n"},
                                 {"images/new.png", "changed\n"}});
  staging = committed_staging(second, base + 1);
  // A file in it keeps the folder from being pruned as empty.
  put_file(folder / "images" / "second.png" / "kept.txt", "kept\n");
  HttpAnswer failed = apply(staging);
  ASSERT_EQ(failed.status, 500u) << failed.body;
  json error = json::parse(failed.body);
  EXPECT_EQ(error["error"], "apply_failed");
  EXPECT_EQ(error["message"], apply_failed_message);
  fs::remove_all(folder / "images" / "second.png");
  EXPECT_EQ(hashes(folder_files()), hashes(first)) << "the previous files are back";
  EXPECT_EQ(record_seq(), base + 1);
  EXPECT_FALSE(fs::exists(apply_dir()));
  EXPECT_NE(log().find("Publish apply failed: "), std::string::npos);
  EXPECT_TRUE(eventually([&] { return state() == "running"; })) << state();

  // The staging stayed committed: the same apply, now without the folder, goes through.
  applied = apply(staging);
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(json::parse(applied.body)["version"]["seq"], base + 2);
  EXPECT_EQ(hashes(folder_files()), hashes(second));
  EXPECT_TRUE(eventually([&] { return state() == "running"; })) << state();
}

TEST_F(PublishApplyTest, AStaleBaseIsAConflictUnlessForcedAChangedFolderFileOpensTheStagingAgain) {
  start_manager();
  const std::uint64_t base = record_seq().value_or(0);
  std::string staging = committed_staging(next_version({{"images/a.png", "a\n"}}), base);
  HttpAnswer applied = apply(staging);
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(read_file(data / id / "fake-stdin.txt"), "") << "the Runtime never ran";

  // Opened with force on the old base; an apply that says force false meets the newer record.
  FileSet other = next_version({{"images/b.png", "b\n"}});
  staging = committed_staging(other, base, true);
  HttpAnswer conflict = apply(staging, R"({"force":false})");
  EXPECT_EQ(conflict.status, 409u);
  json error = json::parse(conflict.body);
  EXPECT_EQ(error["error"], "version_conflict");
  EXPECT_EQ(error["current"]["seq"], base + 1);
  EXPECT_EQ(apply(staging, R"({"force":"yes"})").status, 400u);
  EXPECT_EQ(apply(staging).status, 200u) << "the force of the open";
  EXPECT_EQ(hashes(folder_files()), hashes(other));

  // A file that the commit found unchanged in the folder and that changed since: the staging is open again
  // and asks for it; once uploaded and committed, the same staging applies.
  FileSet third = next_version({{"images/c.png", "c\n"}});
  staging = committed_staging(third, base + 2);
  put_file(folder / "pages" / "tags.json", "changed on the server\n");
  HttpAnswer incomplete = apply(staging);
  ASSERT_EQ(incomplete.status, 409u) << incomplete.body;
  error = json::parse(incomplete.body);
  EXPECT_EQ(error["error"], "staging_incomplete");
  EXPECT_EQ(error["need"], json::array({"pages/tags.json"}));
  EXPECT_EQ(upload(staging, "pages/tags.json", third.at("pages/tags.json")).status, 200u);
  EXPECT_EQ(call("/staging/" + staging + "/commit").status, 200u);
  EXPECT_EQ(apply(staging).status, 200u);
  EXPECT_EQ(hashes(folder_files()), hashes(third));
  EXPECT_EQ(state(), "stopped");
}

TEST_F(PublishApplyTest, RunCommandsAreRefusedWhileAnApplyRunsAndADroppedClientLeavesItRunning) {
  // A Runtime that takes its time to stop holds the apply in its stop wait.
  set_script({"on-stop delay 3000", testing::running_line()});
  start_manager();
  start_project();
  FileSet next = next_version({{"images/slow.png", "x\n"}});
  std::string staging = committed_staging(next, written_seq());
  HttpAnswer applied;
  std::thread applying([&] { applied = apply(staging); });
  EXPECT_TRUE(eventually([&] { return state() == "stopping"; })) << state();
  testing::ControlClient ide(socket.string());
  ASSERT_TRUE(ide.send_line(json{{"v", 1}, {"id", 1}, {"cmd", "ideSession"}, {"project", id}, {"tail", 0}}.dump()));
  for (const char* cmd : {"start", "restart", "ideStart"}) {
    json refused;
    if (std::string_view(cmd) == "ideStart") {
      ASSERT_TRUE(ide.send_line(json{{"v", 1}, {"id", 3}, {"cmd", cmd}, {"project", "Plant"}}.dump()));
      while (auto line = ide.read_line()) {
        refused = json::parse(*line);
        if (refused.value("id", 0) == 3) break;
      }
    } else {
      refused = control(json{{"v", 1}, {"id", 3}, {"cmd", cmd}, {"project", "Plant"}}.dump());
    }
    EXPECT_FALSE(refused["ok"]) << cmd << refused;
    EXPECT_EQ(refused["error"]["code"], "busy") << cmd << refused;
    EXPECT_EQ(refused["error"]["message"], publishing_message) << cmd << refused;
  }
  applying.join();
  EXPECT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(hashes(folder_files()), hashes(next));
  EXPECT_TRUE(eventually([&] { return state() == "running"; })) << state();

  // A client that goes away during the stop: the apply still ends, with its record and the staging gone.
  const std::uint64_t seq = written_seq();
  FileSet after = next_version({{"images/after.png", "y\n"}});
  staging = committed_staging(after, seq);
  {
    testing::TlsClient dropped(port);
    ASSERT_TRUE(dropped.connect());
    ASSERT_TRUE(dropped.write_raw("POST /kd-publish/v1/staging/" + staging + "/apply HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Authorization: " + key.authorization() + "\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return state() == "stopping"; })) << state();
  }
  EXPECT_TRUE(eventually([&] { return record_seq() == seq + 1; }));
  EXPECT_TRUE(eventually([&] { return state() == "running"; })) << state();
  EXPECT_EQ(hashes(folder_files()), hashes(after));
  EXPECT_EQ(apply(staging).status, 404u) << "the staging was removed by the apply";
}

TEST_F(PublishApplyTest, AnUndoThatFailsTooStartsNothingAndTheNextManagerStartUndoesThePublish) {
  // The apply removes images/old.png first and fails at the last file; meanwhile the saved copy of the
  // removed file is made unreadable, so its restore fails too. The many files between give the time.
  put_file(folder / "images" / "old.png", "the file the undo cannot restore\n");
  start_manager();
  start_project();
  const FileSet before = folder_files();
  const std::uint64_t base = written_seq();
  FileSet changed;
  for (int i = 0; i < 1500; ++i) changed[fmt::format("images/many/{:04}.png", i)] = fmt::format("{}\n", i % 7);
  changed["images/zz-last.png"] = "last\n";
  FileSet next = next_version(changed, {"images/old.png"});
  std::string staging = committed_staging(next, base);
  put_file(folder / "images" / "zz-last.png" / "kept.txt", "kept\n");

  std::atomic<bool> spoiled = false;
  std::thread spoiler([&] {
    const fs::path undo = apply_dir() / "undo";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(undo, ec)) {
        if (!e.is_regular_file()) continue;
        fs::remove(e.path(), ec);
        fs::create_directory(e.path(), ec);
        spoiled = true;
        return;
      }
    }
  });
  HttpAnswer failed = apply(staging);
  spoiler.join();
  ASSERT_EQ(failed.status, 500u) << failed.body;
  ASSERT_TRUE(spoiled);
  EXPECT_EQ(json::parse(failed.body)["error"], "apply_failed");
  EXPECT_NE(log().find("restoring the previous files also failed"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(apply_dir() / "apply.json")) << "kept for the start-up undo";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(state(), "error") << "no Start on a half-written folder, which the project shows";

  // An administrator starts it anyway, and the build it loads takes the next seq as a local record; the
  // next start of the Manager still undoes the publish.
  set_script({testing::running_line(),
              testing::runtime_line("INFO Project loaded sha256=" + std::string(64, 'a') + " name=Plant")});
  start_project();
  EXPECT_TRUE(eventually([&] { return record_seq() == base + 1; }));
  EXPECT_EQ(json::parse(read_file(data / id / "publish-version.json"))["kind"], "local");
  fs::remove_all(folder / "images" / "zz-last.png");
  kill_manager();
  for (const auto& e : fs::directory_iterator(apply_dir() / "undo"))
    if (e.is_directory()) {
      fs::remove(e.path());
      put_file(e.path(), before.at("images/old.png"));
    }
  start_manager();
  EXPECT_TRUE(eventually([&] {
    return log_since_start().find("Undid an interrupted publish; the project folder has the previous version again") !=
           std::string::npos;
  })) << log_since_start();
  EXPECT_FALSE(fs::exists(apply_dir()));
  EXPECT_EQ(hashes(folder_files()), hashes(before));
}

}  // namespace
}  // namespace kd::manager
