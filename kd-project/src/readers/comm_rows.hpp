// What the communication readers share: the per-field "Invalid value" errors and the name rules.
#pragma once

#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kd::project {

// The device_id of a tag internal to the Runtime; no device may use it as its protocol name.
inline constexpr std::string_view internal_tags_device = "internals";

// The checks of one row: every failing field is an error at its path, and the row is kept only when the row
// added no error at all (its JSON columns included).
class CommRow {
 public:
  // The row's path is "<section>.<key>", built only when a problem needs it.
  CommRow(ReaderContext& ctx, std::string_view section, const CellValue& key)
      : ctx_(ctx), section_(section), key_(key), errors_before_(ctx.diagnostics.errors.size()) {}

  const std::string& path() const {
    if (!path_) path_ = row_path(section_, key_);
    return *path_;
  }
  std::string field(std::string_view name) const { return field_path(path(), name); }
  // Records "Invalid value" at the field when `ok` is false; answers `ok`.
  bool check(std::string_view name, bool ok) {
    if (!ok) ctx_.diagnostics.error(field(name), "Invalid value");
    return ok;
  }
  // A JSON column that must hold an object. Its problems are recorded without a path, which is then set on
  // them: the path is only built for a column that has a problem.
  std::optional<json::Value> object_column(const CellValue& cell, std::size_t max_bytes, std::string_view name) {
    const std::size_t before = ctx_.diagnostics.errors.size();
    auto value = parse_object_column(ctx_, cell, max_bytes, {});
    for (std::size_t i = before; i < ctx_.diagnostics.errors.size(); ++i) ctx_.diagnostics.errors[i].path = field(name);
    return value;
  }
  bool keep() const { return ctx_.diagnostics.errors.size() == errors_before_; }

 private:
  ReaderContext& ctx_;
  std::string_view section_;
  const CellValue& key_;
  mutable std::optional<std::string> path_;
  std::size_t errors_before_;
};

// 1 to `max` bytes, an ASCII letter first, then ASCII letters, digits and the bytes of `others`; never a
// name reserved by JavaScript objects.
bool is_comm_word(std::string_view text, std::size_t max, std::string_view others);

// NULL (none), or a text with the prefix and a ULID.
bool is_optional_prefixed_ulid_cell(const CellValue& cell, std::string_view prefix);
std::optional<std::string> optional_text(const CellValue& cell);

}  // namespace kd::project
