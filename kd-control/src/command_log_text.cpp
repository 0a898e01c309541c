// The log text of a command, `Logs { project: "P", lines: 200 }`, with its secrets redacted.
#include "kd/control/command.hpp"
#include "kd/control/request.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

namespace kd::control {

namespace {

// Turns a command into readable text for the log. Describe picks an overload by the command's type
// and starts a Record with the command's log name; each field's value then goes through the shown
// overload for its type, which may call others for optionals, lists and nested records. A
// LeaseToken and a schedule's password are replaced by fixed texts on the way. command_log_text
// first filters out the commands that are not logged, while debug_text describes whichever command
// it is given.
constexpr std::string_view redacted_token = "LeaseToken(<redacted>)";
// Holds the Some(...) wrapper and the quotes itself, because it is written through raw, which adds
// neither.
constexpr std::string_view redacted_password = "Some(\"<redacted>\")";

// A text in double quotes with its escapes. The log quoting writes NUL as \u{0}; here it is \0.
std::string quote_text(std::string_view text) {
  std::string q = quote_for_log(text);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size()) {
      if (q.compare(i, 5, "\\u{0}") == 0) {
        out += "\\0";
        i += 4;
        continue;
      }
      out += q[i];
      out += q[++i];  // the escaped character, which may itself be a backslash
      continue;
    }
    out += q[i];
  }
  return out;
}

std::string shown(const std::string& s) { return quote_text(s); }
std::string shown(bool b) { return b ? "true" : "false"; }
// fmt prints this type as a number; a standard stream would print it as a character.
std::string shown(std::uint8_t n) { return fmt::format("{}", n); }
std::string shown(std::uint16_t n) { return fmt::format("{}", n); }
std::string shown(std::uint32_t n) { return fmt::format("{}", n); }
std::string shown(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(list[i]);
  }
  return out + "]";
}
// These two are declared ahead of the optional template because ordinary lookup from inside it
// finds only the overloads declared before it.
std::string shown(const RestoredInfo& i);
std::string shown(const BackupScheduleInput& s);
// The parameter has no name because the token is never read: every token gives the same text.
std::string shown(const LeaseToken&) { return std::string(redacted_token); }
// The inner value goes through its own overload, so an optional token stays redacted:
// Some(LeaseToken(<redacted>)).
template <class T>
std::string shown(const std::optional<T>& o) {
  return o ? "Some(" + shown(*o) + ")" : "None";
}

// `Name { a: 1, b: "x" }`
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  template <class T>
  Record& field(std::string_view key, const T& value) {
    return raw(key, shown(value));
  }
  // Takes text in its final form and adds no quotes, as for the bare word of a frequency; a
  // std::string passed to field comes out quoted.
  Record& raw(std::string_view key, std::string_view text) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    fmt::format_to(std::back_inserter(out_), "{}: {}", key, text);
    return *this;
  }
  // The opening brace comes with the first field, so a record without fields is its bare name,
  // such as List, and needs no closing brace.
  std::string done() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string shown(const RestoredInfo& i) {
  return Record("RestoredInfo")
      .field("file", i.file)
      .field("created_at", i.created_at)
      .field("parts", i.parts)
      .field("ts", i.ts)
      .field("token", i.token)
      .done();
}

// The password is only tested for presence and never handed to shown, so the log tells whether one
// was sent but not what it is.
std::string shown(const BackupScheduleInput& s) {
  return Record("BackupScheduleInput")
      .raw("frequency", backup_frequency_name(s.frequency))
      .field("weekday", s.weekday)
      .field("time", s.time)
      .field("folder", s.folder)
      .field("keep", s.keep)
      .field("parts", s.parts)
      .raw("password", s.password ? redacted_password : "None")
      .field("keep_password", s.keep_password)
      .field("check_only", s.check_only)
      .done();
}

// Carries the tag beside the visited command, since the log name is looked up by tag and not by
// type.
struct Describe {
  CommandTag tag;
  Record record() const { return Record(command_log_name(tag)); }

  // The commands without fields, and those whose only field is the project; the others have their own
  // overloads below, which win over this template.
  template <class C>
  std::string operator()(const C& c) const {
    // Decided at compile time for each command type. A command that gains a field besides project
    // still compiles here but logs only the project, so it needs an overload of its own.
    if constexpr (requires { c.project; }) return record().field("project", c.project).done();
    else return record().done();
  }
  std::string operator()(const cmd::Add& c) const {
    return record().field("folder", c.folder).field("auto_start", c.auto_start).done();
  }
  std::string operator()(const cmd::AutoStart& c) const {
    return record().field("project", c.project).field("value", c.value).done();
  }
  std::string operator()(const cmd::Logs& c) const {
    return record().field("project", c.project).field("lines", c.lines).done();
  }
  std::string operator()(const cmd::IdeSession& c) const {
    return record().field("project", c.project).field("tail", c.tail).done();
  }
  std::string operator()(const cmd::Reload& c) const {
    return record().field("project", c.project).field("nonce", c.nonce).done();
  }
  std::string operator()(const cmd::BackupSchedule& c) const {
    return record().field("project", c.project).field("schedule", c.schedule).done();
  }
  std::string operator()(const cmd::Restored& c) const {
    return record().field("project", c.project).field("info", c.info).done();
  }
  std::string operator()(const cmd::RestoreEnd& c) const {
    return record().field("project", c.project).field("token", c.token).done();
  }
  std::string operator()(const cmd::PublishEnable& c) const {
    return record().field("enabled", c.enabled).field("port", c.port).done();
  }
  std::string operator()(const cmd::PublishRevokeKey& c) const { return record().field("key_id", c.key_id).done(); }
  std::string operator()(const cmd::PublishAllow& c) const {
    return record().field("project", c.project).field("value", c.value).done();
  }
};

}  // namespace

std::string debug_text(const Command& command) { return std::visit(Describe{tag_of(command)}, command); }

std::optional<std::string> command_log_text(const Command& command) {
  switch (tag_of(command)) {
    case CommandTag::hello:
    case CommandTag::list:
    case CommandTag::logs:
    case CommandTag::watch:
    case CommandTag::ide_session:
    case CommandTag::publish_status: return std::nullopt;
    // A command not listed above is logged, so a new one that should stay out of the log must be
    // added to the cases.
    default: return debug_text(command);
  }
}

}  // namespace kd::control
