// A PostgreSQL installation for tests that mirrors Debian's /usr/lib/postgresql/15 and
// /usr/share/postgresql/15 (programs copied so that the server finds lib and share from its own path, the
// rest linked), optionally with the TimescaleDB stand-in in it.
#pragma once

#include <filesystem>
#include <string>

namespace kd::db::testing {

struct PostgresTree {
  std::filesystem::path pg_dir;     // <root>/lib/postgresql/15, what --pg-dir names
  std::filesystem::path share_dir;  // <root>/share/postgresql/15
  std::filesystem::path bin_dir() const { return pg_dir / "bin"; }
};

// Builds the tree under `root` (made readable to everybody, since the server runs unprivileged); an empty
// pg_dir and a reason in `error` when that fails.
PostgresTree make_postgres_tree(const std::filesystem::path& root, bool with_timescaledb, std::string& error);

}  // namespace kd::db::testing
