// The replies the Manager writes to a control client: one per request, as one compact JSON line.
#pragma once

#include "kd/control/control_error.hpp"
#include "kd/control/protocol.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::control {

// The `error` member of a reply.
struct ReplyError {
  std::string code;
  std::string message;
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

// One reply; `v` is always the protocol version. A success has `data` and no `error`, a failure the reverse;
// the late `failed` answer of an IDE start carries both.
struct ControlReply {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<json::Ordered> data;  // written with the keys of every object in ascending byte order
  std::optional<ReplyError> error;
  // `data` already written as compact JSON (keys sorted), which the line takes as it is; used in place of
  // `data` for large replies built straight from their records.
  std::optional<std::string> data_text;
  // The whole line already written (line feed included), sent as it is in place of every field above but
  // `id`; used for the largest replies, which are written once, straight into the line.
  std::optional<std::string> line;
};

// `{"v":1,"id":<id>,"ok":true,"data":`, the start of every success line that has data.
void append_ok_line_head(std::string& out, std::uint64_t id);
// Room for a success line's head and end beside its data.
inline constexpr std::size_t ok_line_overhead_bytes = 64;

ControlReply error_reply(std::uint64_t id, ErrorCode code, std::string message);
ControlReply error_reply(std::uint64_t id, const ControlError& error);
// A success reply with the value as `data`.
ControlReply ok_reply(std::uint64_t id, json::Ordered data);
// A success reply whose `data` is the given JSON text.
ControlReply ok_reply_text(std::uint64_t id, std::string data_text);
// A success reply already written whole, from append_ok_line_head to its line feed.
ControlReply ok_reply_line(std::uint64_t id, std::string line);
// `ok` true with the value as `data`, or the error as `error`.
ControlReply value_to_reply(std::uint64_t id, const Result<json::Ordered, ControlError>& result);

// A project status, or any record that turns itself into a JSON value.
template <class T>
concept JsonRecord = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<json::Ordered>;
};

// The reply to a command whose answer is one project's status.
template <JsonRecord Status>
ControlReply status_to_reply(std::uint64_t id, const Result<Status, ControlError>& result) {
  if (!result) return error_reply(id, result.error());
  return ok_reply(id, result->to_json());
}

// The statuses as a JSON array, in the order given (the data of list and watch).
template <class Range>
json::Ordered project_statuses_to_json(const Range& statuses) {
  json::Ordered out = json::Ordered::array();
  for (const auto& s : statuses) out.push_back(json::Ordered(s.to_json()));
  return out;
}

// The `capabilities` of the hello reply, in their fixed order.
json::Ordered hello_capabilities();
// The hello reply written straight into its line: the same bytes as ok_reply with the data value
// {capabilities, managerVersion, protocol, user}.
ControlReply hello_reply(std::uint64_t id, std::string_view manager_version, std::string_view user);

// The whole reply line, line feed included: `v`, `id`, `ok`, then `data` and `error` when present.
std::string encode_reply_line(const ControlReply& reply);

}  // namespace kd::control
