// The test copy of the PostgreSQL 15 installation, with or without the TimescaleDB stand-in.
#include "kd/db/testing/postgres_tree.hpp"

namespace kd::db::testing {

namespace {

namespace fs = std::filesystem;

const fs::path system_pg_dir = "/usr/lib/postgresql/15";
const fs::path system_share_dir = "/usr/share/postgresql/15";

// A real folder whose entries link to those of `source`.
void link_entries(const fs::path& source, const fs::path& target) {
  // A name that already exists in `target` makes create_symlink throw, so none of the source's
  // entries may be there yet. Files added later beside the links stay out of the source folder.
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(source)) {
    fs::create_symlink(entry.path(), target / entry.path().filename());
  }
}

}  // namespace

PostgresTree make_postgres_tree(const fs::path& root, bool with_timescaledb, std::string& error) {
  PostgresTree tree;
  std::error_code ec;
  try {
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0755));
    fs::path pg = root / "lib" / "postgresql" / "15";
    fs::path share = root / "share" / "postgresql" / "15";
    fs::create_directories(pg / "bin");
    // copy_file without an overwrite option throws when the program is already there, so a second
    // build under the same root ends in the catch block.
    for (const auto& entry : fs::directory_iterator(system_pg_dir / "bin")) {
      fs::copy_file(entry.path(), pg / "bin" / entry.path().filename());
    }
    // Sets the mode of 15, postgresql and lib in turn and stops at root, which has its mode
    // already; create_directories alone leaves the modes to the umask.
    for (fs::path p = pg; p != root; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    fs::permissions(pg / "bin", fs::perms(0755));
    link_entries(system_pg_dir / "lib", pg / "lib");
    fs::create_directories(share);
    for (const auto& entry : fs::directory_iterator(system_share_dir)) {
      if (entry.path().filename() != "extension") fs::create_symlink(entry.path(), share / entry.path().filename());
    }
    link_entries(system_share_dir / "extension", share / "extension");
    for (fs::path p = share; p != root; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    if (with_timescaledb) {
      fs::copy_file(KD_TIMESCALEDB_STANDIN_MODULE, pg / "lib" / "timescaledb.so");
      fs::path standin = KD_TIMESCALEDB_STANDIN_SHARE;
      fs::copy_file(standin / "timescaledb.control", share / "extension" / "timescaledb.control");
      fs::copy_file(standin / "timescaledb--0.0.0.sql", share / "extension" / "timescaledb--0.0.0.sql");
    }
    tree.pg_dir = pg;
    tree.share_dir = share;
  } catch (const fs::filesystem_error& e) {
    error = e.what();
    return PostgresTree{};
  }
  return tree;
}

}  // namespace kd::db::testing
