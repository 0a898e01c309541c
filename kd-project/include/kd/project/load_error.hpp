// The error of opening a project folder or loading a project database, and the problems it lists.
#pragma once

#include "kd/project/container.hpp"

#include <string>
#include <vector>

namespace kd::project {

// One finding of a load: where (a dotted path such as "settings.httpPort") and what.
struct Problem {
  std::string path;
  std::string message;
  bool operator==(const Problem&) const = default;
};

enum class ProjectLoadErrorKind { folder, read, too_large, container, damaged, version, invalid };

class ProjectLoadError {
 public:
  ProjectLoadError() = default;
  static ProjectLoadError folder(std::string message);
  static ProjectLoadError read(std::string message);
  static ProjectLoadError too_large();
  static ProjectLoadError container(ContainerError error);
  // "Project database is damaged": whatever the database engine refuses.
  static ProjectLoadError damaged();
  static ProjectLoadError version(std::string message);
  static ProjectLoadError invalid(std::vector<Problem> problems);
  // Invalid with the single problem at `path`.
  static ProjectLoadError invalid_one(std::string path, std::string message);

  ProjectLoadErrorKind kind() const { return kind_; }
  // The user-facing message.
  std::string text() const;
  // The errors of an Invalid load (empty for the other kinds).
  const std::vector<Problem>& problems() const { return problems_; }
  ContainerError container_error() const { return container_; }

 private:
  ProjectLoadErrorKind kind_ = ProjectLoadErrorKind::damaged;
  std::string message_;
  ContainerError container_;
  std::vector<Problem> problems_;
};

// The largest project file: 64 MiB.
inline constexpr std::uint64_t max_project_file_size = 64ull * 1024 * 1024;

}  // namespace kd::project
