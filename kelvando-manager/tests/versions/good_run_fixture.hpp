// Projects whose fake Runtime reports the real build of their folder, for the version tests of good runs.
#pragma once

#include "supervision/supervision_fixture.hpp"
#include "versions/folder_build.hpp"

#include <gtest/gtest.h>

namespace kd::manager::testing {

struct LoadingProject {
  std::string uuid;
  std::filesystem::path folder;
  std::string hash;  // of the folder's project file, as the fake Runtime reports it loaded
};

// Registers a checked project folder whose fake Runtime reports its build loaded, then running.
inline LoadingProject add_loading_project(SupervisionRig& rig, int n, const std::string& name, int http_port) {
  LoadingProject p;
  p.uuid = project_id(n);
  p.folder = make_checked_project(rig.dir.path, name, p.uuid, http_port);
  auto hash = hash_folder_project_file(p.folder / (name + ".kdp"));
  EXPECT_TRUE(hash);
  if (hash) p.hash = *hash;
  Registered r;
  r.uuid = p.uuid;
  r.folder = p.folder.string();
  rig.supervisor->start_project_task(r);
  rig.set_script(p.uuid, {runtime_line("INFO Project loaded sha256=" + p.hash + " name=" + name), running_line()});
  return p;
}

// The --project argument of the fake Runtime's last start.
inline std::string project_argument(const SupervisionRig& rig, const std::string& uuid) {
  FakeRuntime reader;
  std::filesystem::copy_file(rig.state_dir(uuid) / "fake-record.txt", reader.state_dir / "fake-record.txt",
                             std::filesystem::copy_options::overwrite_existing);
  auto args = reader.record().args;
  EXPECT_GE(args.size(), 2u);
  return args.size() >= 2 ? args[1] : std::string();
}

}  // namespace kd::manager::testing
