// db-init: the cluster, its files, the unit, the firewall rule and the final server check, in one straight
// sequence; the first failure ends the command.
#include "admin/command_output.hpp"
#include "database/database_service.hpp"
#include "admin/install_links.hpp"
#include "admin/program_data.hpp"
#include "admin/service_account.hpp"
#include "database/cluster_files.hpp"
#include "database/database_commands.hpp"
#include "database/database_unit.hpp"
#include "database/firewall_rule.hpp"
#include "database/owned_folder.hpp"
#include "database/postgres_tool.hpp"
#include "database/server_check.hpp"
#include "base/write_error_text.hpp"
#include "kd/db/admin_password.hpp"
#include "kd/win/accounts.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>

namespace kd::manager::database {

namespace fs = std::filesystem;

namespace {

// Sets up a PostgreSQL cluster, or brings an existing one up to date, and leaves it running as a
// service. db_init checks the programs and the caller's rights first, then prepares the base
// folder, the password, the system user and the Database folder. Only a missing cluster goes
// through create_cluster; the configuration, unit, start and firewall steps are gone through on
// each run, so the command can be repeated. The port read back from postgresql.conf is the one
// that the firewall rule and the server check use.
constexpr std::string_view database_folder_name = "Database";
constexpr std::string_view data_folder_name = "data";
constexpr std::string_view init_folder_name = "init";
constexpr std::string_view password_file_name = "pw.txt";
constexpr std::string_view cluster_marker = "PG_VERSION";
constexpr std::string_view postgresql_conf_name = "postgresql.conf";
constexpr std::string_view pg_hba_conf_name = "pg_hba.conf";
constexpr mode_t private_folder_mode = 0700;

int fail(std::string_view message) {
  admin::print_command_error(message);
  return 1;
}

// stat follows links, so a link to a regular file passes, while a folder or a missing path does
// not.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "15" of "postgres (PostgreSQL) 15.20 (Debian 15.20-0+deb12u1)".
std::string major_version(std::string_view version_output) {
  constexpr std::string_view marker = "(PostgreSQL) ";
  std::size_t at = version_output.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = version_output.substr(at + marker.size());
  // The digits end at the first other character, so "17beta1" gives "17". If nothing follows them,
  // `end` is npos and substr takes the whole rest.
  std::size_t end = rest.find_first_not_of("0123456789");
  return std::string(rest.substr(0, end));
}

// The kelvando-database user (created when missing, silently) as owner of the cluster's folders and files.
Result<Ownership, ErrorText> database_owner(win::CommandRunner& runner) {
  auto created = admin::create_system_user(runner, win::database_user_name, resolve_database_dir().string());
  if (!created) {
    return ErrorText::of(
        fmt::format("Cannot create the system user \"{}\" ({})", win::database_user_name, created.error().text()));
  }
  // Looked up after the creation because the ids are needed as numbers. A failed lookup and a user
  // that does not exist are separate cases: an error in the result, or an empty value inside it.
  auto user = win::find_user(win::database_user_name);
  if (!user) return ErrorText::of(user.error().text());
  if (!*user) return ErrorText::of(fmt::format("{} was not found", win::database_user_name));
  return Ownership{(*user)->id, (*user)->primary_gid, 0600};
}

// Changes only its own copy. The 0600 meant for files would leave a folder that its own user
// cannot enter, so folders get 0700.
Ownership folder_owner(Ownership owner) {
  owner.mode = private_folder_mode;
  return owner;
}

// Creates the cluster: the Database folder, the init folder with pw.txt, initdb as the Database's user,
// pw.txt and the init folder removed whatever happened, then the creation block.
Result<void, ErrorText> create_cluster(const OwnedFolder& database, const fs::path& pg_dir, std::uint16_t port,
                                       const std::string& password, const Ownership& owner) {
  fs::path init_path = database.path() / init_folder_name;
  auto init = database.create_child(init_folder_name, private_folder_mode);
  if (!init) return ErrorText::of(fmt::format("cannot create {} ({})", init_path.string(), init.error().text()));
  // initdb runs as the Database's user and must be able to reach pw.txt, so the folder is handed
  // over before the file is made in it.
  if (auto secured = init->secure(folder_owner(owner)); !secured) {
    return ErrorText::of(fmt::format("cannot protect {} ({})", init_path.string(), secured.error().text()));
  }
  fs::path password_path = init_path / password_file_name;
  // A failed write or a failed initdb is kept here instead of being returned at once, so that both
  // removals below still run before KD_CHECK leaves with the error.
  Result<void, ErrorText> outcome;
  auto written = init->create_file(password_file_name, password, owner);
  if (!written) {
    outcome = ErrorText::of(format_cannot_write_error(password_path, written.error()));
  } else {
    // The password goes in through a file because command-line arguments can be seen in the
    // process list. Running under the owner's uid and gid makes the new data folder belong to that
    // user.
    auto ran = run_postgres_tool(pg_dir / "bin" / "initdb",
                                 {"-D", (database.path() / data_folder_name).string(), "-U", std::string(db::admin_role),
                                  "--pwfile", password_path.string(), "-A", "scram-sha-256", "-E", "UTF8",
                                  "--no-locale"},
                                 ToolUser{owner.uid, owner.gid});
    if (!ran) outcome = ran.error();
  }
  (void)init->remove_file(password_file_name);
  (void)database.remove_tree(init_folder_name);
  KD_CHECK(outcome);

  auto data = database.open_child(data_folder_name);
  fs::path conf_path = database.path() / data_folder_name / postgresql_conf_name;
  if (!data) return ErrorText::of(fmt::format("cannot read {} ({})", conf_path.string(), data.error().text()));
  auto conf = data->read_file(postgresql_conf_name);
  // A failed result is a read error; an empty optional is a missing file, which brings no error of
  // its own, so its text is spelled out below.
  if (!conf || !*conf) {
    return ErrorText::of(fmt::format("cannot read {} ({})", conf_path.string(),
                                     conf ? std::string("No such file or directory (os error 2)") : conf.error().text()));
  }
  // The block goes after the text that initdb wrote, because PostgreSQL takes the last of several
  // entries for the same setting.
  auto appended = data->write_file(postgresql_conf_name, **conf + creation_block(port), owner);
  if (!appended) return ErrorText::of(format_cannot_write_error(conf_path, appended.error()));
  return {};
}

}  // namespace

// db-uninstall asks this function too, so both commands mean the same folder.
fs::path resolve_database_dir() { return admin::program_data_base_dir() / database_folder_name; }

int db_init(const ManagerOptions& options) {
  admin::ServiceControl services(win::system_command_runner(), admin::system_wait_clock());
  return db_init(options, services);
}

int db_init(const ManagerOptions& options, admin::ServiceControl& services) {
  if (!options.pg_dir) return fail("db-init needs --pg-dir <PostgreSQL folder>");
  const fs::path& pg_dir = *options.pg_dir;
  fs::path bin = pg_dir / "bin";
  // A wrong folder is refused here, before a user, a folder or a key has been created.
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (!regular_file(bin / program)) return fail(fmt::format("PostgreSQL was not found in {}", pg_dir.string()));
  }
  fs::path postgres = bin / "postgres";
  // Running the server once shows that it can load on this computer, and its output later supplies
  // the major version for the share folder.
  auto version = run_postgres_tool(postgres, {"--version"});
  if (!version) return fail(fmt::format("PostgreSQL cannot start on this computer: {}", version.error().text()));
  if (!admin::running_as_administrator()) {
    return fail(fmt::format("Cannot open the service manager: {}",
                            admin::service_error_text(admin::ServiceError::access_denied())));
  }

  auto base = admin::create_program_data_base_dir();
  if (!base) return fail(base.error().text());
  // Needed on both paths: a new cluster is created with it, and the server check at the end
  // receives it.
  auto password = db::build_admin_password(/*create_key=*/true);
  if (!password) return fail(password.error().text());

  fs::path database_path = resolve_database_dir();
  fs::path data_path = database_path / data_folder_name;
  for (const auto& path : {database_path, data_path}) {
    if (auto checked = admin::refuse_link_for_install(path); !checked) return fail(checked.error().text());
  }
  auto owner = database_owner(win::system_command_runner());
  if (!owner) return fail(owner.error().text());

  auto database = OwnedFolder::create(database_path, private_folder_mode);
  if (!database) return fail(fmt::format("cannot protect {} ({})", database_path.string(), database.error().text()));
  // Must come before create_cluster: initdb runs as this user and has to pass through the folder
  // and create the data folder in it.
  if (auto secured = database->secure(folder_owner(*owner)); !secured) {
    return fail(fmt::format("cannot protect {} ({})", database_path.string(), secured.error().text()));
  }
  // The PG_VERSION file decides, not the data folder alone: an empty data folder still counts as
  // no cluster and goes to initdb, which accepts an empty folder.
  auto marker = database->contains(data_folder_name);
  bool existed = false;
  if (marker && *marker) {
    auto data = database->open_child(data_folder_name);
    if (!data) return fail(fmt::format("cannot check {} ({})", data_path.string(), data.error().text()));
    auto has_version = data->contains(cluster_marker);
    existed = has_version && *has_version;
  }
  // Final for a new cluster only; for an existing one it is provisional until postgresql.conf has
  // been read below.
  std::uint16_t port = options.port.value_or(default_database_port);
  if (existed) {
    admin::print_line(fmt::format("Kelvando Database is already set up ({})", data_path.string()));
  } else {
    auto created = create_cluster(*database, pg_dir, port, *password, *owner);
    if (!created) return fail(created.error().text());
    admin::print_line(fmt::format("Created the Kelvando Database cluster in {}", data_path.string()));
  }

  auto data = database->open_child(data_folder_name);
  if (!data) return fail(fmt::format("cannot check {} ({})", data_path.string(), data.error().text()));
  auto share = postgres_share_dir(pg_dir, major_version(*version));
  // Gets the option itself and not `port`, so that a port asked for can be told from the default
  // filled in above.
  auto changed = write_database_conf(*data, timescale_files(pg_dir, share), options.port, *owner);
  if (!changed) return fail(changed.error().text());
  // The cluster's port is its own: without --port the one it was set up with stays.
  auto conf = data->read_file(postgresql_conf_name);
  // With a cluster set up on 5433 and no --port, `port` starts as the default and becomes 5433
  // here. If the file cannot be read or names no port, the earlier value stays.
  if (conf && *conf) port = configured_port(**conf).value_or(port);

  bool hba_rewritten = false;
  auto hba = data->read_file(pg_hba_conf_name);
  // Compared as a whole, so an edit by hand is replaced by the generated text, while an unchanged
  // file is left alone and causes no stop.
  if (!hba || !*hba || **hba != pg_hba_conf_text()) {
    auto written = data->write_file(pg_hba_conf_name, pg_hba_conf_text(), *owner);
    if (!written) return fail(fmt::format("cannot write pg_hba.conf ({})", written.error().text()));
    hba_rewritten = true;
  }
  // Some settings are read only when the server starts, so changed files need a stop before the
  // start below. A cluster created in this run has no server yet, and an unchanged one keeps
  // running.
  if (existed && (*changed || hba_rewritten)) {
    auto stopped = admin::stop_database_service(services);
    if (!stopped) return fail(stopped.error().text());
  }

  auto configured = configure_database_service(services, postgres, data_path);
  if (!configured) return fail(configured.error().text());
  if (auto secured = database->secure(folder_owner(*owner)); !secured) {
    return fail(fmt::format("cannot set permissions on {} ({})", database_path.string(), secured.error().text()));
  }
  auto started = admin::start_database_service(services);
  if (!started) return fail(started.error().text());
  // Comes after the start, so a server that fails to come up does not get its port opened.
  auto opened = open_database_firewall_port(port);
  if (!opened) return fail(opened.error().text());

  asio::io_context io(1);
  // Stays empty if the check throws: asio::detached drops the exception, and the test after run()
  // then reports that the check did not finish.
  std::optional<Result<std::string, ErrorText>> checked;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { checked.emplace(co_await check_database_server(port, *password)); },
      asio::detached);
  // Returns once the coroutine has ended, so the locals it captured by reference outlive it.
  io.run();
  if (!checked) return fail("the server check did not finish");
  if (!*checked) return fail(checked->error().text());
  admin::print_line(fmt::format(
      "Kelvando Database {} is running on port {} (service \"{}\"; open to the network)", **checked, port,
      database_display_name));
  return 0;
}

}  // namespace kd::manager::database
