// The Manager killed at random moments of a 2,000-file apply and started again each time: the project
// folder holds exactly the old or the new version, the version record agrees, no temporary file is left,
// and an apply folder stays only with an ERROR line. KD_APPLY_CRASH_KILLS sets the number of kills.
#include "publish_apply_fixture.hpp"

#include <cstdlib>
#include <random>
#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::FileSet;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int default_kills = 5;

int kill_count() {
  const char* text = std::getenv("KD_APPLY_CRASH_KILLS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : default_kills;
}

std::string content(char version, int i) { return fmt::format("version {} content {}\n", version, i % 16); }

class PublishApplyCrashTest : public testing::PublishApplyFixture {
 protected:
  // A: files 0-1999 of version A. B: 0-999 replaced, 1000-1999 kept, 2000-2999 added.
  void make_versions() {
    FileSet a_files, b_files;
    for (int i = 0; i < 2000; ++i) a_files[fmt::format("images/c/{:04}.png", i)] = content('A', i);
    for (int i = 0; i < 3000; ++i) b_files[fmt::format("images/c/{:04}.png", i)] = i < 1000 || i >= 2000 ? content('B', i) : content('A', i);
    for (const auto& [path, bytes] : a_files) put_file(folder / path, bytes);
    a = folder_files();
    b = next_version(b_files);
  }

  std::vector<std::string> temporary_files() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename().string().starts_with(".kdpub-")) found.push_back(e.path().string());
    return found;
  }

  FileSet a, b;
};

TEST_F(PublishApplyCrashTest, AKilledApplyLeavesTheOldOrTheNewVersionWithItsRecord) {
  make_versions();
  start_manager();
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));

  // One whole apply tells how long one takes; the kills fall in that time and a little after it, where
  // the record is written and the apply folder removed.
  std::string first = committed_staging(b, record_seq().value_or(0));
  auto began = std::chrono::steady_clock::now();
  testing::HttpAnswer applied = apply(first);
  ASSERT_EQ(applied.status, 200u) << applied.body;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const long latest = whole.count() + whole.count() / 5;
  ASSERT_EQ(hashes(folder_files()), hashes(b));

  int landed = 0;
  int undone = 0;
  for (int kill = 0; kill < kill_count(); ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    const bool at_b = hashes(folder_files()) == hashes(b);
    const FileSet& target = at_b ? a : b;
    const std::uint64_t seq = written_seq();
    std::string staging = committed_staging(target, seq);
    ASSERT_FALSE(staging.empty());
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, latest)(random));
    // The kill falls `delay` after the apply is asked for, never before its connection is made.
    testing::TlsClient client(port, apply_options());
    ASSERT_TRUE(client.connect());
    std::thread applying([&] { (void)apply_over(client, staging); });
    std::this_thread::sleep_for(delay);
    kill_manager();
    applying.join();
    start_manager();

    const auto now = hashes(folder_files());
    const bool new_version = now == hashes(target);
    ASSERT_TRUE(new_version || now == hashes(at_b ? b : a)) << "neither version after " << delay.count() << " ms";
    json record = json::parse(testing::read_file(data / id / "publish-version.json"));
    EXPECT_EQ(record["seq"], new_version ? seq + 1 : seq);
    if (new_version) EXPECT_EQ(record["kind"], "publish");
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    if (fs::exists(apply_dir())) EXPECT_NE(log_since_start().find(" ERROR "), std::string::npos) << log_since_start();
    ASSERT_FALSE(fs::exists(apply_dir())) << "an apply folder blocks the next apply";
    (new_version ? landed : undone) += 1;
  }
  std::printf("apply %lld ms; %d kills: %d landed, %d undone\n", static_cast<long long>(whole.count()), kill_count(),
              landed, undone);
}

}  // namespace
}  // namespace kd::manager
