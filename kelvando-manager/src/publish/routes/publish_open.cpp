// The publish open route.
#include "publish/routes/publish_open.hpp"

#include "kd/hex.hpp"
#include "kd/log.hpp"
#include "publish/staging/open_scan.hpp"
#include "publish/staging/publish_body_reader.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/staging/publish_folder_check.hpp"
#include "publish/staging/publish_needs.hpp"
#include "publish/routes/routes.hpp"
#include "publish/staging/staging_removal.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/status_views.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>

namespace kd::manager {

namespace {

using Outcome = Result<PublishReply, ApiError>;

// Serves both the early check and the late race check of the route, so a client gets the same kind
// of answer from either.
ApiError busy_with(Staging& holder, std::string_view key_id) {
  return ApiError::of("staging_busy").with("holder", staging_json(holder, key_id));
}

// The staging root (kept to the Manager's account), the staging folder and its objects folder.
bool make_staging_folders(const std::filesystem::path& root, const std::filesystem::path& folder) {
  // An existing root is normal, but the staging folder must be new: EEXIST there is a failure, so
  // a session never starts in a folder that already exists.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  return ::mkdir((folder / std::string(staging_objects_folder)).c_str(), 0700) == 0;
}

}  // namespace

awaitable<Outcome> publish_open_route(PublishState& state, ApiRequest& request, const AuthorizedKey& key,
                                      std::string_view project, AuditFields& audit) {
  // Kept in a local across the whole route, so the body read and the scan both count against the
  // number of simultaneous publishes.
  auto permit = co_await state.publish_permits.acquire(publish_permit_wait);
  if (!permit) co_return ApiError::of("rate_limited", "Too many publish requests at the same time; try again");

  if (auto length = request_content_length(request.head); length && *length > publish_body_limit)
    co_return ApiError::of("payload_too_large");
  if (!request_content_type_is(request.head, "application/json")) co_return ApiError::of("unsupported_media_type");
  // The limit is applied again to the bytes that really arrive, as a declared length may be
  // missing.
  KD_CO_TRY(std::string text, co_await read_body_with_timeout(request.body, publish_body_limit));
  auto body = parse_publish_body(text);
  // The text may be up to 16 MiB; clear() alone would keep that capacity during the waits that
  // follow.
  text.clear();
  text.shrink_to_fit();
  if (!body) co_return ApiError::of("bad_request");
  ManifestOutcome checked = validate_manifest(*body);
  // The parsed tree is dropped for the same reason, once the manifest has been checked.
  body.reset();
  if (auto* problems = std::get_if<std::vector<ManifestProblem>>(&checked))
    co_return ApiError::of("manifest_invalid").with("problems", manifest_errors_json(*problems));
  if (std::holds_alternative<InvalidBody>(checked)) co_return ApiError::of("bad_request");
  PublishRequest publish = std::move(std::get<PublishRequest>(checked));
  // Set as soon as the request is known to be valid, so later refusals such as a version conflict
  // still carry these fields.
  audit.set("baseSeq", publish.base_seq);
  audit.set("force", publish.force);
  audit.set("files", publish.manifest.size());

  KD_CO_TRY(PublishTarget target, resolve_publish_target(*state.supervisor, project));
  // Looks at the first project file only. A list without one passes this loop.
  for (const ManifestEntry& e : publish.manifest) {
    if (!is_project_file_name(e.path)) continue;
    if (!is_named_project_file(e.path, target.folder_name))
      co_return ApiError::of("project_mismatch",
                             fmt::format("The project file must be named {}.kdp on this server", target.folder_name));
    break;
  }

  VersionRecord current = co_await current_version_record(state, project);
  // A client that last saw version 4 while the server is at 5 gets the conflict with the current
  // record, unless it sends force.
  if (publish.base_seq != current.seq && !publish.force)
    co_return ApiError::of("version_conflict").with("current", version_record_json(current));

  // The same key may open again and replaces its own session, but not while that session is
  // applying. A session of another key is left alone and reported as busy.
  if (auto existing = find_project_staging(state.stagings, project)) {
    if (existing->key_id() != key.key_id || existing->state() == StagingState::applying)
      co_return busy_with(*existing, key.key_id);
    (void)remove_staging(state.stagings, existing->staging_id());
  }

  KD_CO_TRY(win::FolderIdentity folder, check_publish_folder(*state.supervisor, project, target.folder));

  // The inputs hold a raw handle and pointers to the manifest and the hash cache. They stay valid
  // because this coroutine's frame, with folder and publish in it, waits for the scan to finish.
  ScanInputs in{folder.handle.get(), target.folder_name, &publish.manifest, std::string(project), &state.hash_cache};
  // The scan reads the disk, so it runs on the supervisor's blocking executor and not on the
  // thread that serves requests.
  auto scanned = co_await run_blocking(state.supervisor->blocking(), [&in] { return scan_project_folder(in); });
  // Released right after its last use, before the staging folders are made.
  folder.handle.reset();
  // Two layers of failure: the outer result is empty when the blocking run itself gave nothing,
  // the inner one when the scan reported an error.
  if (!scanned) co_return ApiError::of("internal");
  if (!*scanned) {
    kd::log::warn(staging_target, fmt::format("Publish: cannot read the project folder: {}", scanned->error().text()),
                  {kd::log::text("project", std::string(project))});
    co_return ApiError::of("internal", "The server cannot read the project folder (see the Manager log)");
  }
  FolderScan scan = std::move(**scanned);

  std::uint8_t random[16];
  if (RAND_bytes(random, sizeof random) != 1) co_return ApiError::of("internal");
  // Sixteen random bytes become 32 hex characters, used as the id, the folder name and the key in
  // the table.
  const std::string staging_id = to_hex(random);
  // Must come before the Staging is built, because publish and scan are moved into it.
  PublishNeeds needs = missing_files(publish.manifest, scan, {});

  const std::filesystem::path staging_folder = state.stagings.root / staging_id;
  if (!make_staging_folders(state.stagings.root, staging_folder)) {
    (void)remove_folder_tree(staging_folder);
    co_return ApiError::of("internal");
  }
  // Asked after the folder exists, since the free space is looked up by its path. Only the missing
  // files count, not the whole manifest.
  if (lacks_space_for(free_disk_space_or_none(staging_folder), needs.need_bytes)) {
    (void)remove_folder_tree(staging_folder);
    co_return ApiError::of("insufficient_storage");
  }

  // One reading of the clock serves both the session's start and the expiresAt of the reply, so
  // the two agree.
  const std::int64_t now = now_unix_ms();
  StagingIdentity identity{staging_id, std::string(project), key.key_id, key.key_name, staging_folder, now};
  auto staging = std::make_shared<Staging>(co_await asio::this_coro::executor, std::move(identity), std::move(publish),
                                           std::move(scan));
  // The earlier check was followed by waits, so two opens of one project can both arrive here.
  // Search and insert happen in one with_map call: the first enters the table, the second gets it
  // back, removes its own folder and answers busy.
  std::shared_ptr<Staging> raced = state.stagings.with_map([&](StagingTable::Map& map) -> std::shared_ptr<Staging> {
    // The table is keyed by staging id, so finding a project means walking the entries.
    for (auto& [id, other] : map)
      if (other->project() == project) return other;
    map.emplace(staging_id, staging);
    return nullptr;
  });
  if (raced) {
    (void)remove_folder_tree(staging_folder);
    co_return busy_with(*raced, key.key_id);
  }

  // Set only after the session is in the table, so the audit never names one that lost the race.
  audit.set("stagingId", staging_id);
  nlohmann::json need = nlohmann::json::array();
  for (const std::string& path : needs.need) need.push_back(path);
  co_return PublishReply::json_reply(201, nlohmann::json{
                                              {"current", version_record_json(current)},
                                              {"expiresAt", format_ms_rfc3339(now + staging_expiry_ms)},
                                              {"need", std::move(need)},
                                              {"needBytes", needs.need_bytes},
                                              {"stagingId", staging_id},
                                          });
}

}  // namespace kd::manager
