// Upload, commit and cancel of a staging.
#include "publish/routes/staging_routes.hpp"

#include "kd/text.hpp"
#include "kd/unicode.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/routes/routes.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/staging_upload.hpp"
#include "publish/routes/staging_verify.hpp"
#include "publish/routes/status_views.hpp"
#include "supervisor/supervisor.hpp"

namespace kd::manager {

using Outcome = Result<PublishReply, ApiError>;

// Turns requests on a staging into replies: the routes check the form of the request and leave the
// work to staging_upload, verify_staging and cancel_staging, naming the staging by key id and
// staging id together. An upload is checked for its query, media type and length before its body
// is read. A commit is answered from the staging's state where it can be, and otherwise verified
// on the blocking pool under the staging's hold.
awaitable<Outcome> staging_file_route(PublishState& state, ApiRequest& request, const AuthorizedKey& key,
                                      std::string_view staging_id, std::optional<std::string_view> query,
                                      AuditFields& audit) {
  auto pairs = parse_query_pairs(query);
  if (!pairs || pairs->size() != 1 || (*pairs)[0].first != "path") co_return ApiError::of("bad_request");
  auto path = percent_decode((*pairs)[0].second);
  if (!path) co_return ApiError::of("bad_request");
  // Set before the remaining checks, so that an upload they refuse is still audited with its file.
  // Just the audit text is cut to 240 characters; the whole path goes on to staging_upload.
  audit.set("file", unicode::first_characters(*path, audit_file_max_chars));
  if (!request_content_type_is(request.head, "application/octet-stream")) co_return ApiError::of("unsupported_media_type");
  auto length = request_content_length(request.head);
  if (!length) co_return ApiError::of("bad_request", "Content-Length is required");
  KD_CO_TRY(nlohmann::json reply, co_await staging_upload(state, key, staging_id, *path, *length, request.body));
  co_return PublishReply::json_reply(200, std::move(reply));
}

awaitable<Outcome> staging_commit_route(PublishState& state, ApiRequest& request, const AuthorizedKey& key,
                                        std::string_view staging_id) {
  // The text of the body is not used, but it is read to its end, and more than 65536 bytes are
  // refused.
  KD_CO_CHECK(co_await read_body_with_timeout(request.body, commit_body_limit));
  KD_CO_TRY(std::shared_ptr<Staging> staging, find_staging(state.stagings, key.key_id, staging_id));
  // Three outcomes: an error while the staging is being applied, the stored reply once it is
  // committed, and an empty optional when the caller should go on to verify.
  auto stored = [&]() -> Result<std::optional<nlohmann::json>, ApiError> {
    return staging->with_data([](StagingData& d) -> Result<std::optional<nlohmann::json>, ApiError> {
      if (d.state == StagingState::applying) return ApiError::of("staging_not_ready");
      if (d.state == StagingState::committed) return d.commit_reply;
      return std::optional<nlohmann::json>{};
    });
  };
  KD_CO_TRY(auto answered, stored());
  if (answered) co_return PublishReply::json_reply(200, std::move(*answered));
  // The project comes from the staging and not from the request, and its publish permission is
  // looked up again at commit.
  KD_CO_TRY(PublishTarget target, resolve_publish_target(*state.supervisor, staging->project()));
  VersionRecord current = co_await current_version_record(state, staging->project());

  // The exclusive hold for the whole verification; uploads and other commits of this staging await it.
  auto hold = co_await staging->hold();
  // A commit that waited for another may find the staging committed by it.
  KD_CO_TRY(answered, stored());
  if (answered) co_return PublishReply::json_reply(200, std::move(*answered));
  // Verification blocks on file work, so it runs on the pool. Its captures by reference, and the
  // hold, live in this coroutine's frame, which waits here for the job. An empty `verified` means
  // that the job itself failed; an error inside it is verify_staging's own answer and is passed on
  // below.
  auto verified = co_await run_blocking(state.supervisor->blocking(),
                                        [&] { return verify_staging(state, staging, target, current); });
  if (!verified) co_return ApiError::of("internal");
  KD_CO_TRY(nlohmann::json summary, std::move(*verified));
  staging->touch(now_unix_ms());
  co_return PublishReply::json_reply(200, std::move(summary));
}

Outcome staging_cancel_route(PublishState& state, const AuthorizedKey& key, std::string_view staging_id) {
  KD_CHECK(cancel_staging(state.stagings, key.key_id, staging_id));
  return PublishReply::no_content();
}

}  // namespace kd::manager
