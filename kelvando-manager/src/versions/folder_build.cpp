// Reading the build of a project folder: bounded link-refusing reads, the project file's hash and
// pages/build.json.
#include "versions/folder_build.hpp"

#include "kd/crypto_algorithms.hpp"
#include "kd/directory.hpp"
#include "kd/hex.hpp"
#include "kd/json_parse.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/sha256_stream.hpp"
#include "kd/unicode.hpp"
#include "kd/unique_fd.hpp"
#include "kd/text.hpp"
#include "kd/win/links.hpp"

#include <openssl/evp.h>

#include <array>
#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// The regular file at `path`, open; a link anywhere in the path is refused, and so is a file of other names.
Result<UniqueFd, IoError> open_refusing_links(const fs::path& path) {
  KD_TRY(auto opened, win::open_regular_file_checked(path));
  if (!opened.opened()) return IoError::of_kind(IoKind::invalid_data, std::string(file_has_other_names_text));
  return std::move(opened.file);
}

}  // namespace

Result<std::string, IoError> read_file_refusing_links(const fs::path& path, std::uint64_t limit) {
  KD_TRY(UniqueFd file, open_refusing_links(path));
  return read_open_file_bounded(file.get(), limit);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, kd::crypto::sha256(), nullptr);
  return to_hex(digest);
}

// Hashed as it is read, a step at a time: a project file of many megabytes is never held whole for its hash.
Result<std::string, IoError> hash_folder_project_file(const fs::path& path) {
  KD_TRY(UniqueFd file, open_refusing_links(path));
  Sha256Stream sha;
  KD_CHECK(read_open_file_bounded_in_steps(file.get(), project_file_size_limit,
                                           [&](std::string_view step) { sha.add(step); }));
  std::string hex = sha.finish_hex();
  if (hex.empty()) return IoError::of_kind(IoKind::other, "the SHA-256 digest failed");
  return hex;
}

std::optional<BuildInfo> parse_build_info(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* hash = doc->find("kdpSha256");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  BuildInfo info;
  info.kdp_sha256 = hash->as_string();
  const json::Value* built_at = doc->find("builtAt");
  if (built_at != nullptr && built_at->is_string())
    info.built_at = kd::unicode::first_characters(built_at->as_string(), built_at_max_chars);
  return info;
}

std::optional<BuildInfo> read_build_info(const fs::path& folder) {
  auto text = read_file_refusing_links(folder / "pages" / "build.json", build_json_size_limit);
  if (!text) return std::nullopt;
  return parse_build_info(*text);
}

std::optional<FolderBuild> read_folder_build(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::path final_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto hash = hash_folder_project_file(final_folder / (name + ".kdp"));
  if (!hash) return std::nullopt;
  FolderBuild build;
  build.kdp_sha256 = std::move(*hash);
  auto info = read_build_info(final_folder);
  build.current = info && info->kdp_sha256 == build.kdp_sha256;
  if (build.current) build.built_at = info->built_at;
  return build;
}

std::string folder_project_name(const fs::path& folder) {
  fs::path last = folder.filename();
  if (last.empty()) last = folder.parent_path().filename();
  if (last == "." || last == "..") return "";
  return utf8_lossy(last.native());
}

}  // namespace kd::manager
