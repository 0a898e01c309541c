// The reader of the `reports` table: each report's permission, parameters and data sets from its data object.
#include "kd/project/model/annotation_types.hpp"
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"
#include "readers/text_rules.hpp"
#include "readers/reader_list.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace kd::project {

namespace {

// Loads the reports and checks the data object of each one down to the arguments of its data sets.
// read_project_reports goes through the rows, read_report_data fills a Report from the parsed
// object, and parse_report_data_set handles one data set with the helpers above it. A refusal at a
// lower level travels up as an empty optional or false and drops the whole report, so a report is
// never loaded with some of its data sets missing. The warning is written at the top level and
// does not say which part was refused.
constexpr std::string_view reports_sql = "SELECT id, name, data FROM reports";
constexpr std::size_t max_reports = 5000;
constexpr std::size_t max_report_data_bytes = 8'388'608;  // 8 MiB, far beyond an ordinary JSON column
constexpr std::size_t max_report_params = 64;
constexpr std::size_t max_data_sets = 32;
constexpr std::size_t max_data_set_trends = 32;
constexpr std::size_t max_data_set_args = 64;
constexpr std::size_t max_data_set_annotation_types = 64;
// Counted in characters through fits_characters, whereas the length limits of the notification
// tables count UTF-16 code units.
constexpr std::size_t max_arg_value_characters = 1024;

constexpr std::array<std::pair<std::string_view, ReportDataSetKind>, 7> data_set_kinds = {{
    {"query", ReportDataSetKind::query},
    {"trendHistory", ReportDataSetKind::trendHistory},
    {"alarmHistory", ReportDataSetKind::alarmHistory},
    {"alarmStats", ReportDataSetKind::alarmStats},
    {"annotations", ReportDataSetKind::annotations},
    {"userLog", ReportDataSetKind::userLog},
    {"notificationLog", ReportDataSetKind::notificationLog},
}};

// An array member of at most `max` strings that each pass `valid`; absent gives an empty list.
template <typename Valid>
std::optional<std::vector<std::string>> string_list_member(const json::Value& object, std::string_view key,
                                                           std::size_t max, Valid valid) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::vector<std::string>{};
  // A key that is present but null is refused here, because null is not an array. This differs
  // from optional_id_member, which treats null like an absent key.
  if (!v->is_array() || v->as_array().size() > max) return std::nullopt;
  std::vector<std::string> list;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string() || !valid(e.as_string())) return std::nullopt;
    list.push_back(e.as_string());
  }
  return list;
}

// Absent or null is none; otherwise a string of the prefix, "_" and a ULID. The outer nothing means refused.
std::optional<std::optional<std::string>> optional_id_member(const json::Value& object, std::string_view key,
                                                             std::string_view prefix) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // With the prefix "dq", a string "dq_" followed by a ULID is accepted, while a number, an empty
  // string or an id with another prefix is refused.
  if (!v->is_string() || !is_prefixed_ulid(prefix, v->as_string())) return std::nullopt;
  return std::optional<std::string>(v->as_string());
}

// An argument takes its value from one of two sources: "param" stores the name of a parameter,
// "value" stores a literal text. The flag in ReportArg is true for the literal. A literal has to
// be a JSON string, so 5 is refused and "5" is accepted. Whether the report declares the named
// parameter is not checked here.
std::optional<ReportArg> parse_arg(const json::Member& entry) {
  if (!is_identifier(entry.key) || !entry.value.is_object()) return std::nullopt;
  const std::string* from = string_member(entry.value, "from");
  if (from == nullptr) return std::nullopt;
  if (*from == "param") {
    const std::string* name = string_member(entry.value, "name");
    if (name == nullptr || !is_identifier(*name)) return std::nullopt;
    return ReportArg{entry.key, false, *name};
  }
  if (*from == "value") {
    const std::string* value = string_member(entry.value, "value");
    if (value == nullptr || !fits_characters(*value, max_arg_value_characters)) return std::nullopt;
    return ReportArg{entry.key, true, *value};
  }
  return std::nullopt;
}

std::optional<std::vector<ReportArg>> parse_args(const json::Value& data_set) {
  const json::Value* v = data_set.find("args");
  if (v == nullptr) return std::vector<ReportArg>{};
  if (!v->is_object() || v->as_object().size() > max_data_set_args) return std::nullopt;
  std::vector<const json::Member*> entries;
  for (const json::Member& m : v->as_object()) entries.push_back(&m);
  // Sorting by key makes the argument order independent of the order in the stored object. The
  // comparison is by bytes, so "B" comes before "a". Pointers are sorted to avoid copying the
  // members, and they stay valid because the object is not changed meanwhile.
  std::sort(entries.begin(), entries.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<ReportArg> args;
  for (const json::Member* entry : entries) {
    auto arg = parse_arg(*entry);
    if (!arg) return std::nullopt;
    args.push_back(std::move(*arg));
  }
  return args;
}

}  // namespace

// Requires a name and a known kind; the other members are optional and keep an empty or default
// value when absent. They are read in the same way for each kind, so a query id that is present
// must be well formed even if the data set is not of the kind "query".
std::optional<ReportDataSet> parse_report_data_set(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  ReportDataSet set;
  const std::string* name = string_member(value, "name");
  if (name == nullptr || !is_identifier(*name)) return std::nullopt;
  set.name = *name;
  const std::string* kind = string_member(value, "kind");
  if (kind == nullptr) return std::nullopt;
  const auto found = std::find_if(data_set_kinds.begin(), data_set_kinds.end(), [&](const auto& k) { return k.first == *kind; });
  if (found == data_set_kinds.end()) return std::nullopt;
  set.kind = found->second;
  auto query_id = optional_id_member(value, "queryId", "dq");
  if (!query_id) return std::nullopt;
  set.queryId = std::move(*query_id);
  auto trends = string_list_member(value, "trends", max_data_set_trends, [](const std::string& s) { return is_identifier(s); });
  if (!trends) return std::nullopt;
  set.trends = std::move(*trends);
  auto args = parse_args(value);
  if (!args) return std::nullopt;
  set.args = std::move(*args);
  if (const json::Value* annotations = value.find("annotations")) {
    // The kind is tested before as_bool is called, so null, 0 or "true" refuses the data set and
    // is not converted.
    if (annotations->kind() != json::Kind::boolean) return std::nullopt;
    set.annotations = annotations->as_bool();
  }
  auto types = string_list_member(value, "annotationTypes", max_data_set_annotation_types,
                                  [](const std::string& s) { return is_valid_annotation_type_name(s); });
  if (!types) return std::nullopt;
  set.annotationTypes = std::move(*types);
  return set;
}

namespace {

// The permission, parameters and data sets of a data object; nothing when one of them is refused.
bool read_report_data(const json::Value& data, Report& report) {
  // Fills the report step by step, so after a false result it may already hold a permission,
  // parameters or some data sets. The caller has to discard it then.
  auto permission = optional_id_member(data, "permissionId", "perm");
  if (!permission) return false;
  report.permissionId = std::move(*permission);
  if (const json::Value* params = data.find("params")) {
    if (!params->is_array() || params->as_array().size() > max_report_params) return false;
    auto parsed = parse_query_params(params->as_array());
    if (!parsed) return false;
    report.params = std::move(*parsed);
  }
  if (const json::Value* sets = data.find("dataSets")) {
    if (!sets->is_array() || sets->as_array().size() > max_data_sets) return false;
    for (const json::Value& element : sets->as_array()) {
      auto set = parse_report_data_set(element);
      if (!set) return false;
      report.dataSets.push_back(std::move(*set));
    }
  }
  return true;
}

}  // namespace

Result<std::vector<Report>, ProjectLoadError> read_project_reports(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, reports_sql, 3, max_reports));
  if (rows.more) ctx.diagnostics.warning("reports", "Too many reports; the rest cannot be opened");
  std::vector<Report> reports;
  std::unordered_set<std::string> names;  // full Unicode lower case
  for (const Row& row : rows.rows) {
    const RowPath path("reports", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "rp");
    const CellText* name = row[1].as_text();
    const bool name_ok = name != nullptr && is_valid_display_name(*name);
    Report report;
    const auto data = object_charged_as_one_token(row[2], max_report_data_bytes, ctx.budget);
    // The data is read even when the id or name is bad, so the budget charge of a row does not
    // depend on its other cells. A report filled only in part is dropped by the test below.
    const bool data_ok = data && read_report_data(*data, report);
    if (!id_ok || !name_ok || !data_ok) {
      ctx.diagnostics.warning(path.get(), "Invalid report; it cannot be opened");
      continue;
    }
    // The name is claimed only by a row that passed the checks. Of "Monthly" and "MONTHLY", the
    // row that comes first is kept, and it retains its original spelling in the model.
    if (!names.insert(unicode::to_lower(*name)).second) {
      ctx.diagnostics.warning(path.get(), "Duplicate report name; it cannot be opened");
      continue;
    }
    report.id = *row[0].as_text();
    report.name = *name;
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace kd::project
