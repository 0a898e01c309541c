// The version and project views of the publish API.
#include "publish/routes/status_views.hpp"

#include "publish/base/display_text.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/state/publish_state.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Has the length of a SHA-256 in hex, so kdpSha256 is still a string of the usual form where no
// version could be found.
constexpr std::string_view placeholder_sha256 = "0000000000000000000000000000000000000000000000000000000000000000";

// Compares with ASCII bounds, so neither the locale nor a negative char value matters, as they
// would with std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct KnownVersion {
  std::string kdp_sha256;
  std::optional<std::string> built_at;
};

// The first version present wins, in the order running, folder, last good. Hash and build time
// come from the same one: a running version without a build time gives none, even if the folder's
// version has one.
std::optional<KnownVersion> version_in_use(const ProjectStatus& status) {
  for (const auto* v : {&status.running, &status.folder_version, &status.last_good})
    if (*v) return KnownVersion{(*v)->sha256, (*v)->built_at};
  return std::nullopt;
}

// Sets the hash alone; the other fields keep the defaults of VersionRecord.
VersionRecord placeholder_record() {
  VersionRecord r;
  r.kdp_sha256 = std::string(placeholder_sha256);
  return r;
}

// The hash of the folder's project file, and builtAt only when pages/build.json names that hash.
std::optional<KnownVersion> version_of_folder(const fs::path& folder) {
  auto build = read_folder_build(folder, folder_project_name(folder));
  if (!build) return std::nullopt;
  return KnownVersion{build->kdp_sha256, build->current ? build->built_at : std::nullopt};
}

}  // namespace

// Checks the shape only, not the calendar: a month of 99 passes. The lower bound of 20 is the 19
// characters of the pattern plus "Z", and it also keeps t[i] within the text in the loop. The
// upper bound of 30 leaves room for a dot, nine digits and "Z".
bool is_utc_time_shape(std::string_view t) {
  if (t.size() < 20 || t.size() > 30) return false;
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == 'd' ? !is_digit(t[i]) : t[i] != pattern[i]) return false;
  std::string_view rest = t.substr(pattern.size());
  if (rest == "Z") return true;
  // At least one digit must stand between the dot and the "Z": "2026-01-02T03:04:05.Z" leaves a
  // rest of two characters and is refused, while ".5Z" goes on to the digit check.
  if (rest.size() < 3 || rest.front() != '.' || rest.back() != 'Z') return false;
  std::string_view digits = rest.substr(1, rest.size() - 2);
  return digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), is_digit);
}

nlohmann::json version_record_json(const VersionRecord& r) {
  // A missing value becomes null, so the key is present in every record object.
  auto optional_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json by = nullptr;
  if (r.published_by) by = nlohmann::json{{"keyId", r.published_by->key_id}, {"keyName", r.published_by->key_name}};
  // A build time that lacks the expected shape is answered as null instead of being passed on to
  // the client as it stands.
  return nlohmann::json{
      {"builtAt", r.built_at && is_utc_time_shape(*r.built_at) ? nlohmann::json(*r.built_at) : nlohmann::json(nullptr)},
      {"kdpSha256", r.kdp_sha256},
      {"kind", std::string(publish_kind_word(r.kind))},
      {"note", optional_text(r.note)},
      {"publishedAt", format_ms_rfc3339(r.published_at_ms)},
      {"publishedBy", std::move(by)},
      {"seq", r.seq},
  };
}

awaitable<VersionRecord> current_version_record(PublishState& state, std::string_view project_id) {
  Supervisor& supervisor = *state.supervisor;
  // Taken before the suspension below, so the later write does not need the project id view again.
  const ProjectStateDir state_dir = supervisor.state_dir(project_id);
  if (auto record = read_version_record_locked(state_dir)) co_return std::move(*record);

  std::optional<KnownVersion> known;
  if (auto status = supervisor.project_status(project_id)) known = version_in_use(*status);
  if (!known) {
    // The folder path is copied out of the entry, so nothing of the entry is used while the
    // coroutine is suspended.
    auto folder = supervisor.with_entry(project_id, [](const ProjectEntry& e) { return fs::path(e.registered.folder); });
    if (folder) {
      // Reading the folder touches the disk and therefore runs on the blocking pool. The lambda
      // may capture by reference because this coroutine's frame stays alive until the awaited work
      // is done.
      auto read = co_await run_blocking(supervisor.blocking(), [&] { return version_of_folder(*folder); });
      if (read) known = std::move(*read);
    }
  }
  if (!known) co_return placeholder_record();
  // The found hash and build time become the project's stored record, which later calls then read
  // at the top. If that fails, the caller gets the placeholder and not an error.
  auto record = ensure_version_record_locked(state_dir, known->kdp_sha256, known->built_at);
  if (!record) co_return placeholder_record();
  co_return std::move(*record);
}

// The status is held by reference across a suspension, so the caller must keep it alive until the
// result is there.
awaitable<nlohmann::json> project_publish_status_json(PublishState& state, const ProjectStatus& status,
                                                      std::string_view viewing_key_id) {
  VersionRecord record = co_await current_version_record(state, status.uuid);
  auto stored_seq = read_last_good_record(state.supervisor->state_dir(status.uuid));
  // Looked up after the await, so the staging shown is the one present once the record is known;
  // the shared pointer keeps it alive while its JSON is made.
  std::shared_ptr<Staging> staging = find_project_staging(state.stagings, status.uuid);
  bool can_rollback = false;
  // Without a last good version there is nothing to go back to. With a stored sequence, sequences
  // decide: last good 4 against content sequence 5 allows a rollback, 4 against 4 does not.
  // Without one, the hashes are compared instead.
  if (status.last_good)
    can_rollback = stored_seq ? *stored_seq != record.content_sequence() : status.last_good->sha256 != record.kdp_sha256;
  co_return nlohmann::json{
      {"canRollback", can_rollback},
      {"message", status.message ? nlohmann::json(sanitize_display_text(*status.message, status_message_max_chars))
                                 : nlohmann::json(nullptr)},
      {"name", sanitize_display_text(status.name, status_name_max_chars)},
      {"projectUuid", status.uuid},
      {"runFrom", std::string(run_from_word(status.run_from))},
      {"staging", staging ? staging_json(*staging, viewing_key_id) : nlohmann::json(nullptr)},
      {"status", std::string(run_state_word(status.state))},
      {"version", version_record_json(record)},
  };
}

awaitable<nlohmann::json> version_change_reply(PublishState& state, const ProjectStatus& status,
                                               std::string_view viewing_key_id, const VersionRecord& previous,
                                               const VersionRecord& written) {
  // The project object fetches its version record anew, while "version" below is the record the
  // caller passed in as written.
  nlohmann::json project = co_await project_publish_status_json(state, status, viewing_key_id);
  co_return nlohmann::json{{"previous", version_record_json(previous)},
                           {"project", std::move(project)},
                           {"version", version_record_json(written)}};
}

}  // namespace kd::manager
