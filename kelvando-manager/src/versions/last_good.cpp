// last-good.json, the readers of the last good copy and the recovery of an interrupted swap.
#include "versions/last_good.hpp"

#include "kd/json_read.hpp"
#include "kd/json_write.hpp"
#include "kd/text.hpp"
#include "versions/record.hpp"
#include "versions/folder_build.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

Result<LastGoodMeta, json::JsonError> parse_last_good_meta(std::string_view text) {
  KD_TRY(json::Value doc, json::parse(text));
  KD_TRY(auto fields, json::Fields::open(doc, "struct Meta", {"sha256", "builtAt", "takenMs", "name", "seq"}));
  LastGoodMeta meta;
  KD_TRY(meta.sha256, fields.required<std::string>("sha256"));
  KD_TRY(meta.built_at, fields.optional<std::string>("builtAt"));
  KD_TRY(meta.taken_ms, fields.required<std::uint64_t>("takenMs"));
  KD_TRY(meta.name, fields.required<std::string>("name"));
  KD_TRY(meta.seq, fields.optional<std::uint64_t>("seq"));
  return meta;
}

Result<std::string, ErrorText> last_good_meta_text(const LastGoodMeta& meta) {
  json::Ordered o = json::Ordered::object();
  o["sha256"] = meta.sha256;
  o["builtAt"] = meta.built_at ? json::Ordered(*meta.built_at) : json::Ordered(nullptr);
  o["takenMs"] = meta.taken_ms;
  o["name"] = meta.name;
  o["seq"] = meta.seq ? json::Ordered(*meta.seq) : json::Ordered(nullptr);
  return json::to_pretty_text(o);
}

// The name becomes a single path component below the copy's folder, so a separator, "." or ".."
// would lead somewhere else. Length counts bytes, not characters: 128 two-byte letters make 256
// bytes and are refused.
bool is_valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!is_valid_utf8(name)) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

// One mutex for the whole process, created on the first call, so swaps of different projects wait
// for each other too. It is not recursive: a caller that holds it must not call
// recover_interrupted_last_good_swap.
std::mutex& last_good_swap_lock() {
  static std::mutex lock;
  return lock;
}

void recover_interrupted_last_good_swap(const ProjectStateDir& state_dir) {
  std::lock_guard guard(last_good_swap_lock());
  const fs::path current = state_dir.last_good();
  const fs::path old = state_dir.last_good_old();
  struct stat st {};
  // Only ENOENT counts as a missing copy. Any other error, or an entry of any kind under that
  // name, leaves both folders as they are.
  if (::lstat(current.c_str(), &st) == 0 || errno != ENOENT) return;
  if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // RENAME_NOREPLACE: a copy that appeared meanwhile is never replaced.
  if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) != 0) return;
  // Flushing the parent folder makes the rename survive a crash. A failure here is ignored, since
  // the rename already holds for the running system.
  int dir = ::open(state_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

namespace {

// What both readers start with: the copy's folder and its parsed last-good.json.
std::optional<std::pair<fs::path, LastGoodMeta>> read_meta(const ProjectStateDir& state_dir) {
  // Must come before the path is resolved, or a copy left aside by an interrupted swap would be
  // reported as absent.
  recover_interrupted_last_good_swap(state_dir);
  std::error_code ec;
  fs::path folder = fs::canonical(state_dir.last_good(), ec);
  if (ec) return std::nullopt;
  auto text = read_file_refusing_links(folder / std::string(last_good_meta_name), last_good_meta_size_limit);
  if (!text) return std::nullopt;
  auto meta = parse_last_good_meta(*text);
  if (!meta) return std::nullopt;
  return std::make_pair(std::move(folder), std::move(*meta));
}

}  // namespace

std::optional<LoadedLastGood> load_last_good_info(const ProjectStateDir& state_dir) {
  auto read = read_meta(state_dir);
  if (!read) return std::nullopt;
  auto& [folder, meta] = *read;
  // Checked before the name is joined to a path, because it comes from a file on disk.
  if (!is_lower_hex_sha256(meta.sha256) || !is_valid_project_name(meta.name)) return std::nullopt;
  std::error_code ec;
  // With an error code passed in, a missing folder and a failed look both give false, so either
  // one makes the copy unusable.
  if (!fs::is_directory(folder / meta.name, ec)) return std::nullopt;
  LoadedLastGood loaded;
  loaded.info.sha256 = meta.sha256;
  loaded.info.built_at = meta.built_at;
  loaded.info.taken_ms = static_cast<std::int64_t>(meta.taken_ms);
  loaded.name = meta.name;
  return loaded;
}

std::optional<fs::path> last_good_run_folder(const ProjectStateDir& state_dir) {
  auto loaded = load_last_good_info(state_dir);
  if (!loaded) return std::nullopt;
  return state_dir.last_good_project(loaded->name);
}

std::optional<std::uint64_t> read_last_good_record(const ProjectStateDir& state_dir) {
  auto read = read_meta(state_dir);
  if (!read) return std::nullopt;
  // Empty both when last-good.json cannot be read and when it holds no seq; callers cannot tell
  // the two apart.
  return read->second.seq;
}

}  // namespace kd::manager
