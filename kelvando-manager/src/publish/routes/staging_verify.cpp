// Verifying a staging at commit.
#include "publish/routes/staging_verify.hpp"

#include "kd/directory.hpp"
#include "kd/json_parse.hpp"
#include "kd/project/container.hpp"
#include "kd/project/json_member.hpp"
#include "kd/project/loader.hpp"
#include "kd/sha256_stream.hpp"
#include "kd/unicode.hpp"
#include "kd/win/beneath.hpp"
#include "publish/staging/publish_folder_check.hpp"
#include "publish/staging/publish_needs.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/staging/staging_object_file.hpp"
#include "publish/staging/staging_table.hpp"
#include "publish/routes/status_views.hpp"
#include "versions/folder_build.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

namespace kd::manager {

namespace {

using Outcome = Result<nlohmann::json, ApiError>;

// Copies a folder file holding a needed content into objects/<sha256>: exactly its recorded size, with the
// right digest, synced before the rename. False when anything differs or fails.
bool copy_into_objects(int root_fd, const Directory& objects, const std::filesystem::path& objects_path,
                       const ScannedFile& file, const std::string& sha256) {
  // A false from here does not end the commit: the caller leaves the content out of the uploaded
  // set.
  if (lacks_space_for(free_disk_space_or_none(objects_path), file.stamp.size)) return false;
  auto source = win::open_regular_file_below(root_fd, file.path);
  if (!source || !source->opened()) return false;
  auto part = PartFile::create(objects);
  if (!part) return false;
  Sha256Stream sha;
  std::vector<char> chunk(hash_chunk_bytes);
  std::uint64_t total = 0;
  // One byte more than the recorded size is allowed, to notice a file that has grown: for 100
  // recorded bytes up to 101 are read, and a total of 101 fails the check below without reading
  // the rest. A file that has shrunk ends early with a smaller total.
  const std::uint64_t most = file.stamp.size + 1;
  while (total < most) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), most - total));
    ssize_t n = ::read(source->file.get(), chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
    sha.add(bytes);
    if (!part->write(bytes)) return false;
    total += static_cast<std::uint64_t>(n);
  }
  if (total != file.stamp.size || sha.finish_hex() != sha256) return false;
  return part->sync_and_close() && part->store_as(sha256);
}

// Reads a staged content, an object or the unchanged folder file, whole within the limit.
std::optional<std::string> read_staged(const StagedSource& source, int root_fd, const Directory& objects,
                                       std::uint64_t limit) {
  // An object's name is looked up in the objects folder, a folder file's below the project root. A
  // failed read becomes none, and the caller chooses the error.
  auto bytes = source.kind == StagedSource::Kind::object ? objects.read_file(source.name, limit)
                                                         : read_file_beneath(root_fd, source.name, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Keeps at most commit_list_max paths for the reply; the summary's counts are taken from the full
// lists.
nlohmann::json first_of(const std::vector<std::string>& paths) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size() && i < commit_list_max; ++i) out.push_back(paths[i]);
  return out;
}

}  // namespace

Outcome verify_staging(PublishState& state, const std::shared_ptr<Staging>& staging, const PublishTarget& target,
                       const VersionRecord& current) {
  // `folder` owns the handle that root_fd borrows, so it has to stay in scope for as long as the
  // files below the root are read.
  KD_TRY(win::FolderIdentity folder, check_publish_folder(*state.supervisor, staging->project(), target.folder));
  const int root_fd = folder.handle.get();
  const PublishRequest& request = staging->request();
  const auto& manifest = request.manifest;

  // The hold keeps uploads from recording meanwhile: the scan and the uploaded set are worked on as a copy
  // and put back, so that the staging's plain mutex is never held across file work.
  struct Work {
    FolderScan scan;
    UploadedSet uploaded;
  };
  auto taken = staging->with_data([](StagingData& d) -> std::optional<Work> {
    if (d.state == StagingState::applying) return std::nullopt;
    return Work{d.scan, d.uploaded};
  });
  if (!taken) return ApiError::of("staging_not_ready");
  Work work = std::move(*taken);
  // Writes the working copy back to the staging. With no state given the state stays as it is, and
  // `applying` is not overwritten in either case.
  auto put_back = [&](std::optional<StagingState> state_after) {
    staging->with_data([&](StagingData& d) {
      d.scan = work.scan;
      d.uploaded = work.uploaded;
      if (state_after && d.state != StagingState::applying) d.state = *state_after;
    });
  };

  // Has to run before the copying and the count of missing files, as both build on the scan and
  // the uploaded set passed to it.
  refresh_unchanged_files(state.hash_cache, staging->project(), root_fd, manifest, work.scan, work.uploaded);

  auto objects = Directory::open(staging->objects_folder());
  if (!objects) {
    put_back(std::nullopt);
    return ApiError::of("internal");
  }
  // Gathered into a list of its own because the next loop erases from `sources`, which would
  // invalidate the iterator of a loop over that map.
  std::vector<std::pair<std::string, std::string>> to_copy;
  for (const auto& [sha, path] : work.scan.sources)
    if (!work.uploaded.count(sha)) to_copy.emplace_back(sha, path);
  for (const auto& [sha, path] : to_copy) {
    auto file = work.scan.files.find(path);
    if (file != work.scan.files.end() && !file->second.not_regular &&
        copy_into_objects(root_fd, *objects, staging->objects_folder(), file->second, sha))
      work.uploaded.insert(sha);
    // Erased whether or not the copy succeeded. After a success the object takes the place of the
    // folder file; after a failure the content has no source left, and the client can be asked to
    // upload it.
    work.scan.sources.erase(sha);
  }

  PublishNeeds needs = missing_files(manifest, work.scan, work.uploaded);
  // The staging goes back to open so that it accepts the uploads asked for, and the contents
  // copied so far stay recorded, so the next commit need not copy them again.
  if (!needs.need.empty()) {
    put_back(StagingState::open);
    nlohmann::json need = nlohmann::json::array();
    for (const auto& p : needs.need) need.push_back(p);
    return ApiError::of("staging_incomplete").with("need", std::move(need));
  }
  // Recorded before the checks below, since many of them return early and the copied objects would
  // otherwise be forgotten.
  put_back(std::nullopt);

  // The first match in manifest order counts for both; the build record has to stand at exactly
  // build_record_path.
  const ManifestEntry* project_file = nullptr;
  const ManifestEntry* build_entry = nullptr;
  for (const ManifestEntry& e : manifest) {
    if (!project_file && is_project_file_name(e.path)) project_file = &e;
    if (!build_entry && e.path == build_record_path) build_entry = &e;
  }
  if (!project_file) return ApiError::of("manifest_invalid");
  // The expected name comes from this server's folder: for a folder_name of `plant` the client is
  // told to send plant.kdp.
  if (!is_named_project_file(project_file->path, target.folder_name))
    return ApiError::of("project_mismatch",
                        fmt::format("The project file must be named {}.kdp on this server", target.folder_name));
  if (!build_entry) return ApiError::of("manifest_invalid");

  auto kdp_source = staged_source_path(work.scan, work.uploaded, *project_file);
  if (!kdp_source) return ApiError::of("staging_incomplete");
  auto kdp = read_staged(*kdp_source, root_fd, *objects, project_file_size_limit);
  if (!kdp) return ApiError::of("staging_incomplete");
  // The source may be a file in the live project folder, so the digest is taken from the very
  // bytes that are opened next, with no second read in between.
  if (sha256_hex(*kdp) != project_file->sha256) return ApiError::of("file_mismatch");
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kdp->data()), kdp->size());
  auto image = project::open_project_container(bytes, project::built_in_project_key());
  // Frees the file's text before the database is loaded. `bytes` points into that text and must
  // not be used after this.
  kdp.reset();
  if (!image) return ApiError::of("project_mismatch", "The uploaded project file cannot be opened");
  auto model = project::load_project_database(std::span<const std::uint8_t>(image->data(), image->size()));
  if (!model) return ApiError::of("project_mismatch", "The uploaded project file cannot be opened");
  // The name of the file is not enough: the project id inside it must be that of the staging.
  if (model->meta.project_uuid != staging->project()) return ApiError::of("project_mismatch");

  auto build_source = staged_source_path(work.scan, work.uploaded, *build_entry);
  if (!build_source) return ApiError::of("build_invalid");
  auto build_text = read_staged(*build_source, root_fd, *objects, build_json_size_limit);
  if (!build_text) return ApiError::of("build_invalid");
  auto build = json::parse(*build_text);
  if (!build) return ApiError::of("build_invalid");
  // Ties the build record to the uploaded project file. Hex digits may come in either case, so the
  // digest is compared without regard to it, while the project id must match exactly.
  if (!ascii_case_equal(project::json_str_member(*build, "kdpSha256"), project_file->sha256))
    return ApiError::of("build_invalid");
  if (project::json_str_member(*build, "projectUuid") != staging->project()) return ApiError::of("build_invalid");

  VerifiedBuild verified;
  verified.kdp_name = project_file->path;
  verified.kdp_sha256 = project_file->sha256;
  verified.built_at = unicode::first_characters(project::json_str_member(*build, "builtAt"), built_at_max_chars);
  verified.builder_version = unicode::first_characters(project::json_str_member(*build, "builderVersion"), built_at_max_chars);
  // The model's own count stands unless the build record gives a whole number from 0 to
  // build_screens_max. A negative or larger number, or another kind of value, is passed over
  // without an error. The second branch takes non-negative numbers that were parsed as signed.
  verified.screens = model->screenCount;
  if (const json::Value* screens = build->find("screens")) {
    if (screens->kind() == json::Kind::unsigned_integer && screens->as_uint() <= build_screens_max)
      verified.screens = screens->as_uint();
    else if (screens->kind() == json::Kind::integer && screens->as_int() >= 0 &&
             static_cast<std::uint64_t>(screens->as_int()) <= build_screens_max)
      verified.screens = static_cast<std::uint64_t>(screens->as_int());
  }

  // Holds indexes into the manifest, not paths, so they are valid just for this staging's request
  // and its order.
  std::vector<std::size_t> write_list;
  std::vector<std::string> added, changed;
  std::uint64_t unchanged = 0, total_bytes = 0;
  // The views point into the manifest's strings, which the staging keeps alive through the whole
  // call.
  std::set<std::string_view> manifest_paths;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const ManifestEntry& e = manifest[i];
    total_bytes += e.size;
    manifest_paths.insert(e.path);
    // Say the manifest lists a, b and c, and the folder holds another b, the same c, and d. Then a
    // is added, b changed, c unchanged, d removed, and write_list is {0, 1}. total_bytes covers
    // the three manifest files, unchanged ones included.
    if (manifest_entry_unchanged(work.scan, e)) {
      ++unchanged;
      continue;
    }
    write_list.push_back(i);
    (work.scan.files.count(e.path) ? changed : added).push_back(e.path);
  }
  // Regular files that the manifest does not name; entries that are not regular files are left out
  // of the list.
  std::vector<std::string> remove_list;
  for (const auto& [path, file] : work.scan.files)
    if (!file.not_regular && !manifest_paths.count(path)) remove_list.push_back(path);

  // Built before the lists and `verified` are moved into the staging below, as it reads from them.
  nlohmann::json summary{
      {"added", first_of(added)},
      {"baseSeq", request.base_seq},
      {"build",
       {{"builderVersion", verified.builder_version},
        {"builtAt", verified.built_at},
        {"kdpName", verified.kdp_name},
        {"kdpSha256", verified.kdp_sha256},
        {"projectUuid", staging->project()},
        {"screens", verified.screens}}},
      {"changed", first_of(changed)},
      {"counts",
       {{"added", added.size()}, {"changed", changed.size()}, {"removed", remove_list.size()}, {"unchanged", unchanged}}},
      {"current", version_record_json(current)},
      {"force", request.force},
      {"note", request.note ? nlohmann::json(*request.note) : nlohmann::json(nullptr)},
      {"removed", first_of(remove_list)},
      {"stagingId", staging->staging_id()},
      {"totalBytes", total_bytes},
  };
  // The lists, the build, the reply and the state change in one with_data call, so a reader that
  // finds `committed` also finds what belongs to it. commit_reply is what a repeated commit gets.
  // A staging that began to be applied meanwhile is left untouched.
  bool stored = staging->with_data([&](StagingData& d) {
    if (d.state == StagingState::applying) return false;
    d.write_list = std::move(write_list);
    d.remove_list = std::move(remove_list);
    d.build = std::move(verified);
    d.commit_reply = summary;
    d.state = StagingState::committed;
    return true;
  });
  if (!stored) return ApiError::of("staging_not_ready");
  return summary;
}

}  // namespace kd::manager
