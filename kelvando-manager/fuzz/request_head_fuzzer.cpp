// libFuzzer target: any bytes as the head of a publish API request, read by the connection's HTTP parser
// with its limits, then through the head's own checks and the readers of its parts: the route, the query
// splitter, the log line count, the upload path, Content-Length, Content-Type and the key header.
#include "fuzz_checks.hpp"
#include "kd/text.hpp"
#include "publish/server/connection.hpp"
#include "publish/keys/key_record.hpp"
#include "publish/server/listener.hpp"
#include "publish/staging/manifest_paths.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/routes/request_frame.hpp"
#include "publish/server/router.hpp"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace {

using namespace kd::manager;
using kd::fuzz::require;

// The query's pieces and their first '=' as they stand, for the splitter's properties.
struct Piece {
  std::string_view key;
  std::string_view value;
  bool has_equals;
};

std::vector<Piece> pieces_of(std::string_view query) {
  std::vector<Piece> pieces;
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    pieces.push_back({piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                      eq != std::string_view::npos});
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pieces;
}

// A piece without '=' makes the query unusable; without a repeated key every piece is a pair, in order, and
// the pairs joined again are the query. What a repeated key does is the splitter's own rule.
void check_query(std::optional<std::string_view> query) {
  auto pairs = parse_query_pairs(query);
  if (!query) {
    require(pairs && pairs->empty());
    return;
  }
  const auto pieces = pieces_of(*query);
  const bool unusable = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.has_equals; });
  bool repeated = false;
  for (std::size_t i = 0; i < pieces.size() && !repeated; ++i)
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = pieces[i].key == pieces[j].key;
  if (unusable) {
    require(!pairs);
    return;
  }
  if (repeated) return;
  require(pairs && pairs->size() == pieces.size());
  std::string joined;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    require((*pairs)[i].first == pieces[i].key && (*pairs)[i].second == pieces[i].value);
    joined += fmt::format("{}{}={}", i == 0 ? "" : "&", (*pairs)[i].first, (*pairs)[i].second);
  }
  require(joined == *query);
}

// A decoded upload path is UTF-8 and decodes the same from its bytes all escaped.
void check_upload_path(std::string_view value) {
  auto path = percent_decode(value);
  if (!path) return;
  require(kd::is_valid_utf8(*path));
  std::string escaped;
  for (unsigned char c : *path) escaped += fmt::format("%{:02X}", c);
  auto again = percent_decode(escaped);
  require(again && *again == *path);
  (void)manifest_path_problem(*path);
}

void check_route(const http::request_header<>& head, const RoutedHead& routed) {
  std::string target(publish_api_prefix);
  for (std::string_view segment : routed.segments) target += fmt::format("/{}", segment);
  if (routed.query) target += fmt::format("?{}", *routed.query);
  require(target == head.target());
  if (routed.route != PublishRoute::project_logs && routed.route != PublishRoute::staging_file) require(!routed.query);
  switch (routed.route) {
    case PublishRoute::project_logs: {
      require(is_project_id(routed.segments[1]));
      auto pairs = parse_query_pairs(routed.query);
      if (!pairs) return;
      for (const auto& [name, value] : *pairs) {
        if (name != "lines") continue;
        if (auto lines = parse_log_lines(value)) require(*lines >= 1 && *lines <= 500 && std::to_string(*lines) == value);
      }
      return;
    }
    case PublishRoute::project_publish:
    case PublishRoute::project_rollback: require(is_project_id(routed.segments[1])); return;
    case PublishRoute::staging_file: {
      require(is_staging_id(routed.segments[1]));
      auto pairs = parse_query_pairs(routed.query);
      if (pairs)
        for (const auto& pair : *pairs) check_upload_path(pair.second);
      return;
    }
    case PublishRoute::staging_commit:
    case PublishRoute::staging_apply:
    case PublishRoute::staging_cancel: require(is_staging_id(routed.segments[1])); return;
    default: return;
  }
}

// The first Content-Length of digits alone, read as the number its digits say, which is the length of the
// body that the HTTP parser will read.
void check_content_length(const RequestParser& parser) {
  const http::fields& headers = parser.get().base();
  auto length = request_content_length(headers);
  if (!length) return;
  std::string_view value = headers.find(http::field::content_length)->value();
  require(std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }));
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  require(std::to_string(*length) == value);
  require(!parser.chunked() && parser.content_length() && *parser.content_length() == *length);
}

void check_key_header(const http::fields& headers) {
  auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return;
  auto key = parse_key_header(it->value());
  if (!key) return;
  require(fmt::format("KdKey {}:{}", key->key_id, key->secret) == it->value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the connection reads a head: its size limit, no body limit, nothing of the body read with it.
  RequestParser parser;
  parser.header_limit(request_head_max_bytes);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  boost::asio::const_buffer input(data, size);
  while (input.size() > 0 && !parser.is_header_done()) {
    std::size_t used = parser.put(input, ec);
    if (ec || used == 0) break;
    input += used;
  }
  if (!parser.is_header_done()) return 0;
  const http::request_header<>& head = parser.get().base();

  std::string_view target = head.target();
  auto question = target.find('?');
  check_query(question == std::string_view::npos ? std::nullopt : std::optional(target.substr(question + 1)));
  check_content_length(parser);
  check_key_header(head);
  (void)request_content_type_is(head, "application/json");

  auto routed = route_request_head(head);
  if (!routed) {
    require(api_error_status(routed.error().code()).status != 500);  // one of the table's codes
    return 0;
  }
  check_route(head, *routed);
  return 0;
}
