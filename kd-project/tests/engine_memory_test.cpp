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
  auto filled = [](std::size_t size, unsigned char byte) {
    void* block = sqlite3_malloc(static_cast<int>(size));
    if (block != nullptr) std::memset(block, byte, size);
    return static_cast<unsigned char*>(block);
  };
  unsigned char* small = nullptr;
  unsigned char* kept = nullptr;
  unsigned char* large = nullptr;
  {
    EngineMemoryScope outer;
    {
      EngineMemoryScope inner;
      small = filled(40, 0x5A);
      kept = filled(3000, 0x3C);
      large = filled(1 << 20, 0xA5);  // beyond the kept sizes: the process's allocator
      ASSERT_NE(small, nullptr);
      ASSERT_NE(kept, nullptr);
      ASSERT_NE(large, nullptr);
      EXPECT_EQ(engine_memory_pools_alive(), before + 2);
    }
    // From the inner pool into the outer one; the inner pool stays for `kept`.
    small = static_cast<unsigned char*>(sqlite3_realloc(small, 100));
    ASSERT_NE(small, nullptr);
    EXPECT_GE(sqlite3_msize(small), 100u);
    EXPECT_EQ(engine_memory_pools_alive(), before + 2);
    std::thread elsewhere([&] {
      EXPECT_EQ(kept[2999], 0x3C);
      sqlite3_free(kept);
      EXPECT_EQ(large[(1 << 20) - 1], 0xA5);
      sqlite3_free(large);
    });
    elsewhere.join();
    EXPECT_EQ(engine_memory_pools_alive(), before + 1);
  }
  EXPECT_EQ(engine_memory_pools_alive(), before + 1);  // the outer pool stays for `small`
  // Outside any scope a block moves to the process's allocator, and then grows where it is.
  for (int size : {100000, 200000}) {
    small = static_cast<unsigned char*>(sqlite3_realloc(small, size));
    ASSERT_NE(small, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(small[i], 0x5A) << size << " " << i;
  }
  EXPECT_EQ(engine_memory_pools_alive(), before);
  sqlite3_free(small);
  EXPECT_EQ(sqlite3_malloc(-1), nullptr);
}

}  // namespace
}  // namespace kd::project
