// The project's identity from the `meta` table.
#pragma once

#include <string>

namespace kd::project {

struct ProjectMeta {
  std::string project_uuid;  // the project id, "KDP_" and a UUID with "_" between its groups
  std::string created_at;    // at most 64 characters, empty when absent
  std::string created_with;  // at most 128 characters, empty when absent
};

}  // namespace kd::project
