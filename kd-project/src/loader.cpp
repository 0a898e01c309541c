// load_project_database: the in-memory connection, version, schema and integrity checks, then the readers.
#include "kd/project/loader.hpp"

#include "connection.hpp"
#include "engine_memory.hpp"
#include "image_load.hpp"
#include "kd/project/schema.hpp"
#include "quick_check_beside.hpp"
#include "work_beside.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

namespace kd::project {

namespace {

constexpr std::string_view schema_path = "schema";

Result<void, ProjectLoadError> check_schema_version(std::int64_t version) {
  if (version > project_schema_version) {
    return ProjectLoadError::version("Project was saved by a newer version of Kelvando Studio; update Kelvando Runtime");
  }
  if (version <= 0) return ProjectLoadError::invalid_one(std::string(schema_path), "Project schema version is invalid");
  if (version < project_schema_version) {
    return ProjectLoadError::version(
        fmt::format("Project uses an older format (schema {}); open and save it in Kelvando Studio", version));
  }
  return {};
}

// Runs the listed readers in order; the first error ends the load.
Result<void, ProjectLoadError> run_readers(ReaderContext& ctx, ProjectModel& model) {
#define KD_PROJECT_READER(field, reader)              \
  {                                                   \
    KD_TRY(model.field, reader(ctx));                 \
  }
#define KD_PROJECT_CHECK(check)
#include "readers/reader_list.def"
#undef KD_PROJECT_READER
#undef KD_PROJECT_CHECK
  return {};
}

void run_checks([[maybe_unused]] const ProjectModel& model, [[maybe_unused]] Diagnostics& diagnostics) {
#define KD_PROJECT_READER(field, reader)
#define KD_PROJECT_CHECK(check) check(model, diagnostics);
#include "readers/reader_list.def"
#undef KD_PROJECT_READER
#undef KD_PROJECT_CHECK
}

// The readers, the screen count and the checks across parts.
Result<ProjectModel, ProjectLoadError> read_model(sqlite3* db) {
  Diagnostics diagnostics;
  JsonBudget budget;
  ReaderContext ctx{db, diagnostics, budget};
  ProjectModel model;
  KD_CHECK(run_readers(ctx, model));
  KD_TRY(const std::int64_t screens, count_project_screens(db));
  model.screenCount = screens < 0 ? 0 : static_cast<std::uint64_t>(screens);
  run_checks(model, diagnostics);

  if (!diagnostics.errors.empty()) return ProjectLoadError::invalid(std::move(diagnostics.errors));
  model.warnings = std::move(diagnostics.warnings);
  return model;
}

// The checks and readers on an open connection.
Result<ProjectModel, ProjectLoadError> load_connection(const ProjectConnection& connection) {
  sqlite3* db = connection.db();

  KD_TRY(const std::int64_t version, read_user_version(db));
  KD_CHECK(check_schema_version(version));
  KD_TRY(const std::vector<SchemaObject> objects, read_schema_objects(db));
  if (auto message = check_project_schema(objects)) {
    return ProjectLoadError::invalid_one(std::string(schema_path), std::move(*message));
  }
  // The integrity check walks every page while the readers run (of a large image; a small one is checked
  // after them); a damaged image is Damaged whatever the readers made of it, as when the check ran before them.
  QuickCheckBeside quick_check(connection, connection.image_size() >= work_beside_least_bytes);
  auto model = read_model(db);
  KD_TRY(const std::string integrity, quick_check.result());
  if (integrity != "ok") return ProjectLoadError::damaged();
  return model;
}

}  // namespace

Result<ProjectModel, ProjectLoadError> load_project_database(std::span<const std::uint8_t> image) {
  if (image.empty()) return ProjectLoadError::damaged();
  EngineMemoryScope engine_memory;  // outlives the connection
  KD_TRY(ProjectConnection connection, ProjectConnection::open(image));
  return load_connection(connection);
}

Result<ProjectModel, ProjectLoadError> load_project_image(ProjectImage image) {
  if (image.size() == 0) return ProjectLoadError::damaged();
  EngineMemoryScope engine_memory;  // outlives the connection
  KD_TRY(ProjectConnection connection, ProjectConnection::open(std::move(image)));
  return load_connection(connection);
}

}  // namespace kd::project
