// The pairing route.
#include "publish/routes/pair_route.hpp"

#include "publish/routes/json_body.hpp"
#include "publish/keys/pair_request.hpp"
#include "publish/routes/pairing_service.hpp"

namespace kd::manager {

// Takes a pairing request from its raw body to the reply with the new key: read under one
// deadline, parse, then exchange. The names enter the audit fields before the exchange, so a
// refused pairing still shows who asked; keyId is added only once the key exists.
awaitable<Result<PublishReply, ApiError>> pair_route(PublishState& state, ApiRequest& request, AuditFields& audit) {
  JsonBodyRules rules;
  rules.deadline = std::chrono::steady_clock::now() + pair_body_time_limit;
  auto body = co_await read_json_body(request, rules);
  if (!body) co_return body.error();
  auto pair = parse_pair_request(*body);
  if (!pair) co_return ApiError::of("bad_request");
  audit.set("keyName", pair->key_name);
  audit.set("machine", pair->machine);
  audit.set("user", pair->user);
  auto reply = publish_pairing(state, *pair);
  if (!reply) co_return reply.error();
  audit.set("keyId", (*reply)["keyId"]);
  co_return PublishReply::json_reply(200, std::move(*reply));
}

}  // namespace kd::manager
