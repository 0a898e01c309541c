// Which build a project folder holds: the hash of its project file and whether pages/build.json names it,
// read without loading the project and through reads that refuse links.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kd::manager {

inline constexpr std::uint64_t project_file_size_limit = 67108864;  // 64 MiB
inline constexpr std::uint64_t build_json_size_limit = 1048576;     // 1 MiB
inline constexpr std::size_t built_at_max_chars = 64;

// The build a project folder holds.
struct FolderBuild {
  std::string kdp_sha256;
  std::optional<std::string> built_at;  // only for a current build
  bool current = false;                 // pages/build.json names exactly this kdpSha256
  bool operator==(const FolderBuild&) const = default;
};

// pages/build.json as far as the build is concerned.
struct BuildInfo {
  std::string kdp_sha256;               // as written, no case folding
  std::optional<std::string> built_at;  // its first 64 characters
};

// The whole file, refusing links, devices, a path that resolves elsewhere, a file with other names and a
// file larger than `limit`.
Result<std::string, IoError> read_file_refusing_links(const std::filesystem::path& path, std::uint64_t limit);

// SHA-256 of bytes, and of a project file read as above with the 64 MiB limit, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
Result<std::string, IoError> hash_folder_project_file(const std::filesystem::path& path);

// The build record of <folder>/pages/build.json; none for every failure.
std::optional<BuildInfo> read_build_info(const std::filesystem::path& folder);
// The build record from the text of a build.json; none when it is not an object with a string kdpSha256.
std::optional<BuildInfo> parse_build_info(std::string_view text);

// The build of a project folder whose project file is <name>.kdp; none when the folder cannot be
// resolved or the project file cannot be hashed.
std::optional<FolderBuild> read_folder_build(const std::filesystem::path& folder, const std::string& name);

// The last component of a folder path as text ("/srv/plant/" gives "plant"; invalid UTF-8 replaced); empty
// for "/", "." or "..".
std::string folder_project_name(const std::filesystem::path& folder);

}  // namespace kd::manager
