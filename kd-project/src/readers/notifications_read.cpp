// The reader of the notification tables: SMTP settings, contacts, contact groups and alarm rules. Every finding
// is a warning: a bad row is left out and bad SMTP settings switch e-mail off.
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"
#include "readers/notify.hpp"
#include "readers/reader_list.hpp"

#include <unordered_set>

namespace kd::project {

namespace {

// Runs one query for each notification table and turns the rows into a Notifications value.
// read_project_notifications fetches each row set under a row limit and hands it to a read
// function, which tests plain cells with the shared cell rules and JSON columns with the parsers
// of notify.hpp. Contacts have to be read before contact groups: both add to one name set, and
// whichever entry comes first keeps a disputed name. Alarm rules keep a name set of their own, and
// the SMTP row needs none.
constexpr std::string_view smtp_sql = "SELECT id, props, secret FROM notify_smtp ORDER BY id";
// The position of a column in this list is its index in read_contacts, so row[3] is language_id
// and row[7] is data. A column added or moved here needs the same change there and in the column
// count given to the query, 8 in this case. The other queries are tied to their read functions in
// the same way.
constexpr std::string_view contacts_sql =
    "SELECT id, name, email, language_id, enabled, description, sort_order, data FROM notify_contacts";
constexpr std::string_view groups_sql =
    "SELECT id, name, description, members, sort_order, data FROM notify_groups";
constexpr std::string_view rules_sql =
    "SELECT id, name, enabled, description, scope, events, delay_sec, repeat_min, recipients, subject, body, "
    "sort_order, data FROM notify_rules";
// One row is expected; asking for two is enough to notice a surplus without reading the whole
// table.
constexpr std::size_t max_smtp_rows = 2;
constexpr std::size_t max_contacts = 1000;
constexpr std::size_t max_groups = 200;
constexpr std::size_t max_rules = 1000;
constexpr std::size_t max_group_members = 500;
constexpr std::size_t max_rule_recipients = 100;
constexpr std::size_t max_contact_name_units = 64;
constexpr std::size_t max_description_units = 256;
constexpr std::size_t max_subject_units = 256;
constexpr std::size_t max_body_units = 8192;
// Both upper limits are one day: 24 x 3600 = 86,400 seconds here and 24 x 60 = 1,440 minutes
// below. The casts to 32 bits in read_rules depend on these limits.
constexpr std::int64_t max_delay_sec = 86'400;
constexpr std::int64_t max_repeat_min = 1'440;
constexpr std::string_view smtp_row_id = "smtp";
constexpr std::string_view smtp_path = "notifications.smtp";

// Sets the flag itself, so the result does not depend on what the defaults say about it. The other
// fields keep their default values.
SmtpSettings disabled_smtp() {
  SmtpSettings s = default_smtp_settings();
  s.enabled = false;
  return s;
}

SmtpSettings read_smtp(ReaderContext& ctx, const LimitedRows& rows) {
  const Row* smtp = nullptr;
  for (const Row& row : rows.rows) {
    if (const CellText* id = row[0].as_text(); id != nullptr && *id == smtp_row_id) {
      smtp = &row;
      break;
    }
  }
  // An empty table passes silently, and so does a single row with the id "smtp". One row with
  // another id gives the warning and then the defaults; two rows give the warning, but the "smtp"
  // row is still used when it is one of them.
  if (!rows.rows.empty() && !(rows.rows.size() == 1 && smtp != nullptr)) {
    ctx.diagnostics.warning(std::string(smtp_path), "Unexpected rows in the SMTP settings");
  }
  // A missing row is not an error, so it yields the plain defaults and not the disabled settings
  // used for a bad row.
  if (smtp == nullptr) return default_smtp_settings();
  std::optional<ProtectedSecret> password;
  // A null secret means that no password is stored and is accepted. A secret that is not text, or
  // that from_stored refuses, ends the read here, before the props column is parsed and charged to
  // the budget.
  if (!(*smtp)[2].is_null()) {
    const CellText* text = (*smtp)[2].as_text();
    if (text != nullptr) password = ProtectedSecret::from_stored(*text);
    if (!password) {
      ctx.diagnostics.warning(std::string(smtp_path), "Invalid SMTP password; email is disabled");
      return disabled_smtp();
    }
  }
  auto props = parse_json_value_field((*smtp)[1], smtp_path, ctx.diagnostics, ctx.budget);
  if (!props || !props->is_object()) {
    ctx.diagnostics.warning(std::string(smtp_path), "Invalid SMTP settings; email is disabled");
    return disabled_smtp();
  }
  // parse_smtp_settings calls as_object without a check of its own, so the object test above has
  // to come first.
  auto parsed = parse_smtp_settings(*props, std::move(password));
  if (auto* message = std::get_if<SmtpSettingsMessage>(&parsed)) {
    ctx.diagnostics.warning(std::string(smtp_path), message->text + "; email is disabled");
    return disabled_smtp();
  }
  return std::get<SmtpSettings>(std::move(parsed));
}

// A JSON column that must hold an object; its problems are warnings.
bool is_object_field(ReaderContext& ctx, const CellValue& cell, const std::string& path) {
  auto value = parse_json_value_field(cell, path, ctx.diagnostics, ctx.budget);
  return value && value->is_object();
}

// The name of a contact or a contact group.
bool is_contact_name(const std::string_view* name) {
  // The null test comes first because callers pass the result of as_text directly. "Night shift"
  // passes, while "ops@night" and "ops:night" are refused for the reserved characters.
  return name != nullptr && !name->empty() && fits_utf16_length(*name, max_contact_name_units) &&
         name->find_first_of("@:") == std::string::npos;
}

bool is_description(const CellValue& cell) {
  const CellText* text = cell.as_text();
  return text != nullptr && fits_utf16_length(*text, max_description_units);
}

// Has three results: an empty outer optional means the cell is refused, an empty inner one means
// the contact has no language, and a filled inner one holds the id. Only the form of the id is
// checked, not whether such a language exists.
std::optional<std::optional<std::string>> language_cell(const CellValue& cell) {
  if (cell.is_null()) return std::optional<std::string>();
  if (!is_prefixed_ulid_cell(cell, "lg")) return std::nullopt;
  return std::optional<std::string>(*cell.as_text());
}

// Contacts and contact groups share one set of names, lower-cased with the full Unicode mapping.
using NameSet = std::unordered_set<std::string>;

void read_contacts(ReaderContext& ctx, const LimitedRows& rows, NameSet& names, std::vector<Contact>& out) {
  if (rows.more) ctx.diagnostics.warning("notifications.contacts", "Too many contacts; the rest are ignored");
  for (const Row& row : rows.rows) {
    const std::string path = row_path("notifications.contacts", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "nc");
    const CellText* name = row[1].as_text();
    const bool name_ok = is_contact_name(name);
    const CellText* email = row[2].as_text();
    const bool email_ok = email != nullptr && is_valid_email_address(*email);
    auto language = language_cell(row[3]);
    const auto enabled = flag_cell(row[4]);
    const bool description_ok = is_description(row[5]);
    const bool sort_ok = sort_order_cell(row[6]).has_value();
    const bool data_ok = is_object_field(ctx, row[7], field_path(path, "data"));
    // The cells are all tested before the row is judged, so the data column is parsed and charged
    // to the budget even when the id or name is already bad. The pointers and optionals may be
    // dereferenced only after this test.
    if (!id_ok || !name_ok || !email_ok || !language || !enabled || !description_ok || !sort_ok || !data_ok) {
      ctx.diagnostics.warning(path, "Invalid contact; it is ignored");
      continue;
    }
    // The name is claimed only once the row has passed its checks, so an invalid contact does not
    // block a later valid one. With "Ops" already taken, "OPS" is refused, because both become
    // "ops".
    if (!names.insert(unicode::to_lower(*name)).second) {
      ctx.diagnostics.warning(path, "Duplicate contact name; the contact is ignored");
      continue;
    }
    // Description, sort order and data decide whether the row is accepted but are not carried into
    // the Contact.
    out.push_back(Contact{row[0].take_text(), std::string(*name), std::string(*email), std::move(*language), *enabled});
  }
}

void read_groups(ReaderContext& ctx, const LimitedRows& rows, NameSet& names, std::vector<ContactGroup>& out) {
  if (rows.more) ctx.diagnostics.warning("notifications.groups", "Too many contact groups; the rest are ignored");
  for (const Row& row : rows.rows) {
    const std::string path = row_path("notifications.groups", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "ncg");
    const CellText* name = row[1].as_text();
    const bool name_ok = is_contact_name(name);
    const bool description_ok = is_description(row[2]);
    auto members_json = parse_json_value_field(row[3], field_path(path, "members"), ctx.diagnostics, ctx.budget);
    // The flag true marks the list as group members, which bars nested contact groups. One bad
    // member makes the whole list empty-handed, and the group is then left out below.
    auto members = members_json ? parse_recipient_list(*members_json, true, max_group_members) : std::nullopt;
    const bool sort_ok = sort_order_cell(row[4]).has_value();
    const bool data_ok = is_object_field(ctx, row[5], field_path(path, "data"));
    if (!id_ok || !name_ok || !description_ok || !members || !sort_ok || !data_ok) {
      ctx.diagnostics.warning(path, "Invalid contact group; it is ignored");
      continue;
    }
    // The set already holds the accepted contacts, so a group "Ops" is dropped when a contact
    // "ops" exists, not just when another group has that name.
    if (!names.insert(unicode::to_lower(*name)).second) {
      ctx.diagnostics.warning(path, "Duplicate contact group name; the group is ignored");
      continue;
    }
    out.push_back(ContactGroup{row[0].take_text(), std::string(*name), std::move(*members)});
  }
}

void read_rules(ReaderContext& ctx, const LimitedRows& rows, std::vector<AlarmRule>& out) {
  if (rows.more) ctx.diagnostics.warning("notifications.rules", "Too many alarm rules; the rest are ignored");
  std::unordered_set<std::string> names;  // ASCII lower case
  for (const Row& row : rows.rows) {
    const std::string path = row_path("notifications.rules", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "nr");
    const bool name_ok = is_identifier_cell(row[1]);
    const auto enabled = flag_cell(row[2]);
    const CellText* description = row[3].as_text();
    const bool description_ok = description != nullptr && fits_utf16_length(*description, max_description_units);
    auto scope_json = parse_json_value_field(row[4], field_path(path, "scope"), ctx.diagnostics, ctx.budget);
    auto scope = scope_json ? parse_rule_scope(*scope_json) : std::nullopt;
    auto events_json = parse_json_value_field(row[5], field_path(path, "events"), ctx.diagnostics, ctx.budget);
    auto events = events_json ? parse_rule_events(*events_json) : std::nullopt;
    const auto delay = integer_cell_in(row[6], 0, max_delay_sec);
    const auto repeat = integer_cell_in(row[7], 0, max_repeat_min);
    auto recipients_json = parse_json_value_field(row[8], field_path(path, "recipients"), ctx.diagnostics, ctx.budget);
    // The flag false lets an alarm rule address a contact group, which a group member may not do.
    auto recipients = recipients_json ? parse_recipient_list(*recipients_json, false, max_rule_recipients) : std::nullopt;
    const CellText* subject = row[9].as_text();
    const bool subject_ok = subject != nullptr && is_line_text(*subject, max_subject_units);
    const CellText* body = row[10].as_text();
    // A body is charged like JSON text; the next JSON value of the load compares the totals.
    if (body != nullptr) ctx.budget.bytes += body->size();
    const bool body_ok = body != nullptr && is_multiline_text(*body, max_body_units);
    const bool sort_ok = sort_order_cell(row[11]).has_value();
    const bool data_ok = is_object_field(ctx, row[12], field_path(path, "data"));
    if (!id_ok || !name_ok || !enabled || !description_ok || !scope || !events || !delay || !repeat || !recipients ||
        !subject_ok || !body_ok || !sort_ok || !data_ok) {
      ctx.diagnostics.warning(path, "Invalid alarm rule; it does not send email");
      continue;
    }
    // This set is local to the alarm rules, so a rule may share its name with a contact or a
    // group. The text pointer is valid here because name_ok was required above.
    if (!names.insert(ascii_lower(*row[1].as_text())).second) {
      ctx.diagnostics.warning(path, "Duplicate alarm rule name; it does not send email");
      continue;
    }
    out.push_back(AlarmRule{row[0].take_text(), row[1].take_text(), *enabled, std::string(*description), std::move(*scope),
                            std::move(*events), static_cast<std::uint32_t>(*delay), static_cast<std::uint32_t>(*repeat),
                            std::move(*recipients), std::string(*subject), std::string(*body)});
  }
}

}  // namespace

Result<Notifications, ProjectLoadError> read_project_notifications(ReaderContext& ctx) {
  Notifications result;
  {
    // Each row set lives in its own block, so its rows are released before the next query runs.
    KD_TRY(LimitedRows rows, query_rows_limited(ctx.db, smtp_sql, 3, max_smtp_rows));
    result.smtp = read_smtp(ctx, rows);
  }
  NameSet contact_names;
  {
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, contacts_sql, 8, max_contacts));
    read_contacts(ctx, rows, contact_names, result.contacts);
  }
  {
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, groups_sql, 6, max_groups));
    read_groups(ctx, rows, contact_names, result.groups);
  }
  {
    KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, rules_sql, 13, max_rules));
    read_rules(ctx, rows, result.rules);
  }
  return result;
}

}  // namespace kd::project
