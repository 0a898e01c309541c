// Permissions, user groups and user fields: the authorization part of the project model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

// The user group every project has.
inline constexpr std::string_view administrators_group_id = "ugr_00000000000000000000000001";

// One row of `auth_permissions`. The built pages check matches screens and reports against these ids.
struct Permission {
  std::string id;  // "perm_" and a ULID
  std::string name;
  std::string description;  // empty when the stored one broke its rule
};

// One row of `auth_groups`.
struct UserGroup {
  std::string id;  // "ugr_" and a ULID
  std::string name;
  std::string description;               // empty when the stored one broke its rule
  std::vector<std::string> permissions;  // permission ids in the order stored
  std::int32_t autoLogoff = 0;           // minutes, 0 to 1440
};

enum class UserFieldType { text, number, boolean, date, list };

// One row of `auth_user_fields`: an extra field of user records.
struct UserField {
  std::string id;  // "uf_" and a ULID
  std::string name;
  std::string label;
  std::string description;
  UserFieldType type = UserFieldType::text;
  bool required = false;
  bool unique = false;
  std::uint32_t maxLength = 128;  // 1 to 4096
  std::optional<double> minValue;
  std::optional<double> maxValue;
  std::vector<std::string> options;  // at most 200, as written
};

struct ProjectAuth {
  std::vector<Permission> permissions;
  std::vector<UserGroup> groups;
  std::vector<UserField> userFields;
};

}  // namespace kd::project
