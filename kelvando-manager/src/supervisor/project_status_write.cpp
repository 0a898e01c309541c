// The status writer: each field written by its own entry of one table, walked in declared or in key order.
#include "supervisor/project_status_write.hpp"

#include "kd/control/json_text.hpp"
#include "kd/control/protocol.hpp"
#include "supervisor/supervisor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace kd::manager {

namespace {

using kd::control::KeyOrder;

using namespace kd::control::json_text;

// Writes a status straight into JSON text without building a JSON object. A table pairs each key
// with a function that appends its value; the walk over it follows the declared or the sorted
// order and hands that order down to the nested objects. The reply that lists the projects joins
// the texts kept with the registry entries, while an event line writes its status afresh in
// declared order.
void version(std::string& out, const std::optional<LastGoodInfo>& info, KeyOrder order) {
  if (!info) {
    out += "null";
    return;
  }
  out += '{';
  if (order == KeyOrder::sorted) {
    key(out, "builtAt", true); optional_text(out, info->built_at);
    key(out, "sha256", false); text(out, info->sha256);
  } else {
    key(out, "sha256", true); text(out, info->sha256);
    key(out, "builtAt", false); optional_text(out, info->built_at);
  }
  // Shared by both branches, since "takenMs" comes last in the declared order and also sorts after
  // "builtAt" and "sha256".
  key(out, "takenMs", false); optional_number(out, info->taken_ms);
  out += '}';
}

// The two orders are written out by hand, so a new member needs its place in both branches. Only
// the first key of each branch passes true, which tells `key` that no comma is due.
void published(std::string& out, const std::optional<PublishInfo>& info, KeyOrder order) {
  if (!info) {
    out += "null";
    return;
  }
  out += '{';
  if (order == KeyOrder::sorted) {
    key(out, "atMs", true); number(out, info->at_ms);
    key(out, "by", false); optional_text(out, info->by);
    key(out, "kind", false); text(out, info->kind);
    key(out, "note", false); optional_text(out, info->note);
    key(out, "seq", false); number(out, info->seq);
  } else {
    key(out, "seq", true); number(out, info->seq);
    key(out, "kind", false); text(out, info->kind);
    key(out, "by", false); optional_text(out, info->by);
    key(out, "atMs", false); number(out, info->at_ms);
    key(out, "note", false); optional_text(out, info->note);
  }
  out += '}';
}

using FieldWriter = void (*)(std::string&, const ProjectStatus&, KeyOrder);
// The writer is a plain function pointer, to which a lambda without captures converts; this lets
// the table be a compile-time constant.
struct Field {
  std::string_view key;
  FieldWriter write;
};

// Every member of the JSON form, in the declared order of the streamed form.
constexpr std::array<Field, 25> declared_fields{{
    {"uuid", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, s.uuid); }},
    {"name", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, s.name); }},
    {"folder", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, s.folder); }},
    {"autoStart", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.auto_start); }},
    {"state", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, run_state_word(s.state)); }},
    {"pid", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_number(o, s.pid); }},
    {"exitCode", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_number(o, s.exit_code); }},
    {"message", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_text(o, s.message); }},
    {"httpPort", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_number(o, s.http_port); }},
    {"httpsPort", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_number(o, s.https_port); }},
    {"url", [](std::string& o, const ProjectStatus& s, KeyOrder) { optional_text(o, s.url); }},
    {"restarts", [](std::string& o, const ProjectStatus& s, KeyOrder) { number(o, s.restarts); }},
    {"sinceMs", [](std::string& o, const ProjectStatus& s, KeyOrder) { number(o, s.since_ms); }},
    {"runFrom", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, run_from_word(s.run_from)); }},
    {"running", [](std::string& o, const ProjectStatus& s, KeyOrder k) { version(o, s.running, k); }},
    {"folderVersion", [](std::string& o, const ProjectStatus& s, KeyOrder k) { version(o, s.folder_version, k); }},
    {"folderMissing", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.folder_missing); }},
    {"update", [](std::string& o, const ProjectStatus& s, KeyOrder) { text(o, update_state_word(s.update)); }},
    {"lastGood", [](std::string& o, const ProjectStatus& s, KeyOrder k) { version(o, s.last_good, k); }},
    {"uploads", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.uploads); }},
    {"reportOutput", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.report_output); }},
    {"backup",
     [](std::string& o, const ProjectStatus& s, KeyOrder k) {
       // The order is passed on, so the schedule block is sorted or left as built together with
       // the rest.
       if (s.backup) kd::control::append_json_value(o, *s.backup, k);
       else o += "null";
     }},
    {"publish", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.publish); }},
    {"published", [](std::string& o, const ProjectStatus& s, KeyOrder k) { published(o, s.published, k); }},
    {"ideRun", [](std::string& o, const ProjectStatus& s, KeyOrder) { boolean(o, s.ide_run); }},
}};

// The sorted copy is made on the first call and kept; the language makes that initialisation
// happen once even with several threads. Keys compare by byte, so capitals come before small
// letters: "httpPort" precedes "httpsPort" because 'P' is less than 's'.
const std::array<Field, declared_fields.size()>& sorted_fields() {
  static const auto sorted = [] {
    auto fields = declared_fields;
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
    return fields;
  }();
  return sorted;
}

}  // namespace

// Appends without clearing `out`, so the status can be placed inside a longer line, as the event
// line does.
void append_status_json(std::string& out, const ProjectStatus& status, KeyOrder order) {
  // Both choices are arrays of the same const type, so the reference binds to one of them and no
  // table is copied.
  const auto& fields = order == KeyOrder::sorted ? sorted_fields() : declared_fields;
  out += '{';
  bool first = true;
  for (const Field& field : fields) {
    key(out, field.key, first);
    first = false;
    field.write(out, status, order);
  }
  out += '}';
}

kd::control::ControlReply all_statuses_reply(const Supervisor& supervisor, std::uint64_t id) {
  std::string line;
  // Under the registry's lock: each status is written once after it changed, and copied from then on.
  supervisor.with_all_entries([&](const Supervisor::ProjectMap& projects) {
    // Sizes the line before writing it, to avoid growing it on the way. The 2 is for the brackets
    // and each status adds 1 for a comma: three texts of 600 bytes need 2 + 3 * 601 = 1805 bytes
    // beyond the fixed overhead, one more than used, as the last has no comma.
    std::size_t bytes = kd::control::ok_line_overhead_bytes + 2;
    for (const auto& [uuid, entry] : projects) bytes += entry.status_text.text_of(entry.status).size() + 1;
    line.reserve(bytes);
    kd::control::append_ok_line_head(line, id);
    line += '[';
    bool first = true;
    // The same lock still covers this second pass, so the entries are those that were measured.
    // Without projects the array is written as [].
    for (const auto& [uuid, entry] : projects) {
      if (!first) line += ',';
      first = false;
      line += entry.status_text.text_of(entry.status);
    }
    // Closes the array, then the object that the line head opened; the newline ends the reply
    // line.
    line += "]}\n";
  });
  return kd::control::ok_reply_line(id, std::move(line));
}

// The fixed parts around the status take 35 bytes plus the version's digits, which the extra 64
// covers. The typical size is only an estimate: a longer status makes the string grow.
std::string status_event_line(const ProjectStatus& status) {
  std::string out;
  out.reserve(typical_status_json_bytes + 64);
  out += "{\"v\":";
  number(out, kd::control::protocol_version);
  out += ",\"event\":\"status\",\"project\":";
  append_status_json(out, status, KeyOrder::as_built);
  out += "}\n";
  return out;
}

}  // namespace kd::manager
