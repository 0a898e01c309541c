// The engine's memory during loads: pools of their own on many threads at once, blocks that outlive their load
// or go to another thread, and nothing left behind.
#include "engine_memory.hpp"
#include "kd/project/loader.hpp"
#include "project_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kd::project {
namespace {

using fixture::Bytes;

std::string load_text(const Bytes& image) {
  auto r = load_project_database(image);
  return r ? "(loaded) " + r->meta.project_uuid : r.error().text();
}

TEST(EngineMemory, LoadsOnManyThreadsAtOnceGiveWhatOneGivesAndLeaveNoPool) {
  // The fixture has made the engine ready before any other use, so the library's methods are the engine's.
  const Bytes small = fixture::project_image();
  ASSERT_TRUE(engine_memory_installed());
  // Over 4 MiB: the integrity check runs on a thread of its own, which frees blocks of the load's pool.
  const Bytes large = fixture::project_image(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO comm_folders (id, device_id, name, sort_order) "
      "SELECT 'fd' || i, 'dv', printf('%.*c', 100, 'f'), i FROM n;");
  ASSERT_GE(large.size(), std::size_t{4} << 20);
  Bytes damaged = small;
  for (std::size_t i = 8; i < 200; ++i) damaged[damaged.size() - 2 * 4096 + i] = 0xEE;
  const std::vector<const Bytes*> images{&small, &large, &damaged};

  std::vector<std::string> alone;
  for (const Bytes* image : images) alone.push_back(load_text(*image));
  EXPECT_EQ(alone[0], "(loaded) " + std::string(fixture::test_project_uuid));
  EXPECT_EQ(engine_memory_pools_alive(), 0u);

  constexpr int threads = 8;
  std::vector<std::vector<std::string>> seen(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (const Bytes* image : images) seen[t].push_back(load_text(*image));
      }
    });
  }
  for (auto& thread : running) thread.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), 4 * images.size());
    for (std::size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i], alone[i % images.size()]) << t << " " << i;
  }
  EXPECT_EQ(engine_memory_pools_alive(), 0u);
}

TEST(EngineMemory, ABlockKeepsItsPoolUntilItIsFreedWhereverThatHappens) {
  fixture::project_image();  // the engine made ready
  ASSERT_TRUE(engine_memory_installed());
  const std::size_t before = engine_memory_pools_alive();
  void* small = nullptr;
  void* large = nullptr;
  void* grown = nullptr;
  {
    EngineMemoryScope outer;
    {
      EngineMemoryScope inner;
      small = sqlite3_malloc(40);
      large = sqlite3_malloc(1 << 20);  // beyond the pooled sizes
      ASSERT_NE(small, nullptr);
      ASSERT_NE(large, nullptr);
      std::memset(small, 0x5A, 40);
      std::memset(large, 0xA5, 1 << 20);
      EXPECT_EQ(engine_memory_pools_alive(), before + 2);
    }
    grown = sqlite3_realloc(small, 5000);  // from the inner pool into the outer one
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(sqlite3_msize(grown), 5000u);
    EXPECT_EQ(engine_memory_pools_alive(), before + 2);  // the inner pool still holds `large`
  }
  EXPECT_EQ(engine_memory_pools_alive(), before + 2);
  std::thread elsewhere([&] {
    EXPECT_EQ(static_cast<unsigned char*>(large)[(1 << 20) - 1], 0xA5);
    sqlite3_free(large);
  });
  elsewhere.join();
  EXPECT_EQ(engine_memory_pools_alive(), before + 1);
  // Outside any scope a block grows where it is, from the process's allocator.
  grown = sqlite3_realloc(grown, 100000);
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(static_cast<unsigned char*>(grown)[i], 0x5A) << i;
  EXPECT_EQ(engine_memory_pools_alive(), before);
  grown = sqlite3_realloc(grown, 200000);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(grown)[39], 0x5A);
  sqlite3_free(grown);
  EXPECT_EQ(sqlite3_malloc(-1), nullptr);
}

}  // namespace
}  // namespace kd::project
