// Loading a decrypted project database image into a validated project model.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/project/project_model.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <span>

namespace kd::project {

// The schema version this program reads.
inline constexpr std::int64_t project_schema_version = 20;

// Opens the image read-only in memory (never as a file), checks version, schema and integrity, and runs the
// table readers. Only Damaged, Version and Invalid arise.
Result<ProjectModel, ProjectLoadError> load_project_database(std::span<const std::uint8_t> image);

}  // namespace kd::project
