// kd-sample-data: puts the sample project into a try-out data folder once: <data>/projects/SamplePlant,
// registered in <data>/projects.json with autoStart. Try-out material only; never installed.
#include "base/projects_file.hpp"
#include "sample_project.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
namespace fx = kd::project::fixture;

// Reads the data folder's project list, makes the sample project's folder if it is not there, then
// adds an entry for it and writes the list back. The entry is written last and is what marks the
// work as done, so a run that stopped before it can be repeated. Exit code 2 means wrong
// arguments, 1 a failed step, and 0 registered now or earlier.
int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--data-dir") != 0) {
    std::fprintf(stderr, "usage: kd-sample-data --data-dir FOLDER\n");
    return 2;
  }
  const fs::path data_dir = fs::absolute(argv[2]);
  auto projects = kd::manager::read_projects_file(data_dir);
  if (!projects) {
    std::fprintf(stderr, "kd-sample-data: %s\n", projects.error().to_message().c_str());
    return 1;
  }
  for (const auto& p : *projects) {
    if (p.uuid == fx::sample_project_uuid) return 0;  // made and registered before: left as it is
  }
  const fs::path parent = data_dir / "projects";
  fs::path folder = parent / std::string(fx::sample_project_name);
  // A folder that is there without an entry, as after a failed write of the list, is kept and only
  // registered.
  if (!fs::exists(folder)) {
    try {
      folder = fx::make_sample_project(parent);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kd-sample-data: cannot make the sample project: %s\n", e.what());
      return 1;
    }
    std::printf("Made the sample project %s\n", folder.c_str());
  }
  kd::manager::Registered sample;
  sample.uuid = std::string(fx::sample_project_uuid);
  sample.folder = folder.string();
  sample.auto_start = true;
  // Appended to the list read above, so the write below keeps the projects already registered.
  projects->push_back(std::move(sample));
  if (auto written = kd::manager::write_projects_file(data_dir, *projects); !written) {
    std::fprintf(stderr, "kd-sample-data: %s\n", written.error().to_message().c_str());
    return 1;
  }
  std::printf("Registered it in %s with autoStart\n", (data_dir / kd::manager::projects_file_name).c_str());
  return 0;
}
