// Building and encoding control replies.
#include "kd/control/control_reply.hpp"

#include "kd/control/json_line_writer.hpp"
#include "kd/control/json_text.hpp"

#include <fmt/format.h>

#include <array>

namespace kd::control {

// Builds replies and turns them into lines. Failures go through the first error_reply, which turns
// the code into its wire word; successes start from success and fill one of data, data_text or
// line. encode_reply_line takes the most finished form present: a whole line as it is, else
// data_text, else data, which it writes with sorted keys. hello_reply skips that encoding and puts
// its line together from append_ok_line_head and a middle part kept between calls.
ControlReply error_reply(std::uint64_t id, ErrorCode code, std::string message) {
  ControlReply r;
  r.id = id;
  r.ok = false;
  r.error = ReplyError{std::string(code_text(code)), std::move(message)};
  return r;
}

ControlReply error_reply(std::uint64_t id, const ControlError& error) {
  return error_reply(id, error.code(), error.message());
}

namespace {

// With nothing filled in afterwards, the reply for id 7 encodes as {"v":1,"id":7,"ok":true}.
ControlReply success(std::uint64_t id) {
  ControlReply r;
  r.id = id;
  r.ok = true;
  return r;
}

}  // namespace

ControlReply ok_reply(std::uint64_t id, json::Ordered data) {
  ControlReply r = success(id);
  r.data = std::move(data);
  return r;
}

ControlReply ok_reply_text(std::uint64_t id, std::string data_text) {
  ControlReply r = success(id);
  r.data_text = std::move(data_text);
  return r;
}

// The encoder does not read id or ok when a line is set, so the line must already hold this same
// id.
ControlReply ok_reply_line(std::uint64_t id, std::string line) {
  ControlReply r = success(id);
  r.line = std::move(line);
  return r;
}

ControlReply value_to_reply(std::uint64_t id, const Result<json::Ordered, ControlError>& result) {
  if (!result) return error_reply(id, result.error());
  return ok_reply(id, *result);
}

namespace {

// Both hello_capabilities and the hello line read this list, so a change of names or order reaches
// both.
constexpr std::array<std::string_view, 5> capability_names{"ideSession", "logFollow", "reload", "monitor",
                                                           "quietStart"};
// Room for a hello line beside its version and user.
constexpr std::size_t hello_line_bytes = 160;

}  // namespace

json::Ordered hello_capabilities() {
  json::Ordered names = json::Ordered::array();
  for (std::string_view name : capability_names) names.push_back(std::string(name));
  return names;
}

namespace {

// What a hello line holds between its head and its user: the same in every line of one Manager version.
std::string hello_middle_text(std::string_view manager_version) {
  using namespace json_text;
  // The keys are written by hand in ascending byte order (capabilities, managerVersion, protocol,
  // user), the order the sorted encoding gives.
  std::string middle = "{\"capabilities\":[";
  for (std::size_t i = 0; i < capability_names.size(); ++i) {
    if (i != 0) middle += ',';
    text(middle, capability_names[i]);
  }
  middle += ']';
  key(middle, "managerVersion", false); text(middle, manager_version);
  key(middle, "protocol", false); number(middle, protocol_version);
  key(middle, "user", false);
  return middle;
}

// Written once for the version the Manager answers with; any other version is written afresh.
void append_hello_middle(std::string& line, std::string_view manager_version) {
  struct Written {
    std::string version;
    std::string middle;
  };
  // Set up once, by the first call, even when several threads arrive together. It keeps its own
  // copy of the version, and a later call with another version does not replace it.
  static const Written written{std::string(manager_version), hello_middle_text(manager_version)};
  if (manager_version == written.version) line += written.middle;
  else line += hello_middle_text(manager_version);
}

}  // namespace

ControlReply hello_reply(std::uint64_t id, std::string_view manager_version, std::string_view user) {
  std::string line;
  // Only a size hint: escapes can make the version or user longer, and the string then grows.
  line.reserve(hello_line_bytes + manager_version.size() + user.size());
  append_ok_line_head(line, id);
  append_hello_middle(line, manager_version);
  json_text::text(line, user);
  // The first brace closes data, the second the reply.
  line += "}}\n";
  return ok_reply_line(id, std::move(line));
}

// Has to match the start that encode_reply_line writes for a success; the caller adds the data, a
// closing brace and the line feed.
void append_ok_line_head(std::string& out, std::uint64_t id) {
  out += "{\"v\":";
  json_text::number(out, protocol_version);
  out += ",\"id\":";
  json_text::number(out, id);
  out += ",\"ok\":true,\"data\":";
}

std::string encode_reply_line(const ControlReply& reply) {
  if (reply.line) return *reply.line;
  std::string out;
  if (reply.data_text) out.reserve(reply.data_text->size() + ok_line_overhead_bytes);
  fmt::format_to(std::back_inserter(out), "{{\"v\":{},\"id\":{},\"ok\":{}", protocol_version, reply.id,
                 reply.ok ? "true" : "false");
  if (reply.data_text) {
    out += ",\"data\":";
    out += *reply.data_text;
  } else if (reply.data) {
    out += ",\"data\":";
    append_json_value(out, *reply.data, KeyOrder::sorted);
  }
  // Tested apart from the data, so a reply can carry both. A plain failure gives
  // {"v":1,"id":7,"ok":false,"error":{"code":"busy","message":"..."}}.
  if (reply.error) {
    out += ",\"error\":{\"code\":";
    append_json_string(out, reply.error->code);
    out += ",\"message\":";
    append_json_string(out, reply.error->message);
    out += '}';
  }
  out += "}\n";
  return out;
}

}  // namespace kd::control
