// Building and encoding control replies.
#include "kd/control/control_reply.hpp"

#include "kd/control/json_line_writer.hpp"

#include <fmt/format.h>

namespace kd::control {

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

ControlReply value_to_reply(std::uint64_t id, const Result<json::Ordered, ControlError>& result) {
  if (!result) return error_reply(id, result.error());
  return ok_reply(id, *result);
}

json::Ordered hello_capabilities() {
  return json::Ordered::array({"ideSession", "logFollow", "reload", "monitor", "quietStart"});
}

std::string encode_reply_line(const ControlReply& reply) {
  std::string out;
  if (reply.data_text) out.reserve(reply.data_text->size() + 64);
  fmt::format_to(std::back_inserter(out), "{{\"v\":{},\"id\":{},\"ok\":{}", protocol_version, reply.id,
                 reply.ok ? "true" : "false");
  if (reply.data_text) {
    out += ",\"data\":";
    out += *reply.data_text;
  } else if (reply.data) {
    out += ",\"data\":";
    append_json_value(out, *reply.data, KeyOrder::sorted);
  }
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
