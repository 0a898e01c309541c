// The archive creation, in the order that makes a consistent backup.
#include "kd/backup/archive_creation.hpp"

#include "kd/backup/backup_output.hpp"
#include "kd/backup/backup_writer.hpp"
#include "kd/backup/dbops.hpp"
#include "kd/backup/folder_part.hpp"
#include "kd/time_text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kd::backup {

namespace {

// Turns an open output file and a loaded project into an archive. create_backup_archive takes the
// project's restore lock, opens the database snapshots it needs, and only then starts the writer,
// because the manifest that opens the archive must already say whether TimescaleDB is present.
// Folder, system tables and data tables follow in that order through one BackupWriter over one
// BufferedFileOutput; trailer, flush and fsync end the file. An early return leaves the partly
// written file to the caller.
bool is_system_part(BackupPart p) { return p != BackupPart::folder && p != BackupPart::data; }

BackupError cannot_write(const IoError& e) { return BackupError::io(fmt::format("Cannot write the backup file ({})", e.text())); }

}  // namespace

awaitable<Result<BackupSummary, BackupError>> create_backup_archive(BackupFile output,
                                                                    const project::LoadedProject& project,
                                                                    std::vector<BackupPart> parts,
                                                                    std::optional<std::string_view> password,
                                                                    const std::atomic<bool>& stop,
                                                                    BackupDbConnector& database) {
  const std::string& project_id = project.project.meta.project_uuid;
  KD_CO_TRY(BackupDatabaseNames names, backup_database_name(project_id));
  const DbTarget target{project.project.settings.runtimeDatabaseHost, project.project.settings.runtimeDatabasePort,
                        backup_connect_timeout};
  const bool want_system = std::any_of(parts.begin(), parts.end(), is_system_part);
  const bool want_data = std::find(parts.begin(), parts.end(), BackupPart::data) != parts.end();

  // Declared in this order so that they close data, system, then lock (which releases the restore lock).
  std::unique_ptr<BackupDbSession> lock, system, data;
  auto lock_connection = co_await connect_postgres_database(database, target);
  if (lock_connection) {
    // A failed connection ends the backup only when tables were asked for. A folder-only backup
    // goes on without a database, and then without the restore lock.
    lock = std::move(*lock_connection);
  } else if (want_system || want_data) {
    co_return lock_connection.error();
  }
  if (lock) {
    // The lock is shared, so several backups of one project can run together, while a holder of
    // the exclusive lock makes this return false at once instead of waiting.
    KD_CO_TRY(bool granted, co_await try_restore_lock(*lock, project_id, true));
    if (!granted) co_return BackupError::invalid("A restore of this project is running; try again when it has finished");
  }
  if (want_system) {
    // The session stays null when the project's database does not exist. The later steps therefore
    // test the pointer and not want_system, and a missing database gives no entries rather than an
    // error.
    KD_CO_TRY(system, co_await begin_snapshot_transaction(database, target, names.system));
  }
  if (want_data) {
    KD_CO_TRY(data, co_await begin_snapshot_transaction(database, target, names.data));
  }
  bool timescale = false;
  if (system) {
    KD_CO_TRY(timescale, co_await has_timescale_extension(*system));
  }

  BackupManifest manifest;
  manifest.createdAt = rfc3339_seconds(std::chrono::system_clock::now());
  manifest.projectUuid = project_id;
  manifest.projectName = project.name;
  // Copied, not moved: parts is still needed below to choose what is written. The manifest lists
  // what was requested, even when a database turns out to be missing.
  manifest.parts = parts;
  manifest.timescale = timescale;

  BufferedFileOutput file(output.fd.get());
  KD_CO_TRY(auto writer, BackupWriter::create(file, password, manifest));
  std::vector<std::string> skipped;
  if (std::find(parts.begin(), parts.end(), BackupPart::folder) != parts.end()) {
    KD_CO_TRY(skipped, write_folder_part(*writer, project, stop));
  }
  if (system) KD_CO_CHECK(co_await write_system_tables(*writer, *system, parts, stop));
  if (data) KD_CO_CHECK(co_await write_data_part(*writer, *data, stop));
  // The transactions only read, so a failed ROLLBACK loses nothing and its result is dropped.
  if (system) (void)co_await system->execute(std::string("ROLLBACK"));
  if (data) (void)co_await data->execute(std::string("ROLLBACK"));

  KD_CO_CHECK(writer->finish(skipped));
  // The buffer must reach the descriptor before fsync, which can only make durable what the kernel
  // already has.
  if (auto flushed = file.flush(); !flushed) co_return cannot_write(flushed.error());
  if (::fsync(output.fd.get()) != 0) co_return cannot_write(IoError::last());

  BackupSummary summary;
  summary.path = output.path;
  summary.manifest = std::move(manifest);
  summary.entries = writer->index();
  summary.skipped = std::move(skipped);
  summary.streamSha256 = writer->stream_sha256();
  struct stat st {};
  // The size is read after the flush, so it covers the whole archive; a failing fstat gives 0 and
  // does not fail the backup.
  summary.size = ::fstat(output.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The writer goes before the descriptor because its destructor flushes the output once more.
  writer.reset();
  output.fd.reset();
  co_return summary;
}

}  // namespace kd::backup
