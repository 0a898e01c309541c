// The strict reading of a request line into a Request and its Command.
#include "kd/control/request.hpp"

#include "byte_order_mark.hpp"
#include "envelope_request.hpp"

#include "kd/control/secret_text.hpp"
#include "kd/json_read.hpp"

#include <fmt/format.h>

namespace kd::control {

namespace {

using json::Fields;
using json::JsonError;
using json::Value;

// Wipes every text of a parsed line (keys, strings) when the tree is dropped: the line may hold a secret.
class WipedTree {
 public:
  // The tree is taken by value and moved in, so the texts that will be wiped are the ones this
  // object holds.
  explicit WipedTree(Value v) : root_(std::move(v)) {}
  // A copy would be a second set of the same texts. With copying deleted there is no implicit move
  // either, so the tree stays in place and references from root() hold until the end of the scope.
  WipedTree(const WipedTree&) = delete;
  WipedTree& operator=(const WipedTree&) = delete;
  // Runs on each way out of parse_request once the tree exists, so a line refused halfway, say for
  // a missing `id`, is wiped like an accepted one.
  ~WipedTree() { wipe(root_); }
  const Value& root() const { return root_; }

 private:
  // Goes down depth first by recursion. The nesting limit of the parser that built the tree also
  // bounds the depth of the calls here.
  static void wipe(Value& v) {
    switch (v.kind()) {
      // The tree is ours and not const: cleansing the string in place is allowed.
      case json::Kind::string: wipe_string(const_cast<std::string&>(v.as_string())); break;
      case json::Kind::array:
        for (auto& item : v.as_array()) wipe(item);
        break;
      case json::Kind::object:
        for (auto& m : v.as_object()) {
          // Keys that no command reads stay in the tree too and can hold any text, so the key is
          // wiped along with its value.
          wipe_string(m.key);
          wipe(m.value);
        }
        break;
      default: break;
    }
  }
  Value root_;
};

using Err = ErrorText;

Err from_json(const JsonError& e) { return Err::of(e.text()); }

// Changes only the error type, so that a JSON read can stand inside KD_TRY in functions that fail
// with ErrorText. The result is taken by value because its content is moved out.
template <class T>
Result<T, Err> as(Result<T, JsonError> r) {
  if (!r) return from_json(r.error());
  return std::move(*r);
}

// An unsigned field takes only a whole number written without sign: "-0" is refused as well.
template <class Int>
Result<Int, Err> read_unsigned(const Value& v) {
  if (v.kind() == json::Kind::integer) return from_json(json::invalid_value(v, json::integer_name<Int>()));
  return as(json::read<Int>(v));
}

// The fields of one command, taken from the whole request object; keys that are no field are ignored.
class CommandFields {
 public:
  // Only a reference is kept: the object, and the tree it belongs to, must outlive this reader.
  explicit CommandFields(const Value& object) : object_(object) {}

  // A required text. An absent key fails in present(); a key holding null counts as present and is
  // judged by json::read.
  Result<std::string, Err> text(std::string_view key) const {
    KD_TRY(const Value* v, present(key));
    return as(json::read<std::string>(*v));
  }
  Result<bool, Err> flag(std::string_view key) const {
    KD_TRY(const Value* v, present(key));
    return as(json::read<bool>(*v));
  }
  // The fallback stands in for an absent key only. A null or a text under the key goes to
  // json::read<bool> and is not replaced by the fallback.
  Result<bool, Err> flag(std::string_view key, bool fallback) const {
    const Value* v = object_.find(key);
    if (!v) return fallback;
    return as(json::read<bool>(*v));
  }
  template <class Int>
  Result<Int, Err> number(std::string_view key, Int fallback) const {
    // As with flag, only absence gives the fallback: `"lines":null` goes to read_unsigned and does
    // not become 200.
    const Value* v = object_.find(key);
    if (!v) return fallback;
    return read_unsigned<Int>(*v);
  }
  // Absent or null: none.
  template <class Int>
  Result<std::optional<Int>, Err> optional_number(std::string_view key) const {
    const Value* v = object_.find(key);
    if (!v || v->is_null()) return std::optional<Int>{};
    KD_TRY(Int n, read_unsigned<Int>(*v));
    return std::optional<Int>(n);
  }
  // The pointer leads into the tree, so it is good only while the tree lives. It is not null on
  // success, though the value it points to may be a JSON null.
  Result<const Value*, Err> present(std::string_view key) const {
    const Value* v = object_.find(key);
    if (!v) return Err::of(fmt::format("missing field `{}`", key));
    return v;
  }
  // For fields whose caller decides itself what absent and null mean, such as `schedule`.
  const Value* find(std::string_view key) const { return object_.find(key); }

 private:
  const Value& object_;
};

// A secret is copied straight out of the tree into its wiped home, with no plain temporary in between.
Result<SecretText, Err> read_secret(const Value& v) {
  if (!v.is_string()) return from_json(json::invalid_type(v, "a string"));
  return SecretText(v.as_string());
}

// The token goes from the tree into a SecretText and stays wrapped, which is why the log shows it
// as LeaseToken(<redacted>).
Result<LeaseToken, Err> read_lease_token(const Value& v) {
  KD_TRY(SecretText text, read_secret(v));
  return LeaseToken{std::move(text)};
}

Result<RestoredInfo, Err> read_restored_info(const Value& v) {
  // The list holds every key read below, so a new field has to be entered here as well as read.
  KD_TRY(Fields f, as(Fields::open(v, "struct RestoredInfo", {"file", "createdAt", "parts", "ts", "token"})));
  RestoredInfo info;
  KD_TRY(info.file, as(f.required<std::string>("file")));
  KD_TRY(info.created_at, as(f.required<std::string>("createdAt")));
  KD_TRY(info.parts, as(f.required<std::vector<std::string>>("parts")));
  KD_TRY(info.ts, as(f.required<std::string>("ts")));
  // Looked up by hand, because required<std::string> would put the token into a plain string that
  // nothing wipes.
  const Value* token = f.find("token");
  if (!token) return from_json(f.missing("token"));
  KD_TRY(info.token, read_lease_token(*token));
  return info;
}

// Reads each field on its own and does not weigh one against another: a weekly schedule without a
// weekday gets through with s.weekday empty.
Result<BackupScheduleInput, Err> read_schedule(const Value& v) {
  KD_TRY(Fields f, as(Fields::open(v, "struct BackupScheduleInput",
                                   {"frequency", "weekday", "time", "folder", "keep", "parts", "password",
                                    "keepPassword", "checkOnly"})));
  BackupScheduleInput s;
  KD_TRY(s.frequency, as(f.required_with("frequency", [](const Value& x) {
    return read_backup_frequency(x, FrequencyForm::request);
  })));
  if (const Value* w = f.find("weekday"); w && !w->is_null()) {
    KD_TRY(std::uint8_t weekday, read_unsigned<std::uint8_t>(*w));
    s.weekday = weekday;
  }
  KD_TRY(s.time, as(f.required<std::string>("time")));
  KD_TRY(s.folder, as(f.required<std::string>("folder")));
  // Not read with required<std::uint32_t>, so that the sign rule of read_unsigned holds here too
  // and `"keep":-0` is refused.
  const Value* keep = f.find("keep");
  if (!keep) return from_json(f.missing("keep"));
  KD_TRY(s.keep, read_unsigned<std::uint32_t>(*keep));
  KD_TRY(s.parts, as(f.required<std::vector<std::string>>("parts")));
  // Absent and null both leave the password empty. A given one is moved from SecretText to
  // SecretText and is never a plain string on the way.
  if (const Value* p = f.find("password"); p && !p->is_null()) {
    KD_TRY(SecretText password, read_secret(*p));
    s.password.emplace(std::move(password));
  }
  KD_TRY(s.keep_password, as(f.optional<bool>("keepPassword", false)));
  KD_TRY(s.check_only, as(f.optional<bool>("checkOnly", false)));
  return s;
}

// Reads only the fields that belong to the tag. The first one that fails ends the reading, so the
// order of the reads decides which error is reported when several fields are wrong.
Result<Command, Err> read_command(CommandTag tag, const CommandFields& f) {
  using T = CommandTag;
  if (auto plain = detail::command_without_fields(tag)) return std::move(*plain);
  // There is no default case, so a compiler that warns about unhandled enum values can point to a
  // new tag missing here.
  switch (tag) {
    // Read above.
    case T::hello:
    case T::list:
    case T::watch:
    case T::publish_status:
    case T::publish_pairing_code:
    case T::publish_cancel_pairing: break;
    case T::add: {
      cmd::Add c;
      KD_TRY(c.folder, f.text("folder"));
      KD_TRY(c.auto_start, f.flag("autoStart", false));
      return Command(std::move(c));
    }
    case T::auto_start:
    case T::publish_allow: {
      KD_TRY(std::string project, f.text("project"));
      // Unlike autoStart in `add`, the value has no fallback: without it the line is refused with
      // "missing field `value`".
      KD_TRY(bool value, f.flag("value"));
      if (tag == T::auto_start) return Command(cmd::AutoStart{std::move(project), value});
      return Command(cmd::PublishAllow{std::move(project), value});
    }
    case T::logs: {
      cmd::Logs c;
      KD_TRY(c.project, f.text("project"));
      KD_TRY(c.lines, f.number<std::uint32_t>("lines", 200));
      return Command(std::move(c));
    }
    case T::ide_session: {
      cmd::IdeSession c;
      KD_TRY(c.project, f.text("project"));
      KD_TRY(c.tail, f.number<std::uint32_t>("tail", 0));
      return Command(std::move(c));
    }
    case T::reload: {
      cmd::Reload c;
      KD_TRY(c.project, f.text("project"));
      KD_TRY(c.nonce, f.text("nonce"));
      return Command(std::move(c));
    }
    case T::backup_schedule: {
      cmd::BackupSchedule c;
      KD_TRY(c.project, f.text("project"));
      // An absent schedule and a null one give the same command, with c.schedule empty.
      if (const Value* s = f.find("schedule"); s && !s->is_null()) {
        KD_TRY(BackupScheduleInput schedule, read_schedule(*s));
        c.schedule.emplace(std::move(schedule));
      }
      return Command(std::move(c));
    }
    case T::restored: {
      cmd::Restored c;
      KD_TRY(c.project, f.text("project"));
      // present() lets a null through, so `"info":null` is refused by the reading of the struct
      // and not as a missing field.
      KD_TRY(const Value* info, f.present("info"));
      KD_TRY(c.info, read_restored_info(*info));
      return Command(std::move(c));
    }
    case T::restore_end: {
      cmd::RestoreEnd c;
      KD_TRY(c.project, f.text("project"));
      KD_TRY(const Value* token, f.present("token"));
      KD_TRY(c.token, read_lease_token(*token));
      return Command(std::move(c));
    }
    case T::publish_enable: {
      cmd::PublishEnable c;
      KD_TRY(c.enabled, f.flag("enabled"));
      KD_TRY(c.port, f.optional_number<std::uint16_t>("port"));
      return Command(std::move(c));
    }
    case T::publish_revoke_key: {
      cmd::PublishRevokeKey c;
      KD_TRY(c.key_id, f.text("keyId"));
      return Command(std::move(c));
    }
    // The commands whose only field is the project text.
    case T::remove:
    case T::start:
    case T::stop:
    case T::restart:
    case T::apply:
    case T::rollback:
    case T::ide_start:
    case T::ide_apply:
    case T::backup_run:
    case T::restore_begin: {
      KD_TRY(std::string project, f.text("project"));
      switch (tag) {
        case T::remove: return Command(cmd::Remove{std::move(project)});
        case T::start: return Command(cmd::Start{std::move(project)});
        case T::stop: return Command(cmd::Stop{std::move(project)});
        case T::restart: return Command(cmd::Restart{std::move(project)});
        case T::apply: return Command(cmd::Apply{std::move(project)});
        case T::rollback: return Command(cmd::Rollback{std::move(project)});
        case T::ide_start: return Command(cmd::IdeStart{std::move(project)});
        case T::ide_apply: return Command(cmd::IdeApply{std::move(project)});
        case T::backup_run: return Command(cmd::BackupRun{std::move(project)});
        // Stands for restore_begin, the one label of the outer group without a case of its own
        // here. A tag added to the outer group needs its own inner case, or it would turn into
        // RestoreBegin.
        default: return Command(cmd::RestoreBegin{std::move(project)});
      }
    }
  }
  return Err::of("unknown command");
}

}  // namespace

// On the tree path `v` is read as a number but not compared with the protocol version;
// read_request_line does that, because it needs the id for its answer.
Result<Request, ErrorText> parse_request(std::string_view line) {
  // The most frequent lines (hello, list, watch as clients write them) need no tree.
  if (auto envelope = detail::read_envelope_request(line)) return std::move(*envelope);
  // The id probe turns such a line away as well, so it ends in CloseConnection and gets no reply.
  if (line.starts_with(detail::byte_order_mark)) return Err::of("a byte-order mark before the request");
  // The parser refuses a second `v`, `id`, `cmd` or field (and any other duplicated key) and nesting deeper
  // than 128 levels. Keys that no command reads may hold any value the grammar allows, even a number no
  // double holds or a lone surrogate; a field that is read refuses those as values of the wrong kind.
  KD_TRY(Value parsed, as(json::parse(line, json::Unrepresentable::approximate)));
  WipedTree tree(std::move(parsed));
  // This reference and every pointer found through it lead into `tree`, which therefore has to
  // stay alive until the command is read.
  const Value& root = tree.root();
  if (!root.is_object()) return Err::of(fmt::format("invalid type: {}, expected a request object", root.describe()));

  Request request;
  // Both keys are looked up before either is read: `{"v":"x"}` is reported as a missing `id`, not
  // as a wrong `v`.
  const Value* v = root.find("v");
  const Value* id = root.find("id");
  if (!v) return Err::of("missing field `v`");
  if (!id) return Err::of("missing field `id`");
  KD_TRY(request.v, read_unsigned<std::uint32_t>(*v));
  KD_TRY(request.id, read_unsigned<std::uint64_t>(*id));

  const Value* name = root.find("cmd");
  if (!name) return Err::of("missing field `cmd`");
  if (!name->is_string()) return from_json(json::invalid_type(*name, "a command name"));
  std::optional<CommandTag> tag = command_tag_from_str(name->as_string());
  if (!tag) return Err::of("unknown command");
  KD_TRY(request.command, read_command(*tag, CommandFields(root)));
  return request;
}

// A line ends as a request, an error reply or a closed connection. The text of the parse error is
// not sent: the client gets the fixed unknown_command_message.
LineOutcome read_request_line(std::string_view line) {
  auto request = parse_request(line);
  if (!request) {
    // The id may be readable though the request is not: `{"v":1,"id":7,"cmd":"nope"}` fails as an
    // unknown command, yet the probe finds 7 and the reply carries it.
    if (auto id = reply_id_of_unreadable_line(line))
      return error_reply(*id, ErrorCode::bad_request, std::string(unknown_command_message));
    // Without an id the client could not match a reply to its request.
    return CloseConnection{};
  }
  // Compared only after the whole line was read. With `"v":2` a valid `stop` gets
  // unsupported_version, while an unknown command gets bad_request.
  if (request->v != protocol_version)
    return error_reply(request->id, ErrorCode::unsupported_version,
                       fmt::format("Unsupported protocol version {} (expected {})", request->v, protocol_version));
  return std::move(*request);
}

}  // namespace kd::control
