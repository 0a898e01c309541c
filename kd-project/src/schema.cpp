// The 29 tables of a project database and the check that the database holds exactly them.
#include "kd/project/schema.hpp"

#include "kd/project/diagnostics.hpp"
#include "kd/unicode.hpp"
#include "kd/text.hpp"
#include "statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace kd::project {

namespace {

// The statements are the format: they are compared with what sqlite_master keeps, after whitespace
// normalisation. The order decides which missing table a message names.
constexpr std::array<ExpectedTable, 29> project_tables = {{
    {"meta",
     "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    {"settings",
     "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    {"screens",
     "CREATE TABLE screens (id TEXT PRIMARY KEY, name TEXT NOT NULL, sort_order INTEGER NOT NULL, "
     "width INTEGER NOT NULL, height INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}', "
     "props TEXT NOT NULL DEFAULT '{}', events TEXT NOT NULL DEFAULT '{}', "
     "script TEXT NOT NULL DEFAULT '', start INTEGER NOT NULL DEFAULT 0, permission_id TEXT, "
     "components TEXT NOT NULL DEFAULT 'all')"},
    {"scripts",
     "CREATE TABLE scripts (id TEXT PRIMARY KEY, "
     "kind TEXT NOT NULL CHECK (kind IN ('global','action','endpoint')), name TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, code TEXT NOT NULL DEFAULT '', data TEXT NOT NULL DEFAULT '{}', "
     "enabled INTEGER NOT NULL DEFAULT 1, action_trigger TEXT, endpoint TEXT)"},
    {"api_keys",
     "CREATE TABLE api_keys (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, hash TEXT NOT NULL, "
     "prefix TEXT NOT NULL, allowed_ips TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, "
     "sort_order INTEGER NOT NULL)"},
    {"reports",
     "CREATE TABLE reports (id TEXT PRIMARY KEY, name TEXT NOT NULL, sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}')"},
    {"comm_devices",
     "CREATE TABLE comm_devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
     "description TEXT NOT NULL DEFAULT '', props TEXT NOT NULL DEFAULT '{}', "
     "data TEXT NOT NULL DEFAULT '{}', group_id TEXT)"},
    {"comm_folders",
     "CREATE TABLE comm_folders (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, parent_id TEXT, "
     "name TEXT NOT NULL, sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"comm_tags",
     "CREATE TABLE comm_tags (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, folder_id TEXT, "
     "name TEXT NOT NULL, data_type TEXT NOT NULL, address TEXT NOT NULL DEFAULT '', "
     "access TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, "
     "props TEXT NOT NULL DEFAULT '{}', data TEXT NOT NULL DEFAULT '{}', "
     "enabled INTEGER NOT NULL DEFAULT 1, scaling TEXT NOT NULL DEFAULT '{}')"},
    {"comm_device_groups",
     "CREATE TABLE comm_device_groups (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"alarm_classes",
     "CREATE TABLE alarm_classes (id TEXT PRIMARY KEY, name TEXT NOT NULL, back_color TEXT NOT NULL, "
     "text_color TEXT NOT NULL, ack_required INTEGER NOT NULL DEFAULT 1, sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}', ack_back_color TEXT NOT NULL DEFAULT '#FDE68A', "
     "ack_text_color TEXT NOT NULL DEFAULT '#111827', passive_back_color TEXT NOT NULL DEFAULT '#E5E7EB', "
     "passive_text_color TEXT NOT NULL DEFAULT '#374151')"},
    {"alarm_groups",
     "CREATE TABLE alarm_groups (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"alarms",
     "CREATE TABLE alarms (id TEXT PRIMARY KEY, group_id TEXT, name TEXT NOT NULL, "
     "enabled INTEGER NOT NULL DEFAULT 1, class_id TEXT NOT NULL, priority INTEGER NOT NULL DEFAULT 500, "
     "kind TEXT NOT NULL, tag_id TEXT, reverse INTEGER NOT NULL DEFAULT 0, "
     "condition TEXT NOT NULL DEFAULT '', on_delay INTEGER NOT NULL DEFAULT 0, "
     "off_delay INTEGER NOT NULL DEFAULT 0, ack_required INTEGER, message TEXT NOT NULL DEFAULT '', "
     "extra_message TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}', system_tag TEXT)"},
    {"trend_groups",
     "CREATE TABLE trend_groups (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"trends",
     "CREATE TABLE trends (id TEXT PRIMARY KEY, group_id TEXT, name TEXT NOT NULL, "
     "title TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', "
     "enabled INTEGER NOT NULL DEFAULT 1, tag_id TEXT, system_tag TEXT, mode TEXT NOT NULL, "
     "cycle_factor INTEGER NOT NULL DEFAULT 1, cycle_unit TEXT NOT NULL DEFAULT 's', "
     "aggregate TEXT NOT NULL DEFAULT 'last', epsilon REAL NOT NULL DEFAULT 0, "
     "on_disconnect TEXT NOT NULL DEFAULT 'gap', retention_value INTEGER NOT NULL DEFAULT 1, "
     "retention_unit TEXT NOT NULL DEFAULT 'years', unit TEXT NOT NULL DEFAULT '', color TEXT NOT NULL, "
     "format TEXT NOT NULL DEFAULT '0.00', sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"auth_permissions",
     "CREATE TABLE auth_permissions (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"auth_groups",
     "CREATE TABLE auth_groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', auto_logoff INTEGER NOT NULL DEFAULT 0, "
     "permissions TEXT NOT NULL DEFAULT '[]', sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}')"},
    {"auth_user_fields",
     "CREATE TABLE auth_user_fields (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "label TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', type TEXT NOT NULL, "
     "required INTEGER NOT NULL DEFAULT 0, unique_value INTEGER NOT NULL DEFAULT 0, "
     "max_length INTEGER NOT NULL DEFAULT 128, min_value REAL, max_value REAL, "
     "options TEXT NOT NULL DEFAULT '[]', sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"screen_items",
     "CREATE TABLE screen_items (id TEXT PRIMARY KEY, screen_id TEXT NOT NULL, parent_id TEXT, "
     "type TEXT NOT NULL, name TEXT NOT NULL, sort_order INTEGER NOT NULL, "
     "props TEXT NOT NULL DEFAULT '{}', bindings TEXT NOT NULL DEFAULT '{}', "
     "events TEXT NOT NULL DEFAULT '{}', data TEXT NOT NULL DEFAULT '{}', "
     "animations TEXT NOT NULL DEFAULT '{}')"},
    {"data_sources",
     "CREATE TABLE data_sources (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, "
     "props TEXT NOT NULL DEFAULT '{}', secret TEXT, sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}')"},
    {"data_source_queries",
     "CREATE TABLE data_source_queries (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, "
     "result_type TEXT NOT NULL, sql_text TEXT NOT NULL DEFAULT '', request TEXT, "
     "params TEXT NOT NULL DEFAULT '[]', allow_screens INTEGER NOT NULL DEFAULT 0, permission_id TEXT, "
     "max_rows INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"data_source_tables",
     "CREATE TABLE data_source_tables (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', columns TEXT NOT NULL DEFAULT '[]', "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"languages",
     "CREATE TABLE languages (id TEXT PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, "
     "sort_order INTEGER NOT NULL, translations TEXT NOT NULL DEFAULT '{}', "
     "data TEXT NOT NULL DEFAULT '{}')"},
    {"language_texts",
     "CREATE TABLE language_texts (id TEXT PRIMARY KEY, name TEXT NOT NULL, text TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"annotation_types",
     "CREATE TABLE annotation_types (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL, "
     "marker TEXT NOT NULL, icon TEXT NOT NULL DEFAULT '', permission_id TEXT, "
     "require_reason INTEGER NOT NULL DEFAULT 0, description TEXT NOT NULL DEFAULT '', "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"notify_smtp",
     "CREATE TABLE notify_smtp (id TEXT PRIMARY KEY, props TEXT NOT NULL DEFAULT '{}', secret TEXT, "
     "data TEXT NOT NULL DEFAULT '{}')"},
    {"notify_contacts",
     "CREATE TABLE notify_contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL, "
     "language_id TEXT, enabled INTEGER NOT NULL DEFAULT 1, description TEXT NOT NULL DEFAULT '', "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"notify_groups",
     "CREATE TABLE notify_groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "description TEXT NOT NULL DEFAULT '', members TEXT NOT NULL DEFAULT '[]', "
     "sort_order INTEGER NOT NULL, data TEXT NOT NULL DEFAULT '{}')"},
    {"notify_rules",
     "CREATE TABLE notify_rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "enabled INTEGER NOT NULL DEFAULT 1, description TEXT NOT NULL DEFAULT '', scope TEXT NOT NULL, "
     "events TEXT NOT NULL DEFAULT '[]', delay_sec INTEGER NOT NULL DEFAULT 0, "
     "repeat_min INTEGER NOT NULL DEFAULT 0, recipients TEXT NOT NULL DEFAULT '[]', "
     "subject TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL, "
     "data TEXT NOT NULL DEFAULT '{}')"},
}};

// A database with the expected layout stays far below this bound: 29 tables, plus the automatic
// index SQLite makes for the TEXT primary key of each one, come to 58 rows. The bound limits how
// much memory and time a file with a huge schema can take; rows past it are not read.
constexpr int max_schema_objects = 1000;

// The expected statements as the check compares them, made once.
const std::array<std::string, project_tables.size()>& normalized_statements() {
  // Initialised on the first call, and only once even when several threads arrive together.
  // check_project_schema calls this only for a table whose text differs from the expected one, so
  // a database written in the usual way never pays for it. Entry i belongs to project_tables[i].
  static const auto statements = [] {
    std::array<std::string, project_tables.size()> out;
    // Both sides of the comparison go through the same function, so the result need not be
    // pleasant SQL, only the same for equal statements: "CREATE TABLE meta (key TEXT" is held here
    // as "CREATE TABLE meta(key TEXT".
    for (std::size_t i = 0; i < project_tables.size(); ++i) out[i] = normalize_sql_whitespace(project_tables[i].statement);
    return out;
  }();
  return statements;
}

// SQLite reserves names with this prefix for its own objects and refuses them in an ordinary
// CREATE statement.
constexpr std::string_view engine_prefix = "sqlite_";

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run and
// callers may keep it.
std::span<const ExpectedTable> expected_project_tables() { return project_tables; }

// Gives a value only for real, valid UTF-8 text. A column outside the row, NULL, a number or a
// blob gives nullopt instead of SQLite's converted text. The type is asked first because
// sqlite3_column_text may convert the value in place, after which the type is no longer
// meaningful.
std::optional<std::string> column_text(sqlite3_stmt* row, int column) {
  if (column < 0 || column >= sqlite3_column_count(row) || sqlite3_column_type(row, column) != SQLITE_TEXT) {
    return std::nullopt;
  }
  // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of this
  // UTF-8 form. Using that count, not a search for the terminator, keeps embedded zero bytes. The
  // string is a copy because SQLite's pointer lasts only until the next step or the end of the
  // statement.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Reads the raw schema rows without judging them; check_project_schema does that on the returned
// list and needs no connection. Either the whole read succeeds or the caller gets an error, never
// a partial list.
Result<std::vector<SchemaObject>, ProjectLoadError> read_schema_objects(sqlite3* db) {
  const std::string sql = fmt::format("SELECT type, name, sql FROM sqlite_master LIMIT {}", max_schema_objects);
  KD_TRY(Statement stmt, prepare_statement(db, sql));
  // Borrowed for the calls below. The Statement keeps ownership and finalises on each way out, the
  // error return included.
  sqlite3_stmt* raw = stmt.get();
  std::vector<SchemaObject> objects;
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    // Anything but a row or the end, such as a corrupt page, a lock or lack of memory, is reported
    // alike as damaged, and the rows gathered so far are dropped.
    if (rc != SQLITE_ROW) return ProjectLoadError::damaged();
    // An unreadable type or name becomes "", which the check then refuses because it equals no
    // expected value. The sql stays optional, since its absence carries meaning: SQLite stores
    // NULL there for the indexes it makes itself.
    objects.push_back(SchemaObject{column_text(raw, 0).value_or(""), column_text(raw, 1).value_or(""),
                                   column_text(raw, 2)});
  }
  return objects;
}

// Returns nullopt when the layout matches, otherwise the message for the first problem found.
// Unexpected objects are reported in the order of the list and come before missing tables, which
// can be known only after the whole list has been seen.
std::optional<std::string> check_project_schema(const std::vector<SchemaObject>& objects) {
  std::array<bool, project_tables.size()> present{};
  for (const SchemaObject& object : objects) {
    // The engine's own objects pass: tables such as sqlite_sequence or sqlite_stat1, and automatic
    // indexes such as sqlite_autoindex_meta_1, recognised by having no sql. The prefix alone is
    // not enough: a view or trigger with such a name, or an index that has a statement, falls
    // through and is refused below.
    if (object.name.starts_with(engine_prefix)) {
      if (object.type == "table") continue;
      if (object.type == "index" && !object.sql) continue;
    }
    // Views, triggers and indexes made by a CREATE INDEX statement end here, even when all the
    // tables match. The type comes from the database file, so it is reduced to printable text
    // before it goes into a message.
    if (object.type != "table") {
      return fmt::format("Unsupported database layout (unexpected {} object)", printable_ascii_prefix(object.type));
    }
    // The comparison is exact, case included: a table stored as "Meta" is unknown here, although
    // SQLite itself would find it under "meta".
    const auto it = std::find_if(project_tables.begin(), project_tables.end(),
                                 [&](const ExpectedTable& t) { return t.name == object.name; });
    if (it == project_tables.end()) {
      return fmt::format("Unsupported database layout (unknown table \"{}\")", printable_ascii_prefix(object.name));
    }
    // One position serves project_tables, normalized_statements() and present, so the three must
    // keep the same order and length.
    const auto index = static_cast<std::size_t>(it - project_tables.begin());
    // A statement written exactly as expected needs no normalising (the usual case).
    const bool as_written = object.sql && *object.sql == it->statement;
    // A table without sql is compared as "", which equals no expected statement and so is refused.
    // Only whitespace is forgiven: a line break after "meta (" still matches, while a lower-case
    // keyword, a quoted name, another column order or an added column does not.
    if (!as_written && normalize_sql_whitespace(object.sql.value_or("")) != normalized_statements()[index]) {
      return fmt::format("Unsupported database layout (table \"{}\" has an unexpected definition)", it->name);
    }
    present[index] = true;
  }
  // Names just the first missing table in the order of project_tables, so an empty list of objects
  // reports "meta".
  for (std::size_t i = 0; i < project_tables.size(); ++i) {
    if (!present[i]) return fmt::format("Unsupported database layout (table \"{}\" is missing)", project_tables[i].name);
  }
  return std::nullopt;
}

// Works in two passes, and the second relies on the first having left single spaces only. For
// example "  a  ( b ,c ) " collapses to "a ( b ,c )" and is then tightened to "a(b,c)". Letters,
// quotes and every other character are kept as they are.
std::string normalize_sql_whitespace(std::string_view text) {
  // Collapse: every White_Space run becomes one space, none at the ends.
  std::string collapsed;
  // Enough for the whole pass: a whitespace run of one or more bytes turns into one byte or none,
  // and the rest is copied unchanged.
  collapsed.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    // The call moves "at" past the character; nothing else advances the loop. "begin" remembers
    // where the character started, so its original bytes are copied instead of being encoded
    // again.
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (unicode::is_white_space(cp)) {
      // A space is only noted here and written once another character follows. Leading whitespace
      // is dropped because nothing has been written yet, trailing whitespace because nothing comes
      // after it to write the space.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.append(text.substr(begin, at - begin));
  }
  // Tighten: no space before or after "(", ")" and ",".
  auto tight = [](char c) { return c == '(' || c == ')' || c == ','; };
  std::string out;
  out.reserve(collapsed.size());
  // Comparing single bytes works for any UTF-8 text, since the bytes of a multi-byte character are
  // never equal to an ASCII character.
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    if (c == ' ') {
      // One character on each side is enough, because two spaces never stand together after the
      // first pass. In "TEXT , value" the first space goes because a comma follows, the second
      // because the comma is already the last character of "out".
      const bool after_tight = !out.empty() && tight(out.back());
      const bool before_tight = i + 1 < collapsed.size() && tight(collapsed[i + 1]);
      if (after_tight || before_tight) continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace kd::project
