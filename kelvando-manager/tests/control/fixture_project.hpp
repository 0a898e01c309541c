// Built project folders for the control tests, made with the project library's fixtures.
#pragma once

#include "project_fixture.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kd::manager::testing {

// <parent>/<name> holding a sealed project file with the id and the settings rows given, and pages built
// from it.
inline std::filesystem::path make_built_project(const std::filesystem::path& parent, std::string_view name,
                                                std::string_view uuid = kd::project::fixture::test_project_uuid,
                                                std::string_view settings_sql = "") {
  namespace fx = kd::project::fixture;
  std::string script = "PRAGMA user_version = 20;" + fx::schema_sql() + fx::minimal_rows_sql(uuid) + std::string(settings_sql);
  auto container = fx::seal_container(fx::build_image(script));
  auto folder = fx::make_project_folder(parent, name, container);
  fx::write_built_pages(folder, fx::build_json(fx::sha256_hex(container), uuid), fx::tags_json(), fx::app_json());
  return folder;
}

}  // namespace kd::manager::testing
