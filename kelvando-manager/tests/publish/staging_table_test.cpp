// The staging table: lookups that hide other keys' stagings, removals that spare an applying staging, the
// sweeps of the staging root, the JSON view, and the upload limits and slow-upload rule.
#include "log/rotating_file.hpp"
#include "publish/base/audit_log.hpp"
#include "publish/staging/publish_limits.hpp"
#include "publish/staging/staging_removal.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/staging_upload.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

// Drives the staging table against real folders in a temporary directory. add() places a staging
// straight into the table's map and makes its folder, so a test can check the map and the disk
// side by side. Some removals delete folders in the background, so their checks poll with
// gone_soon(), while those after a sweep look at once. The expiry pass is given its time, so
// nothing waits an hour. The last tests leave the table and try upload claims, the slow-upload
// rule and publish permits by themselves.
class StagingTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table.root = dir.path / "staging"; }

  std::shared_ptr<Staging> add(const std::string& id, const std::string& project, const std::string& key) {
    fs::create_directories(table.root / id / "objects");
    StagingIdentity identity{id, project, key, "name of " + key, table.root / id, 1777878489010};
    auto s = std::make_shared<Staging>(io.get_executor(), identity, PublishRequest{}, FolderScan{});
    // emplace() keeps an entry that is already there, so each add() in a test needs a new id; with
    // a repeated one the returned staging would not be the one in the table.
    table.with_map([&](StagingTable::Map& map) { map.emplace(id, s); });
    return s;
  }
  std::size_t size() {
    return table.with_map([](StagingTable::Map& map) { return map.size(); });
  }
  static std::string id(char c) { return std::string(32, c); }
  // Whether the background removals of the folders end within 2 s.
  static bool gone_soon(const std::vector<fs::path>& folders) {
    auto any_left = [&] { return std::any_of(folders.begin(), folders.end(), [](const fs::path& f) { return fs::exists(f); }); };
    for (int i = 0; i < 100 && any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !any_left();
  }

  // Declared first and so destroyed last: the stagings in the table were built with this context's
  // executor.
  asio::io_context io;
  TestDir dir;
  StagingTable table;
};

TEST_F(StagingTableTest, AnotherKeysStagingLooksMissingAndSeesOnlyTheName) {
  auto s = add(id('a'), "KDP_p", "key1");
  s->touch(5);
  EXPECT_FALSE(find_staging(table, "key2", id('a')));
  EXPECT_EQ(find_staging(table, "key2", id('a')).error().code(), "staging_not_found");
  EXPECT_EQ(s->last_activity_ms(), 5);
  auto found = find_staging(table, "key1", id('a'));
  ASSERT_TRUE(found);
  EXPECT_GT((*found)->last_activity_ms(), 5);

  EXPECT_EQ(staging_json(*s, "key2").dump(), R"({"keyName":"name of key1"})");
  // The lookup above moved the activity time, from which expiresAt is counted. Setting it back to
  // the creation time makes the text fixed: 07:08:09.010 plus an hour is 08:08:09.010.
  s->touch(1777878489010);
  EXPECT_EQ(staging_json(*s, "key1").dump(),
            R"({"committed":false,"createdAt":"2026-05-04T07:08:09.010Z","expiresAt":"2026-05-04T08:08:09.010Z",)"
            R"("key":{"keyId":"key1","keyName":"name of key1"},"stagingId":")" + id('a') + "\"}");
  EXPECT_EQ(cancel_staging(table, "key2", id('a')).error().code(), "staging_not_found");
}

TEST_F(StagingTableTest, RemovalsSpareAnApplyingStagingAndDeleteFolders) {
  auto applying = add(id('a'), "KDP_p", "key1");
  applying->with_data([](StagingData& d) { d.state = StagingState::applying; });
  add(id('b'), "KDP_q", "key1");
  add(id('c'), "KDP_q", "key2");
  EXPECT_EQ(cancel_staging(table, "key1", id('a')).error().code(), "staging_busy");
  // False means the staging is still there; an id the table does not hold gives true, as nothing
  // is left to remove.
  EXPECT_FALSE(remove_staging(table, id('a')));
  EXPECT_TRUE(remove_staging(table, id('f')));  // not in the table

  // Of key1's two stagings only b goes, as a is applying: 3 - 1 = 2. The project removal then
  // takes c, which belongs to another key, and leaves a.
  remove_key_stagings(table, "key1");
  EXPECT_EQ(size(), 2u);
  remove_project_stagings(table, "KDP_q");
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(find_project_staging(table, "KDP_p"), applying);
  EXPECT_TRUE(gone_soon({table.root / id('b'), table.root / id('c')}));
  EXPECT_TRUE(fs::exists(table.root / id('a')));
}

TEST_F(StagingTableTest, TheStaleSweepKeepsOnlyApplyingStagingsAndTheOrphanSweepWaitsTenMinutes) {
  auto applying = add(id('a'), "KDP_p", "key1");
  applying->with_data([](StagingData& d) { d.state = StagingState::applying; });
  add(id('b'), "KDP_q", "key1");
  testing::write_file(table.root / "stray.txt", "x");
  // Takes b and the stray file, which no staging owns. The root is listed right after, so this
  // sweep must have deleted everything before it returns.
  remove_stale_staging_folders(table);
  EXPECT_EQ(size(), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(table.root)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{id('a')});

  const std::int64_t now = now_unix_ms();
  fs::create_directories(table.root / "young");
  fs::create_directories(table.root / "old");
  // Access and modification time, at least one second past the ten-minute line: the division drops
  // the milliseconds and the 1 takes off another second. With now = 1000700, 400700 / 1000 - 1 =
  // 399 s, an age of 601.7 s.
  timespec old_times[2] = {{(now - 600000) / 1000 - 1, 0}, {(now - 600000) / 1000 - 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (table.root / "old").c_str(), old_times, 0), 0);
  sweep_orphan_staging_folders(table, now);
  EXPECT_TRUE(fs::exists(table.root / "young"));
  EXPECT_FALSE(fs::exists(table.root / "old"));
  EXPECT_TRUE(fs::exists(table.root / id('a')));

  // With nothing applying any more, the stale sweep also takes the young folder, whatever its age,
  // and then the root itself.
  applying->with_data([](StagingData& d) { d.state = StagingState::open; });
  remove_stale_staging_folders(table);
  EXPECT_EQ(size(), 0u);
  EXPECT_FALSE(fs::exists(table.root));
}

// An hour to the millisecond without use expires a staging, a millisecond less does not, and one that is
// applying stays however old it is; only the stagings removed are written to the audit log.
TEST_F(StagingTableTest, TheExpiryPassRemovesStagingsAnHourIdleAndLogsEach) {
  const std::int64_t now = 1777878489010;
  add(id('a'), "KDP_p", "key1")->touch(now - staging_expiry_ms);
  add(id('b'), "KDP_q", "key1")->touch(now - staging_expiry_ms + 1);
  auto applying = add(id('c'), "KDP_r", "key2");
  applying->touch(now - 2 * staging_expiry_ms);
  applying->with_data([](StagingData& d) { d.state = StagingState::applying; });
  add(id('d'), "KDP_s", "key2")->touch(now - 2 * staging_expiry_ms);

  const fs::path log_path = dir.path / "logs" / "publish-audit.log";
  auto file = RotatingFile::open(log_path, 1 << 20, 2);
  ASSERT_TRUE(file);
  AuditLog audit;
  audit.attach(std::move(*file));
  expire_idle_stagings(table, audit, now);

  std::vector<std::string> left;
  table.with_map([&](StagingTable::Map& map) {
    for (auto& [staging_id, s] : map) left.push_back(staging_id);
  });
  EXPECT_EQ(left, (std::vector<std::string>{id('b'), id('c')}));
  std::vector<nlohmann::json> lines;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line);
    EXPECT_TRUE(value["time"].is_string()) << line;
    value.erase("time");
    lines.push_back(value);
  }
  EXPECT_EQ(lines, (std::vector<nlohmann::json>{{{"event", "stagingExpired"}, {"stagingId", id('a')}},
                                                {{"event", "stagingExpired"}, {"stagingId", id('d')}}}));
  EXPECT_TRUE(gone_soon({table.root / id('a'), table.root / id('d')}));
  EXPECT_TRUE(fs::exists(table.root / id('c')));

  // Applied no longer, the old staging goes in the next pass.
  applying->with_data([](StagingData& d) { d.state = StagingState::committed; });
  expire_idle_stagings(table, audit, now);
  EXPECT_EQ(size(), 1u);
}

TEST_F(StagingTableTest, AFolderAlreadyGoneEndsTheRemovalAtOnce) {
  auto started = std::chrono::steady_clock::now();
  remove_folder_with_retries(dir.path / "never-there");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

TEST(UploadLimitsTest, TwoPerKeyAndFourInAll) {
  UploadLimits limits;
  std::vector<UploadLimits::Claim> held;
  auto take = [&](const char* key) {
    auto c = limits.claim(key);
    if (auto* claim = std::get_if<UploadLimits::Claim>(&c)) {
      // The claim must outlive the lambda: destroying it gives its place back, and the later
      // claims would then meet no limit.
      held.push_back(std::move(*claim));
      return std::string("ok");
    }
    return std::string(std::get<UploadLimits::Refusal>(c) == UploadLimits::Refusal::per_key ? "key" : "process");
  };
  EXPECT_EQ(take("a"), "ok");
  EXPECT_EQ(take("a"), "ok");
  // The refusal takes no place: if it did, the second claim for b would be the fifth and fail.
  EXPECT_EQ(take("a"), "key");
  EXPECT_EQ(take("b"), "ok");
  EXPECT_EQ(take("b"), "ok");
  EXPECT_EQ(take("c"), "process");
  held.clear();
  EXPECT_EQ(take("c"), "ok");
}

TEST(UploadLimitsTest, TheSlowRuleStartsAfterTwoMinutes) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(upload_too_slow(milliseconds(120000), 0));
  // At exactly 120 s even 0 bytes pass. At 120.5 s the line lies between 983039 and 983040 bytes,
  // and 983040 is 120 × 8192, with nothing added for the half second.
  EXPECT_FALSE(upload_too_slow(milliseconds(120500), 983040));
  EXPECT_TRUE(upload_too_slow(milliseconds(120500), 983039));
}

TEST(PublishPermitsTest, TwoAtOnceAndAThirdWaitsForOne) {
  asio::io_context io;
  PublishPermits permits;
  std::vector<std::string> events;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto first = co_await permits.acquire(std::chrono::seconds(1));
    auto second = co_await permits.acquire(std::chrono::seconds(1));
    auto third = co_await permits.acquire(std::chrono::milliseconds(50));
    events.push_back(first && second && !third ? "third timed out" : "wrong");
    {
      // Moving the permit into this inner scope releases it at the closing brace. The third wait,
      // which timed out, must not have kept a place in the queue, or the freed permit would go to
      // it.
      auto released = std::move(first);
    }
    auto fourth = co_await permits.acquire(std::chrono::milliseconds(50));
    events.push_back(fourth ? "fourth got one" : "wrong");
  }, asio::detached);
  // Returns once the coroutine has ended, so the locals it refers to are still alive. detached
  // drops an exception, which would show below only as missing events.
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"third timed out", "fourth got one"}));
}

}  // namespace
}  // namespace kd::manager
