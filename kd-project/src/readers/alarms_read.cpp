// The reader of the alarm tables: alarm classes, alarm groups and alarms.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"
#include "readers/trend_source.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kd::project {

namespace {

// Loads the alarm classes, groups and alarms of a project, each with one query and one pass over
// its rows. A row that breaks a rule is left out with a warning in the shared diagnostics, and a
// table that is too long is cut with a warning, so only a failed query ends the load. The groups
// are read first because the alarms look up their group among them. The row indexes in each reader
// follow the column order of its SELECT, so the two must change together.
constexpr std::string_view classes_sql =
    "SELECT id, name, ack_required, data FROM alarm_classes";
constexpr std::size_t max_classes = 1000;
constexpr std::string_view groups_sql = "SELECT id, parent_id, name FROM alarm_groups";
constexpr std::size_t max_groups = 5000;
constexpr std::string_view alarms_sql =
    "SELECT id, name, enabled, class_id, priority, kind, tag_id, system_tag, reverse, condition, on_delay, "
    "off_delay, ack_required, message, extra_message, data, group_id FROM alarms";
constexpr std::size_t max_alarms = 50'000;
constexpr std::int64_t max_priority = 1000;
constexpr std::size_t max_condition_units = 2048;
constexpr std::int64_t max_delay_ms = 3'600'000;
constexpr std::size_t max_message_units = 1024;
// Counted in characters, unlike the condition and message limits, which are counted in units.
constexpr std::size_t max_extra_message_characters = 4096;

constexpr std::array<std::pair<std::string_view, AlarmKind>, 2> alarm_kinds{
    {{"digital", AlarmKind::digital}, {"analog", AlarmKind::analog}}};

// The null test covers cells that hold no text, such as NULL or a number.
bool is_display_name_cell(const CellValue& cell) {
  const CellText* text = cell.as_text();
  return text != nullptr && is_valid_display_name(*text);
}

Result<std::vector<AlarmClass>, ProjectLoadError> read_classes(ReaderContext& ctx) {
  // The 4 is the number of columns in classes_sql. Rows come by sort_order and then id, so that
  // order decides which 1000 classes are kept.
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, classes_sql, 4, max_classes));
  if (rows.more) ctx.diagnostics.warning("alarms.classes", "Too many alarm classes; the rest are ignored");
  std::vector<AlarmClass> classes;
  classes.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    const std::string path = row_path("alarms.classes", row[0]);
    const auto ack = flag_cell(row[2]);
    const bool valid = is_prefixed_ulid_cell(row[0], "ac") && is_display_name_cell(row[1]) && ack;
    // The result is not used: a class is kept or dropped by its other cells. The call stands
    // before the validity test, so the column is parsed for invalid rows too.
    parse_object_column(ctx, row[3], record_json_max_bytes, field_path(path, "data"));
    if (!valid) {
      ctx.diagnostics.warning(path, "Invalid alarm class");
      continue;
    }
    classes.push_back(AlarmClass{row[0].take_text(), row[1].take_text(), *ack});
  }
  return classes;
}

Result<std::vector<AlarmGroup>, ProjectLoadError> read_groups(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, groups_sql, 3, max_groups));
  if (rows.more) ctx.diagnostics.warning("alarms.groups", "Too many alarm groups; the rest are ignored");
  std::vector<AlarmGroup> groups;
  groups.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    // The parent may be NULL; otherwise only the form of its id is checked here, not whether such
    // a group was read.
    const bool valid = is_prefixed_ulid_cell(row[0], "ag") &&
                       (row[1].is_null() || is_prefixed_ulid_cell(row[1], "ag")) && is_display_name_cell(row[2]);
    if (!valid) {
      ctx.diagnostics.warning(row_path("alarms.groups", row[0]), "Invalid alarm group");
      continue;
    }
    std::optional<std::string> parent;
    if (!row[1].is_null()) parent = row[1].take_text();
    groups.push_back(AlarmGroup{row[0].take_text(), row[2].take_text(), std::move(parent)});
  }
  return groups;
}

Result<std::vector<Alarm>, ProjectLoadError> read_alarms(ReaderContext& ctx, const std::vector<AlarmGroup>& groups) {
  // The set holds views into the ids of `groups`, so that vector must stay unchanged while the set
  // is in use.
  std::unordered_set<std::string_view> group_ids;
  for (const AlarmGroup& g : groups) group_ids.insert(g.id);
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, alarms_sql, 17, max_alarms));
  if (rows.more)
    ctx.diagnostics.warning("alarms", fmt::format("More than {} alarms; the rest are ignored", max_alarms));
  std::vector<Alarm> alarms;
  alarms.reserve(rows.rows.size());
  // Holds its own strings, because the lowered names put into it are temporaries.
  std::unordered_set<std::string> names;
  for (const Row& row : rows.rows) {
    const RowPath path("alarms", row[0]);
    const auto enabled = flag_cell(row[2]);
    const auto priority = integer_cell_in(row[4], 1, max_priority);
    const auto kind = named_cell(row[5], alarm_kinds);
    // The tag_id and system_tag cells are judged together; an empty result makes the alarm
    // invalid.
    const auto source = parse_trend_source(row[6], row[7]);
    const auto reverse = flag_cell(row[8]);
    const CellText* condition = row[9].as_text();
    const auto on_delay = integer_cell_in(row[10], 0, max_delay_ms);
    const auto off_delay = integer_cell_in(row[11], 0, max_delay_ms);
    // NULL: the class decides.
    std::optional<bool> ack_required;
    // The assignment inside the test is intended. NULL leaves ack_required empty and is fine, a
    // valid flag is stored, and any other value leaves it empty with ack_ok false. An empty
    // ack_required alone therefore does not show a bad cell.
    const bool ack_ok = row[12].is_null() || (ack_required = flag_cell(row[12])).has_value();
    const CellText* message = row[13].as_text();
    const CellText* extra = row[14].as_text();
    parse_object_column_at(ctx, row[15], record_json_max_bytes, path, "data");

    // Each text pointer is tested for null before it is dereferenced, so the order within these
    // pairs matters.
    const bool valid = is_prefixed_ulid_cell(row[0], "al") && is_identifier_cell(row[1]) && enabled &&
                       is_prefixed_ulid_cell(row[3], "ac") && priority && kind && source && reverse &&
                       condition != nullptr && is_line_text(*condition, max_condition_units) && on_delay && off_delay &&
                       ack_ok && message != nullptr && is_line_text(*message, max_message_units) && extra != nullptr &&
                       is_multiline_text_characters(*extra, max_extra_message_characters);
    if (!valid) {
      ctx.diagnostics.warning(path.get(), "Invalid alarm; it is not monitored");
      continue;
    }
    // This must follow the validity test: it relies on the name cell being text, and an invalid
    // alarm should not reserve its name. "Pump1" and "PUMP1" count as the same name, and the first
    // in row order is kept.
    if (!names.insert(ascii_lower(*row[1].as_text())).second) {
      ctx.diagnostics.warning(path.get(), "Duplicate alarm name; it is not monitored");
      continue;
    }
    Alarm alarm;
    alarm.id = *row[0].as_text();
    alarm.name = *row[1].as_text();
    alarm.enabled = *enabled;
    alarm.classId = *row[3].as_text();
    // The cast is exact because the priority was limited to 1 to 1000 above. The delays were
    // likewise limited to 0 to 3'600'000, so making them unsigned cannot wrap.
    alarm.priority = static_cast<std::uint32_t>(*priority);
    alarm.kind = *kind;
    alarm.tagId = source->tagId;
    alarm.systemTag = source->systemTag;
    alarm.reverse = *reverse;
    alarm.condition = *condition;
    alarm.onDelay = static_cast<std::uint64_t>(*on_delay);
    alarm.offDelay = static_cast<std::uint64_t>(*off_delay);
    alarm.ackRequired = ack_required;
    alarm.message = *message;
    alarm.extraMessage = *extra;
    // A group that was not read, perhaps because its row was invalid, does not cost the alarm: it
    // is kept without a group and without a warning.
    if (const CellText* group = row[16].as_text(); group != nullptr && group_ids.contains(*group)) {
      alarm.groupId = *group;
    }
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

}  // namespace

Result<ProjectAlarms, ProjectLoadError> read_project_alarms(ReaderContext& ctx) {
  ProjectAlarms alarms;
  KD_TRY(alarms.classes, read_classes(ctx));
  KD_TRY(alarms.groups, read_groups(ctx));
  // Needs the finished groups; run before them, it would find an empty list and leave each alarm
  // without its group.
  KD_TRY(alarms.alarms, read_alarms(ctx, alarms.groups));
  return alarms;
}

}  // namespace kd::project
