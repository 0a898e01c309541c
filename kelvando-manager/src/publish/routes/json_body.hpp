// The JSON body of a publish request with a small body: the length, type and syntax checks in their order.
#pragma once

#include "kd/async.hpp"
#include "kd/json_value.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/routes/request_frame.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kd::manager {

inline constexpr std::size_t small_json_body_limit = 64 * 1024;

struct JsonBodyRules {
  std::size_t limit = small_json_body_limit;
  bool empty_is_object = false;  // an empty body is {} even without a content-type
  std::optional<std::chrono::steady_clock::time_point> deadline;  // for the whole body
};

// A Content-Length above the limit: payload_too_large; a content-type other than application/json:
// unsupported_media_type; then the body is read (its own failures pass); a missing content-type:
// unsupported_media_type; a text that is not one JSON value with only white space after it: bad_request. A
// key repeated in an object keeps its later value.
awaitable<Result<json::Value, ApiError>> read_json_body(ApiRequest& request, const JsonBodyRules& rules);

// The syntax rule of such a body once read: one JSON value with only white space after it, or none; a key
// repeated in an object keeps its later value.
std::optional<json::Value> read_json_body_text(std::string_view text);

}  // namespace kd::manager
