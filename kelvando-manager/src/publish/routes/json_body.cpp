// Reading a small JSON request body.
#include "publish/routes/json_body.hpp"

#include "kd/json_parse.hpp"

namespace kd::manager {

namespace {

// Reads a request's small JSON body in two stages: the cheap header checks run before any byte is
// read, then the text goes to the parser. The parsing half stands apart, so the syntax rule can be
// applied to text that was read some other way. Failures come back as an ApiError and the first
// one ends the read.
constexpr std::string_view json_media_type = "application/json";

}  // namespace

awaitable<Result<json::Value, ApiError>> read_json_body(ApiRequest& request, const JsonBodyRules& rules) {
  const auto& head = request.head;
  // An absent or unusable length passes here; the limit given to the read below still stops a body
  // that grows too large.
  if (auto length = request_content_length(head); length && *length > rules.limit)
    co_return ApiError::of("payload_too_large");
  const bool has_type = head.find(http::field::content_type) != head.end();
  if (has_type && !request_content_type_is(head, json_media_type)) co_return ApiError::of("unsupported_media_type");
  auto text = co_await request.body.read(rules.limit, rules.deadline);
  if (!text) co_return text.error();
  if (text->empty() && rules.empty_is_object) co_return json::Value(json::Object{});
  // Refused only after the read, since a missing type is allowed for an empty body when
  // empty_is_object is set.
  if (!has_type) co_return ApiError::of("unsupported_media_type");
  auto value = read_json_body_text(*text);
  if (!value) co_return ApiError::of("bad_request");
  co_return std::move(*value);
}

std::optional<json::Value> read_json_body_text(std::string_view text) {
  // A key given twice is no error: its later value counts.
  auto value = json::parse(text, json::Unrepresentable::refuse, json::RepeatedKeys::last_counts);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace kd::manager
