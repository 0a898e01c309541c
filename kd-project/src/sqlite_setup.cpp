// Configuring the database engine once per process, before its first use.
#include "sqlite_setup.hpp"

#include <sqlite3.h>

namespace kd::project {

void prepare_database_engine() {
  // A function-local static runs once even when many loads start at the same time. The engine refuses a
  // configuration after its first use (something else in the process may have used it already); it then
  // keeps its defaults, which are correct, only slower.
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace kd::project
