// Where the database engine's memory comes from while a project loads.
#pragma once

#include <cstddef>

namespace kd::project {

class EngineArena;

// Gives the engine memory methods of this library's own: a block is taken from the pool of the load running on
// the calling thread (see EngineMemoryScope), or from the process's allocator when none runs there. Takes
// effect only before the engine's first use; returns whether the engine took them. Called once, by
// prepare_database_engine.
bool install_engine_memory();

// Whether the engine runs on the methods above (false when something used it before they could be given).
bool engine_memory_installed();

// While a scope lives on a thread, the engine's allocations made on that thread come from a pool of the
// scope's own. A load makes thousands of small allocations in the engine (the schema, every statement, the
// integrity check); from the process's allocator, loads on several threads at once wait for each other on
// its few shared arenas. The pool's memory goes back to the process's allocator when the scope has ended and
// the last of its blocks is freed, on whichever thread that happens. Scopes nest; each must end on the
// thread that began it, in the reverse order of their beginnings (a local variable does).
// The first scope of the process prepares the engine (prepare_database_engine).
class EngineMemoryScope {
 public:
  EngineMemoryScope();
  ~EngineMemoryScope();
  EngineMemoryScope(const EngineMemoryScope&) = delete;
  EngineMemoryScope& operator=(const EngineMemoryScope&) = delete;

 private:
  EngineArena* arena_ = nullptr;
  EngineArena* previous_ = nullptr;
};

// The pools of scopes that are still open or whose blocks are not all freed yet.
std::size_t engine_memory_pools_alive();

}  // namespace kd::project
