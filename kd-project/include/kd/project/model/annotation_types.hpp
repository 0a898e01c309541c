// Annotation types of the project model: the kinds of annotation written on trends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd::project {

// The type every project has, whatever its table holds.
inline constexpr std::string_view builtin_annotation_type_id = "at_00000000000000000000000001";
inline constexpr std::string_view builtin_annotation_type_name = "Note";

struct AnnotationType {
  std::string id;                           // "at_" and a ULID
  std::string name;                         // is_valid_annotation_type_name
  std::optional<std::string> permissionId;  // "perm_" and a ULID, needed to write annotations of the type
  bool requireReason = false;
};

// 1 to 64 characters, letters, digits (any script), space, "-", "." and "_"; an alphanumeric first and no
// space last. Report annotation type lists use the same rule.
bool is_valid_annotation_type_name(std::string_view text);

}  // namespace kd::project
