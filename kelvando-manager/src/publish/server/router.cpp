// Routing one publish API request.
#include "publish/server/router.hpp"

#include "publish/jobs/apply_route.hpp"
#include "publish/base/audit_log.hpp"
#include "publish/base/display_text.hpp"
#include "publish/routes/key_check.hpp"
#include "publish/server/listener.hpp"
#include "publish/routes/pair_route.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "publish/routes/publish_open.hpp"
#include "publish/jobs/rollback_job.hpp"
#include "publish/routes/routes.hpp"
#include "publish/routes/staging_routes.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kd::manager {

namespace {

using Outcome = Result<PublishReply, ApiError>;

constexpr unsigned default_log_lines = 200;
constexpr unsigned max_log_lines = 500;

using Route = PublishRoute;

// Which form segments[1] must have, and under which audit field it is recorded. With none, the
// path has a single segment and segments[1] must not be read.
enum class IdKind { none, project, staging };

// What the head of a request must look like for its route. Without takes_query even an empty query
// is refused: a target ending in "/server?" has a query of no characters, which still counts as
// one.
struct RouteRule {
  http::verb method;
  bool keyed;
  IdKind id;
  bool takes_query;
};

RouteRule rule_of(Route route) {
  switch (route) {
    case Route::server: return {http::verb::get, true, IdKind::none, false};
    case Route::pair: return {http::verb::post, false, IdKind::none, false};
    case Route::projects: return {http::verb::get, true, IdKind::none, false};
    case Route::project_logs: return {http::verb::get, true, IdKind::project, true};
    case Route::project_publish: return {http::verb::post, true, IdKind::project, false};
    case Route::project_rollback: return {http::verb::post, true, IdKind::project, false};
    case Route::staging_file: return {http::verb::put, true, IdKind::staging, true};
    case Route::staging_commit: return {http::verb::post, true, IdKind::staging, false};
    case Route::staging_apply: return {http::verb::post, true, IdKind::staging, false};
    case Route::staging_cancel: return {http::verb::delete_, true, IdKind::staging, false};
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {http::verb::get, true, IdKind::none, false};
}

// Needs a text that starts with '/', which route_request_head has checked. Empty segments are
// kept: "/staging/ab/file" gives "staging", "ab" and "file", while "/server/" gives "server" and
// "", two segments that match no route. The results are views into the given text.
std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> segments;
  rest.remove_prefix(1);
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// Matches by the number of segments first, then by their exact bytes, so case matters and percent
// escapes are not decoded. The id in the middle is not looked at here; "/staging/" is therefore
// taken as staging_cancel with an empty id, which the id check refuses later.
std::optional<Route> find_route(const std::vector<std::string_view>& s) {
  if (s.size() == 1) {
    if (s[0] == "server") return Route::server;
    if (s[0] == "pair") return Route::pair;
    if (s[0] == "projects") return Route::projects;
  } else if (s.size() == 2) {
    if (s[0] == "staging") return Route::staging_cancel;
  } else if (s.size() == 3) {
    if (s[0] == "staging") {
      if (s[2] == "commit") return Route::staging_commit;
      if (s[2] == "apply") return Route::staging_apply;
      if (s[2] == "file") return Route::staging_file;
    } else if (s[0] == "projects") {
      if (s[2] == "logs") return Route::project_logs;
      if (s[2] == "publish") return Route::project_publish;
      if (s[2] == "rollback") return Route::project_rollback;
    }
  }
  return std::nullopt;
}

bool is_hex_of_either_case(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first authorization header, when it is visible ASCII and tabs only.
std::optional<std::string_view> authorization_of(const http::fields& headers) {
  auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  // A single other byte makes the header count as absent, so the key check sees the same as for a
  // request without one.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); }))
    return std::nullopt;
  return value;
}

// A method compares by kind; an extension method by its bytes (never equal to a route's standard method).
bool method_is(const http::request_header<>& head, http::verb expected) {
  return head.method() != http::verb::unknown && head.method() == expected;
}

}  // namespace

bool is_project_id(std::string_view text) {
  constexpr std::array<std::size_t, 5> groups{8, 4, 4, 4, 12};
  // The length is 4 for the prefix, 32 digits and 4 separators. Checking it first keeps each
  // text[at] below in range.
  if (text.size() != 40 || text.substr(0, 4) != "KDP_") return false;
  std::size_t at = 4;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) {
      if (text[at] != '_') return false;
      ++at;
    }
    for (std::size_t i = 0; i < groups[g]; ++i, ++at)
      if (!is_hex_of_either_case(text[at])) return false;
  }
  return true;
}

bool is_staging_id(std::string_view text) {
  return is_lower_hex_digits(text, 32);
}

// A missing value gives the default, but a present and empty one is refused. The limit of three
// digits keeps the sum at 999 or less, so it cannot overflow; "0" falls to the leading zero rule,
// and "501" reads as a number but fails the maximum.
std::optional<unsigned> parse_log_lines(std::optional<std::string_view> value) {
  if (!value) return default_log_lines;
  std::string_view v = *value;
  if (v.empty() || v.size() > 3 || v[0] == '0') return std::nullopt;
  unsigned lines = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    lines = lines * 10 + static_cast<unsigned>(c - '0');
  }
  if (lines > max_log_lines) return std::nullopt;
  return lines;
}

Result<RoutedHead, ApiError> route_request_head(const http::request_header<>& head) {
  // Browsers add an Origin header to cross-origin requests, so calls from web pages end here. As
  // this comes before the path is read, they get the same answer for a known and an unknown route.
  if (head.find(http::field::origin) != head.end()) return ApiError::of("forbidden");

  std::string_view target = head.target();
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::optional<std::string_view> query;
  // The query stays unset without a '?', which differs from an empty query after one.
  if (question != std::string_view::npos) query = target.substr(question + 1);

  if (path.size() < publish_api_prefix.size() || path.substr(0, publish_api_prefix.size()) != publish_api_prefix)
    return ApiError::of("not_found");
  std::string_view rest = path.substr(publish_api_prefix.size());
  // The prefix has to end at a segment border: "/kd-publish/v1x/server" passes the comparison
  // above and fails here. This also guarantees the slash that split_segments removes.
  if (rest.empty() || rest.front() != '/') return ApiError::of("not_found");
  auto segments = split_segments(rest);
  auto route = find_route(segments);
  if (!route) return ApiError::of("not_found");
  RouteRule rule = rule_of(*route);

  // The method is compared only once the path has named a route, so an unknown path is not_found
  // whatever the method.
  if (!method_is(head, rule.method)) return ApiError::of("method_not_allowed");
  if (!rule.takes_query && query) return ApiError::of("bad_request");
  // Only the form of the id is checked. segments[1] exists, because find_route gives the routes
  // with an id only for two or three segments.
  if (rule.id == IdKind::project && !is_project_id(segments[1])) return ApiError::of("project_not_found");
  if (rule.id == IdKind::staging && !is_staging_id(segments[1])) return ApiError::of("staging_not_found");
  // The segments and the query are views into the target of the head, so the result must not
  // outlive the head.
  return RoutedHead{*route, std::move(segments), query};
}

awaitable<Outcome> publish_router(PublishState& state, ApiRequest& request, std::string_view client,
                                  AuditFields& audit) {
  const auto& head = request.head;
  KD_CO_TRY(RoutedHead routed, route_request_head(head));
  const Route route = routed.route;
  const std::vector<std::string_view>& segments = routed.segments;
  const std::optional<std::string_view> query = routed.query;
  RouteRule rule = rule_of(route);

  // Pairing is the one route answered without a key. The limiter is asked before the handler runs,
  // so a request over the limit never reaches pair_route.
  if (route == Route::pair) {
    if (!state.pairing_limiter.check_and_record(client, pairing_limit)) co_return ApiError::of("rate_limited");
    co_return co_await pair_route(state, request, audit);
  }

  auto key = authorize_publish_key(state, authorization_of(head), client);
  if (!key) co_return key.error();
  // Set only after the key was accepted: publish_connection takes the presence of keyId as the
  // sign that the audit line needs no limit.
  audit.set("keyId", key->key_id);
  audit.set("keyName", key->key_name);
  if (rule.id == IdKind::project) audit.set("project", segments[1]);
  if (rule.id == IdKind::staging) audit.set("stagingId", segments[1]);

  switch (route) {
    case Route::server: co_return server_route(state, *key);
    case Route::projects: co_return co_await projects_route(state, *key);
    case Route::project_logs: {
      auto pairs = parse_query_pairs(query);
      if (!pairs) co_return ApiError::of("bad_request");
      std::optional<std::string_view> lines_value;
      // Any name but "lines" refuses the whole request. Should the pairs hold "lines" more than
      // once, the last value counts.
      for (const auto& [name, value] : *pairs) {
        if (name != "lines") co_return ApiError::of("bad_request");
        lines_value = value;
      }
      auto lines = parse_log_lines(lines_value);
      if (!lines) co_return ApiError::of("bad_request");
      co_return co_await logs_route(state, segments[1], *lines);
    }
    case Route::project_publish: co_return co_await publish_open_route(state, request, *key, segments[1], audit);
    case Route::project_rollback: co_return co_await rollback_route(state, request, *key, segments[1], audit);
    case Route::staging_file: co_return co_await staging_file_route(state, request, *key, segments[1], query, audit);
    case Route::staging_commit: co_return co_await staging_commit_route(state, request, *key, segments[1]);
    case Route::staging_cancel: co_return staging_cancel_route(state, *key, segments[1]);
    case Route::staging_apply: co_return co_await staging_apply_route(state, request, *key, segments[1], audit);
    case Route::pair: break;  // answered before the key check
  }
  co_return ApiError::of("internal");
}

awaitable<HttpReply> publish_connection(ApiRequest& request, PublishState& state, std::string_view client,
                                        std::optional<ApiError> refusal) {
  // These fields are filled before the router runs, so that a request refused early has them in
  // its audit line too.
  AuditFields audit;
  std::string_view target = request.head.target();
  // Without a '?' find gives npos and substr takes the whole target. The query is left out of the
  // audited path.
  std::string_view path = target.substr(0, target.find('?'));
  audit.set("ip", client);
  audit.set("method", std::string_view(request.head.method_string()));
  audit.set("path", lossy_prefix(path.empty() ? std::string_view("/") : path, audit_path_max_chars));

  // Not a conditional around the co_await: g++ 12 destroys the result of such an expression too early.
  Result<PublishReply, ApiError> outcome = ApiError::of("internal");
  if (refusal) {
    outcome = std::move(*refusal);
  } else {
    outcome = co_await publish_router(state, request, client, audit);
  }
  HttpReply reply;
  if (outcome) {
    switch (outcome->kind) {
      case PublishReply::Kind::no_content: reply = no_content_response(); break;
      case PublishReply::Kind::json_text: reply = json_text_response(outcome->status, std::move(outcome->text)); break;
      case PublishReply::Kind::json: reply = json_response(outcome->status, outcome->value); break;
    }
  } else {
    // The status and the body both come from the error's code, which is also what the audit line
    // records.
    reply = json_response(api_error_status(outcome.error().code()).status, api_error_body(outcome.error()));
    audit.set("error", outcome.error().code());
  }
  audit.set("status", reply.result_int());
  // This comes before the limiter is asked, so a dropped request uses up nothing of the client's
  // allowance.
  if (request.body.dropped()) co_return reply;
  // A request whose audit names a key is logged without asking the limiter. The rest, such as
  // those with a bad path or a refused key, are logged only as far as audit_line_limit allows,
  // which bounds the lines one client can cause without a key.
  if (audit.contains("keyId") || state.audit_limiter.allow(client, audit_line_limit)) state.audit_log.append(audit);
  co_return reply;
}

}  // namespace kd::manager
