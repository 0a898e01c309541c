// The reader of the `scripts` table: the global script, actions with their triggers and API endpoints.
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"
#include "readers/endpoint_settings.hpp"
#include "readers/reader_list.hpp"
#include "readers/script_trigger.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kd::project {

namespace {

// Loads the scripts table into the global code, the actions and the API endpoints.
// read_project_scripts checks id, kind and code of a row, then passes it by kind to read_action or
// read_endpoint, which append to the result. A bad row is skipped and reading goes on; only a
// failed query ends the load. The diagnostics and the JSON budget in ctx are shared by all rows,
// and the two name sets last for one call. Cells are read by position, so the column order here
// must match the row indexes below.
constexpr std::string_view scripts_sql =
    "SELECT id, kind, name, code, enabled, action_trigger, data, endpoint FROM scripts";
constexpr std::size_t max_scripts = 10'000;
constexpr std::size_t max_code_bytes = 1'048'576;

// Refers to the row and its text without owning them, so it must not outlive the row; whatever
// goes into the result is copied to a std::string.
struct ScriptRow {
  const Row& row;
  std::string path;
  std::string_view id;
  std::string_view code;
};

// The display name and the enabled flag of an action or endpoint row.
struct NamedRow {
  std::string_view name;
  bool enabled;
};

std::optional<NamedRow> named_row(const Row& row) {
  const CellText* name = row[2].as_text();
  const auto enabled = flag_cell(row[4]);
  // !enabled asks whether the flag could be read, not whether it is off: a disabled row is still
  // valid.
  if (name == nullptr || !is_valid_display_name(*name) || !enabled) return std::nullopt;
  return NamedRow{*name, *enabled};
}

void read_action(ReaderContext& ctx, const ScriptRow& s, std::unordered_set<std::string>& names,
                 std::vector<ScriptAction>& actions) {
  const auto named = named_row(s.row);
  if (!named) {
    ctx.diagnostics.warning(s.path, "Invalid action; it is not run");
    return;
  }
  // Names are compared in lower case, so "Pump" and "pump" collide and the earlier row wins. The
  // name is taken before the trigger is looked at, so an action with a refused trigger still
  // blocks later ones.
  if (!names.insert(unicode::to_lower(named->name)).second) {
    ctx.diagnostics.warning(s.path, "Duplicate action name; it is not run");
    return;
  }
  ScriptAction action{std::string(s.id), std::string(named->name), std::string(s.code), named->enabled, std::nullopt};
  const CellValue& trigger_cell = s.row[5];
  if (!trigger_cell.is_null()) {
    const std::string trigger_path = field_path(s.path, "trigger");
    if (auto value =
            parse_json_column(trigger_cell, record_json_max_bytes, trigger_path, ctx.diagnostics, ctx.budget)) {
      auto trigger = parse_script_trigger(*value);
      if (trigger) {
        action.trigger = std::move(*trigger);
      } else if (action.enabled) {
        // Only an enabled action gets this warning, for example "The interval must be at least 100
        // ms; the action is not run".
        ctx.diagnostics.warning(trigger_path, fmt::format("{}; the action is not run", trigger.error().text()));
      }
    }
  }
  // The action is kept even when its trigger was null or refused; its trigger is then empty.
  actions.push_back(std::move(action));
}

void read_endpoint(ReaderContext& ctx, const ScriptRow& s, std::unordered_set<std::string>& names,
                   std::vector<ApiEndpoint>& endpoints) {
  const auto named = named_row(s.row);
  if (!named) {
    ctx.diagnostics.warning(s.path, "Invalid API endpoint; it is not served");
    return;
  }
  // The name stays taken even when the settings are refused.
  if (!names.insert(unicode::to_lower(named->name)).second) {
    ctx.diagnostics.warning(s.path, "Duplicate API endpoint name; it is not served");
    return;
  }
  const std::string endpoint_path = field_path(s.path, "endpoint");
  std::optional<EndpointSettings> settings;
  // A null cell, unreadable JSON and refused settings all leave settings empty and end in the
  // refusal below. Unlike an action without a trigger, such an endpoint is dropped.
  if (!s.row[7].is_null()) {
    if (auto value = parse_json_value_field(s.row[7], endpoint_path, ctx.diagnostics, ctx.budget)) {
      settings = parse_endpoint_settings(*value);
    }
  }
  if (!settings) {
    // A disabled endpoint is dropped as well, but without this warning.
    if (named->enabled) ctx.diagnostics.warning(endpoint_path, "Invalid API endpoint settings; it is not served");
    return;
  }
  endpoints.push_back(ApiEndpoint{std::string(s.id), std::string(named->name), std::string(s.code), named->enabled,
                                  std::move(*settings)});
}

}  // namespace

bool has_script_code(const ProjectScripts& scripts) {
  // One action is enough, even a disabled one or one with empty code. Endpoints do not count, nor
  // does global code made only of white space.
  return !trim_white_space(scripts.globalCode).empty() || !scripts.actions.empty();
}

Result<ProjectScripts, ProjectLoadError> read_project_scripts(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, scripts_sql, 8, max_scripts));
  if (rows.more) {
    ctx.diagnostics.warning("scripts", fmt::format("More than {} scripts; the rest are ignored", max_scripts));
  }
  ProjectScripts scripts;
  std::unordered_set<std::string> action_names;
  std::unordered_set<std::string> endpoint_names;
  for (const Row& row : rows.rows) {
    const std::string path = row_path("scripts", row[0]);
    const CellText* id = row[0].as_text();
    const CellText* kind = row[1].as_text();
    const CellText* code = row[3].as_text();
    // The result is not used. The call stands before the checks, so it also covers rows that are
    // skipped below.
    parse_object_column(ctx, row[6], record_json_max_bytes, field_path(path, "data"));
    // id is dereferenced below without a null check of its own, which relies on
    // is_prefixed_ulid_cell accepting only text cells.
    if (kind == nullptr || !is_prefixed_ulid_cell(row[0], "sc") || code == nullptr || code->size() > max_code_bytes) {
      ctx.diagnostics.warning(path, "Invalid script; it is not run");
      continue;
    }
    const ScriptRow s{row, path, *id, *code};
    // A "global" row with any other id falls through to the final warning.
    if (*kind == "global" && *id == global_script_id) {
      scripts.globalCode = *code;
    } else if (*kind == "action") {
      read_action(ctx, s, action_names, scripts.actions);
    } else if (*kind == "endpoint") {
      read_endpoint(ctx, s, endpoint_names, scripts.endpoints);
    } else {
      ctx.diagnostics.warning(path, "Invalid script; it is not run");
    }
  }
  return scripts;
}

}  // namespace kd::project
