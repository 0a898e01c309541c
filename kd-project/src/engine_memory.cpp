// The engine's memory methods: a pool per load, the process's allocator otherwise.
#include "engine_memory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>

namespace kd::project {

namespace {

// Blocks above this size go straight to the process's allocator through the pool (few and large: page
// buffers, sorts, long texts); a larger pooled size would make each pool's first chunks larger too.
constexpr std::size_t largest_pooled_block = 4096;

// In front of every block the engine gets: the pool it came from (none: the process's allocator) and the
// size the engine asked for, which it reads back through xSize. 16 bytes keep the block 16-aligned.
struct alignas(16) BlockHead {
  EngineArena* owner;
  std::size_t size;
};
static_assert(sizeof(BlockHead) == 16);

std::atomic<std::size_t> pools_alive{0};
std::atomic<bool> installed{false};
thread_local EngineArena* current_arena = nullptr;

}  // namespace

// One scope's pool. The lock is taken by its own thread on every allocation, uncontended but for the rare
// block freed elsewhere (the integrity check's own thread frees blocks its connection got at the open).
class EngineArena {
 public:
  EngineArena() { pools_alive.fetch_add(1, std::memory_order_relaxed); }
  ~EngineArena() { pools_alive.fetch_sub(1, std::memory_order_relaxed); }

  void* allocate(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    try {
      void* block = pool_.allocate(bytes, alignof(BlockHead));
      ++live_;
      return block;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // True when this was the last block of a pool whose scope has ended: the caller deletes the pool.
  bool deallocate(void* block, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    pool_.deallocate(block, bytes, alignof(BlockHead));
    --live_;
    return !open_ && live_ == 0;
  }

  // The scope ended; true when no block is left, so that the pool can go now.
  bool close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    return live_ == 0;
  }

 private:
  std::mutex mutex_;
  std::pmr::unsynchronized_pool_resource pool_{std::pmr::pool_options{0, largest_pooled_block},
                                               std::pmr::new_delete_resource()};
  std::size_t live_ = 0;
  bool open_ = true;
};

namespace {

BlockHead* head_of(void* block) { return static_cast<BlockHead*>(block) - 1; }

// What a block of `size` takes with its head. A multiple of 16: the pool serves a request from the pool of the
// next block size up and aligns its blocks to that size, so only sizes of whole 16-byte units come back 16-aligned.
std::size_t with_head(std::size_t size) { return (sizeof(BlockHead) + size + 15) & ~std::size_t{15}; }

void* engine_malloc(int size) {
  if (size < 0) return nullptr;
  const std::size_t total = with_head(static_cast<std::size_t>(size));
  EngineArena* arena = current_arena;
  void* raw = arena != nullptr ? arena->allocate(total) : std::malloc(total);
  if (raw == nullptr) return nullptr;
  auto* head = static_cast<BlockHead*>(raw);
  head->owner = arena;
  head->size = static_cast<std::size_t>(size);
  return head + 1;
}

void engine_free(void* block) {
  if (block == nullptr) return;
  BlockHead* head = head_of(block);
  EngineArena* owner = head->owner;
  if (owner == nullptr) {
    std::free(head);
    return;
  }
  if (owner->deallocate(head, with_head(head->size))) delete owner;
}

int engine_size(void* block) { return block == nullptr ? 0 : static_cast<int>(head_of(block)->size); }

void* engine_realloc(void* block, int size) {
  if (block == nullptr) return engine_malloc(size);
  if (size < 0) return nullptr;
  BlockHead* head = head_of(block);
  if (head->owner == nullptr && current_arena == nullptr) {
    auto* moved = static_cast<BlockHead*>(std::realloc(head, with_head(static_cast<std::size_t>(size))));
    if (moved == nullptr) return nullptr;
    moved->size = static_cast<std::size_t>(size);
    return moved + 1;
  }
  void* copy = engine_malloc(size);
  if (copy == nullptr) return nullptr;  // the old block stays as it was, as with realloc
  std::memcpy(copy, block, std::min(head->size, static_cast<std::size_t>(size)));
  engine_free(block);
  return copy;
}

int engine_roundup(int size) { return size > INT_MAX - 7 ? size : (size + 7) & ~7; }
int engine_init(void*) { return SQLITE_OK; }
void engine_shutdown(void*) {}

sqlite3_mem_methods engine_methods{engine_malloc,  engine_free, engine_realloc, engine_size,
                                   engine_roundup, engine_init, engine_shutdown, nullptr};

}  // namespace

bool install_engine_memory() {
  const bool taken = sqlite3_config(SQLITE_CONFIG_MALLOC, &engine_methods) == SQLITE_OK;
  if (taken) installed.store(true, std::memory_order_relaxed);
  return taken;
}

bool engine_memory_installed() { return installed.load(std::memory_order_relaxed); }

EngineMemoryScope::EngineMemoryScope() : previous_(current_arena) {
  if (!engine_memory_installed()) return;
  arena_ = new (std::nothrow) EngineArena;
  if (arena_ != nullptr) current_arena = arena_;
}

EngineMemoryScope::~EngineMemoryScope() {
  current_arena = previous_;
  if (arena_ != nullptr && arena_->close()) delete arena_;
}

std::size_t engine_memory_pools_alive() { return pools_alive.load(std::memory_order_relaxed); }

}  // namespace kd::project
