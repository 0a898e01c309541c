// The engine's memory methods: a pool per load, the process's allocator otherwise.
#include "engine_memory.hpp"

#include "sqlite_setup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>

namespace kd::project {

namespace {

// Blocks are cut in whole units of 16 bytes, so that each stays 16-aligned. Blocks above the largest kept size
// (few and large: page buffers, sorts, long texts) come from the process's allocator.
constexpr std::size_t size_unit = 16;
constexpr std::size_t largest_kept_block = 4096;
// The pool's first chunk; each further one is larger (a small project's load uses some 300 KB at most).
constexpr std::size_t first_chunk_bytes = 64 * 1024;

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

// One scope's pool: blocks cut from chunks one after another, and the blocks its own thread frees kept by
// size for that thread's next allocations (as the engine's own lookaside memory would, which this build of
// it leaves out). Only the scope's thread ever allocates from it, so the lists and the chunks need no lock; a
// block freed on another thread (the integrity check's own thread frees blocks its connection got at the
// open) or after the scope ended is not reused but counted out. The pool goes with its last reference: the
// open scope counts as one, each block not yet freed as one more.
class EngineArena {
 public:
  EngineArena() { pools_alive.fetch_add(1, std::memory_order_relaxed); }
  ~EngineArena() { pools_alive.fetch_sub(1, std::memory_order_relaxed); }
  EngineArena(const EngineArena&) = delete;
  EngineArena& operator=(const EngineArena&) = delete;

  // On the scope's own thread, for `bytes` (a whole number of size units up to largest_kept_block); none
  // when no memory could be had.
  void* allocate(std::size_t bytes) {
    FreeBlock*& kept = kept_[bytes / size_unit - 1];
    void* block = kept;
    if (block != nullptr) {
      kept = kept->next;
    } else {
      try {
        block = chunks_.allocate(bytes, size_unit);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    references_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }

  // `reuse`: the free comes from the scope's own thread while the scope is open, so the block is kept for
  // its next allocation of that size. True when this was the pool's last reference: the caller deletes it.
  bool deallocate(void* block, std::size_t bytes, bool reuse) {
    if (reuse) {
      FreeBlock*& kept = kept_[bytes / size_unit - 1];
      kept = ::new (block) FreeBlock{kept};
    }
    return references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // The scope ended; true when no block is left, so that the pool can go now.
  bool close() { return references_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  std::pmr::monotonic_buffer_resource chunks_{first_chunk_bytes, std::pmr::new_delete_resource()};
  std::array<FreeBlock*, largest_kept_block / size_unit> kept_{};
  std::atomic<std::size_t> references_{1};
};

namespace {

BlockHead* head_of(void* block) { return static_cast<BlockHead*>(block) - 1; }

// What a block of `size` takes with its head: whole size units.
std::size_t with_head(std::size_t size) { return (sizeof(BlockHead) + size + size_unit - 1) & ~(size_unit - 1); }

void* engine_malloc(int size) {
  if (size < 0) return nullptr;
  const std::size_t total = with_head(static_cast<std::size_t>(size));
  EngineArena* arena = total <= largest_kept_block ? current_arena : nullptr;
  void* raw = arena != nullptr ? arena->allocate(total) : nullptr;
  if (raw == nullptr) {
    arena = nullptr;
    raw = std::malloc(total);
    if (raw == nullptr) return nullptr;
  }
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
  if (owner->deallocate(head, with_head(head->size), owner == current_arena)) delete owner;
}

int engine_size(void* block) { return block == nullptr ? 0 : static_cast<int>(head_of(block)->size); }

void* engine_realloc(void* block, int size) {
  if (block == nullptr) return engine_malloc(size);
  if (size < 0) return nullptr;
  BlockHead* head = head_of(block);
  const std::size_t total = with_head(static_cast<std::size_t>(size));
  if (head->owner != nullptr && head->owner == current_arena && total == with_head(head->size)) {
    head->size = static_cast<std::size_t>(size);  // the same block still holds it
    return block;
  }
  if (head->owner == nullptr && (current_arena == nullptr || total > largest_kept_block)) {
    auto* moved = static_cast<BlockHead*>(std::realloc(head, total));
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
  prepare_database_engine();  // the methods are the engine's only if given before its first use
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
