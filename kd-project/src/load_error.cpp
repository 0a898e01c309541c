// Construction and display of project load errors.
#include "kd/project/load_error.hpp"

#include <fmt/format.h>

namespace kd::project {


// Builds each load error through a named factory that sets the kind and only the data that kind
// needs: a message, a container error or a list of problems. text() later switches on the kind to
// choose which of these to show, so a new kind with data of its own needs a case there, or it
// shows its message_, which may be empty.
ProjectLoadError ProjectLoadError::folder(std::string message) {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::folder;
  e.message_ = std::move(message);
  return e;
}

ProjectLoadError ProjectLoadError::read(std::string message) {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::read;
  e.message_ = std::move(message);
  return e;
}

// Carries no message, since text() builds it from the limit.
ProjectLoadError ProjectLoadError::too_large() {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::too_large;
  return e;
}

ProjectLoadError ProjectLoadError::container(ContainerError error) {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::container;
  e.container_ = error;
  return e;
}

ProjectLoadError ProjectLoadError::damaged() {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::damaged;
  e.message_ = "Project database is damaged";
  return e;
}

ProjectLoadError ProjectLoadError::version(std::string message) {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::version;
  e.message_ = std::move(message);
  return e;
}

ProjectLoadError ProjectLoadError::invalid(std::vector<Problem> problems) {
  ProjectLoadError e;
  e.kind_ = ProjectLoadErrorKind::invalid;
  e.problems_ = std::move(problems);
  return e;
}

ProjectLoadError ProjectLoadError::invalid_one(std::string path, std::string message) {
  std::vector<Problem> one;
  one.push_back(Problem{std::move(path), std::move(message)});
  return invalid(std::move(one));
}

std::string ProjectLoadError::text() const {
  switch (kind_) {
    case ProjectLoadErrorKind::too_large:
      // The division drops any part of a megabyte: a limit of 1.5 MiB would show as 1 MB.
      return fmt::format("Project file is larger than {} MB", max_project_file_size / (1024 * 1024));
    case ProjectLoadErrorKind::container: return std::string(container_.text());
    // Only the count is shown; the paths and messages stay in problems_.
    case ProjectLoadErrorKind::invalid: return fmt::format("Project is invalid ({} problem(s))", problems_.size());
    // The folder, read, damaged and version kinds, whose factories filled message_.
    default: return message_;
  }
}

}  // namespace kd::project
