// The request frame of a publish connection: the request body read piece by piece, the reply builders and
// the request helpers that the routes use.
#pragma once

#include "kd/async.hpp"
#include "kd/result.hpp"
#include "publish/base/api_error.hpp"
#include "publish/base/audit_fields.hpp"
#include "publish/state/publish_state.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd::manager {

namespace http = boost::beast::http;

using PublishStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using RequestParser = http::request_parser<http::buffer_body>;
using HttpReply = http::response<http::string_body>;

inline constexpr std::chrono::seconds body_chunk_limit{60};

// The body of a request, not read yet: the router's readers take it chunk by chunk from the connection.
class RequestBody {
 public:
  // `dropped`, when given, turns true once the connection has been dropped under the request (a drain that
  // ran past its limit).
  RequestBody(PublishStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
              const bool* dropped = nullptr)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), dropped_(dropped) {}
  // The whole body: each chunk must come within 60 s, and the whole body by `deadline` when one is given
  // ("The request body timed out"); more than `limit` bytes are payload_too_large; a broken body is
  // bad_request.
  awaitable<Result<std::string, ApiError>> read(std::size_t limit,
                                                std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // One piece of the body into `into`: its length, 0 at the end of the body. timed_out when no piece came
  // within `limit`, broken when the connection failed or was cut.
  enum class Fault { timed_out, broken };
  awaitable<Result<std::size_t, Fault>> read_piece(std::span<char> into, std::chrono::steady_clock::duration limit);
  // True once the body has been read to its end (or the request had none).
  bool complete() const { return parser_->is_done(); }
  // True once the connection was dropped under the request: it gets no reply and no audit line.
  bool dropped() const { return dropped_ && *dropped_; }

 private:
  PublishStream* stream_;
  boost::beast::flat_buffer* buffer_;
  RequestParser* parser_;
  const bool* dropped_;
  bool continue_answered_ = false;  // a client that sent `Expect: 100-continue` was told to go on
};

struct ApiRequest {
  const http::request_header<>& head;
  RequestBody& body;
};

// What the router answers with when it succeeds: a JSON value, or the compact text of one made earlier.
struct PublishReply {
  enum class Kind { json, json_text, no_content };
  Kind kind = Kind::json;
  unsigned status = 200;
  nlohmann::json value;
  std::string text;  // of json_text

  static PublishReply json_reply(unsigned status, nlohmann::json value) { return {Kind::json, status, std::move(value), {}}; }
  static PublishReply json_text_reply(unsigned status, std::string text) {
    return {Kind::json_text, status, nullptr, std::move(text)};
  }
  static PublishReply no_content() { return {Kind::no_content, 204, nullptr, {}}; }
};

// The reply with the three fixed headers and the value's compact text.
HttpReply json_response(unsigned status, const nlohmann::json& value);
// The same with the compact text given.
HttpReply json_text_response(unsigned status, std::string text);
// Status 204 with cache-control alone.
HttpReply no_content_response();

// The body readers' entry for the routes that take a raw body.
awaitable<Result<std::string, ApiError>> read_body_with_timeout(RequestBody& body, std::size_t limit);

// The (key, value) pairs of a query as they stand (no decoding); none for a piece without '=' or a repeated
// key. No query at all is the empty list.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parse_query_pairs(
    std::optional<std::string_view> query);
// The first content-length header of 1-19 ASCII digits that fits in 64 bits.
std::optional<std::uint64_t> request_content_length(const http::fields& headers);
// Whether the content-type is the media type (lower case), alone or followed by parameters after ';'.
bool request_content_type_is(const http::fields& headers, std::string_view media_type);

}  // namespace kd::manager
