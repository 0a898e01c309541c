// An apply whose undo fails too, over real TLS against a real Manager with the fake Runtime: the folder of
// pages/www that the apply writes into is swapped for a link meanwhile, so the apply stops and its undo
// refuses to write through the link. The reply does not claim that the previous version was kept, the project is not started and
// shows that its folder holds a partly applied version, and the undo is tried again by the next apply of the
// project and by the next start of the Manager.
#include "publish_apply_fixture.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::FileSet;
using testing::HttpAnswer;
using testing::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view partly_applied_reply =
    "The server could not apply the new version, and putting the previous version back failed too: the project "
    "folder holds a partly applied version (see the Manager log)";
constexpr std::string_view publish_again_reply =
    "The server first undid an earlier publish that had failed: the project folder has the previous version "
    "again; publish the new version once more";
constexpr std::string_view partly_applied_status =
    "The project folder holds a partly applied version: a publish failed and the previous version could not be "
    "put back; the next publish or the next start of the Manager tries again (see the Manager log)";

class PublishApplyFailedUndoTest : public testing::PublishApplyFixture {
 protected:
  static constexpr int files = 150;

  // The running project's pages/www/assets holds 150 files that the next version all changes.
  void SetUp() override {
    PublishApplyFixture::SetUp();
    for (int i = 0; i < files; ++i) put_file(folder / www_file(i), fmt::format("old {}\n", i));
    before = folder_files();
    for (int i = 0; i < files; ++i) changed[www_file(i)] = fmt::format("new {}\n", i);
  }
  static std::string www_file(int i) { return fmt::format("pages/www/assets/{:04}.js", i); }

  std::size_t journal_lines() const {
    const std::string text = read_file(apply_dir() / "journal.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Only the changed files lie below the link, so a later apply's check of the unchanged ones passes.
  fs::path assets() const { return folder / "pages" / "www" / "assets"; }
  // The folder and the link trade places in one step: the running apply never finds the name missing, where
  // it would make the folder anew.
  bool swap_assets_for_link() const {
    const fs::path link = folder / "pages" / "www" / "assets-link";
    std::error_code ec;
    fs::create_directory_symlink("assets-real", link, ec);
    if (ec) return false;
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, assets().c_str(), RENAME_EXCHANGE) != 0) return false;
    fs::rename(link, folder / "pages" / "www" / "assets-real", ec);
    return !ec;
  }
  void put_assets_back() const {
    fs::remove(assets());
    fs::rename(folder / "pages" / "www" / "assets-real", assets());
  }

  // The project, running, applies a staging of the changed files; their folder becomes a link after the
  // apply's 10th step. The staging and the failed reply.
  std::pair<std::string, HttpAnswer> apply_into_a_link() {
    start_manager();
    start_project();
    std::string staging = committed_staging(next_version(changed), record_seq().value_or(0));
    std::atomic<bool> swapped = false;
    std::thread swapper([&] {
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); journal_lines() < 10;) {
        if (std::chrono::steady_clock::now() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      swapped = swap_assets_for_link();
    });
    HttpAnswer failed = apply(staging);
    swapper.join();
    EXPECT_TRUE(swapped) << "the folder was not swapped for a link while the apply ran";
    return {staging, failed};
  }
  json status() const {
    json list = control(R"({"v":1,"id":3,"cmd":"list"})");
    return list["data"].is_array() && !list["data"].empty() ? list["data"][0] : json();
  }
  std::string runtime_record() const { return read_file(data / id / "fake-record.txt"); }

  FileSet before, changed;
};

TEST_F(PublishApplyFailedUndoTest, TheProjectShowsAPartlyAppliedFolderUntilTheNextApplyUndoesIt) {
  auto [staging, failed] = apply_into_a_link();
  ASSERT_EQ(failed.status, 500u) << failed.body;
  EXPECT_EQ(json::parse(failed.body), (json{{"error", "apply_failed"}, {"message", partly_applied_reply}}));
  EXPECT_NE(log().find("restoring the previous files also failed"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(apply_dir() / "journal.jsonl")) << "kept for the next undo";
  json shown = status();
  EXPECT_EQ(shown["state"], "error") << shown;
  EXPECT_EQ(shown["message"], partly_applied_status) << shown;
  const std::string first_run = runtime_record();

  // The next apply, with the link still there, tries the undo again and fails as the first did.
  HttpAnswer again = apply(staging);
  ASSERT_EQ(again.status, 500u) << again.body;
  EXPECT_EQ(json::parse(again.body)["message"], partly_applied_reply);
  EXPECT_EQ(status()["message"], partly_applied_status);
  EXPECT_TRUE(fs::exists(apply_dir() / "journal.jsonl"));

  // Without the link, the next apply undoes the earlier publish first; this staging was planned against
  // the half-written folder, so it is gone and the version is published once more.
  put_assets_back();
  const std::size_t undone_from = log().size();
  HttpAnswer undone = apply(staging);
  ASSERT_EQ(undone.status, 500u) << undone.body;
  EXPECT_EQ(json::parse(undone.body), (json{{"error", "apply_failed"}, {"message", publish_again_reply}}));
  EXPECT_NE(log().find("Undid an interrupted publish; the project folder has the previous version again", undone_from),
            std::string::npos) << log();
  EXPECT_FALSE(fs::exists(apply_dir()));
  EXPECT_EQ(hashes(folder_files()), hashes(before));
  shown = status();
  EXPECT_EQ(shown["state"], "stopped") << shown;
  EXPECT_EQ(shown["message"], nullptr) << shown;
  EXPECT_EQ(apply(staging).status, 404u) << "the staging planned against the half-written folder is gone";

  const FileSet next = next_version({{www_file(0), "newer\n"}});
  HttpAnswer applied = apply(committed_staging(next, written_seq()));
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(hashes(folder_files()), hashes(next));
  // Nothing started the project on the way: it still shows the run before the first apply.
  EXPECT_EQ(status()["state"], "stopped");
  EXPECT_EQ(runtime_record(), first_run);
}

TEST_F(PublishApplyFailedUndoTest, AStartThatCannotUndoItStartsNothingAndTheNextStartDoes) {
  auto [staging, failed] = apply_into_a_link();
  ASSERT_EQ(failed.status, 500u) << failed.body;
  kill_manager();

  // An autoStart project whose apply folder the start cannot undo (the link is still there) is not started.
  json projects = json::parse(read_file(data / "projects.json"));
  projects["projects"][0]["autoStart"] = true;
  testing::write_file(data / "projects.json", projects.dump());
  fs::remove(data / id / "fake-record.txt");
  start_manager();
  EXPECT_NE(log_since_start().find(" ERROR Cannot undo an interrupted publish ("), std::string::npos) << log_since_start();
  json shown = status();
  EXPECT_EQ(shown["state"], "error") << shown;
  EXPECT_EQ(shown["message"], partly_applied_status) << shown;

  // Without the link, the next start undoes it, and the project starts as it should.
  kill_manager();
  EXPECT_FALSE(fs::exists(data / id / "fake-record.txt")) << "no Runtime ran on the half-written folder";
  put_assets_back();
  start_manager();
  EXPECT_NE(log_since_start().find("Undid an interrupted publish; the project folder has the previous version again"),
            std::string::npos) << log_since_start();
  EXPECT_FALSE(fs::exists(apply_dir()));
  EXPECT_EQ(hashes(folder_files()), hashes(before));
  EXPECT_TRUE(eventually([&] { return state() == "running"; })) << status();
}

}  // namespace
}  // namespace kd::manager
