// Opening a project folder: its project file, its kdpSha256 and its validated project model.
#pragma once

#include "kd/project/load_error.hpp"
#include "kd/project/project_model.hpp"
#include "kd/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::project {

struct LoadedProject {
  std::filesystem::path folder;  // canonical path of the project folder
  std::filesystem::path file;    // folder / "<name>.kdp"
  std::string name;              // last component of `folder`
  std::string kdpSha256;         // SHA-256 of the project file as stored, lower-case hex
  ProjectModel project;
};

// The single entry point from a folder path (as the caller has it) to a loaded project.
Result<LoadedProject, ProjectLoadError> open_project_folder(const std::filesystem::path& path);

}  // namespace kd::project
