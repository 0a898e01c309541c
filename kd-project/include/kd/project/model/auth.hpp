// Permissions, user groups and user fields: the authorization part of the project model.
#pragma once

#include <string>
#include <vector>

namespace kd::project {

// One row of `auth_permissions`. The built pages check matches screens and reports against these ids.
struct Permission {
  std::string id;  // "perm_" and a ULID
  std::string name;
  std::string description;
};

// The reader of the authorization tables (src/readers) fills this part and adds the user groups and user
// fields; until it lands, the part stays empty.
struct ProjectAuth {
  std::vector<Permission> permissions;
};

}  // namespace kd::project
