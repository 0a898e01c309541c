// Configuring the database engine once per process, before its first use.
#include "sqlite_setup.hpp"

#include "engine_memory.hpp"

#include <sqlite3.h>

namespace kd::project {

void prepare_database_engine() {
  // A function-local static runs once even when many loads start at the same time. The engine refuses a
  // configuration after its first use (something else in the process may have used it already); it then
  // keeps its defaults, which are correct, only slower.
  static const bool configured = [] {
    install_engine_memory();
    const bool statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    // The engine's process-wide state is made now, from the process's allocator, before any load's pool.
    sqlite3_initialize();
    return statistics_off;
  }();
  (void)configured;
}

}  // namespace kd::project
