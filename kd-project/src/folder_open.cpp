// open_project_folder: the folder and link checks, the bounded read, the hash, the container and the load.
#include "kd/project/folder_open.hpp"

#include "bounded_read.hpp"
#include "file_digest.hpp"
#include "work_beside.hpp"
#include "image_load.hpp"
#include "io_kind_text.hpp"
#include "kd/hex.hpp"
#include "kd/project/container.hpp"
#include "kd/project/loader.hpp"
#include "kd/text.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace kd::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_a_folder_hint = " (pass the folder that contains the .kdp file)";

// The extension of the last component: after its last dot; ".kdp" and ".." have none.
bool has_kdp_extension(const fs::path& path) {
  const std::string last = path.filename().string();
  const auto dot = last.rfind('.');
  if (last.empty() || last == ".." || dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(last).substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(ext[0]) == 'k' && lower(ext[1]) == 'd' && lower(ext[2]) == 'p';
}

ProjectLoadError read_error(int code) {
  return ProjectLoadError::read(fmt::format("Cannot read the project file ({})", io_kind_text(code)));
}

ProjectLoadError project_file_not_found(std::string_view name) {
  return ProjectLoadError::folder(fmt::format("Project file \"{}.kdp\" was not found in the project folder", name));
}

}  // namespace

Result<LoadedProject, ProjectLoadError> open_project_folder(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return ProjectLoadError::folder("Project folder does not exist");
  if (S_ISLNK(st.st_mode)) return ProjectLoadError::folder("Project folder must not be a symbolic link or junction");
  if (!S_ISDIR(st.st_mode)) {
    return ProjectLoadError::folder(
        fmt::format("Project path is not a folder{}", has_kdp_extension(path) ? not_a_folder_hint : ""));
  }
  std::error_code ec;
  LoadedProject loaded;
  loaded.folder = fs::canonical(path, ec);
  if (ec) return ProjectLoadError::folder("Project folder does not exist");
  loaded.name = loaded.folder.filename().string();
  if (loaded.name.empty() || !is_valid_utf8(loaded.name)) {
    return ProjectLoadError::folder("Project folder name is not valid");
  }
  loaded.file = loaded.folder / fmt::format("{}.{}", loaded.name, "kdp");

  if (::lstat(loaded.file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return project_file_not_found(loaded.name);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_project_file_size) return ProjectLoadError::too_large();

  // Read through a limit of one byte more than the largest file, so that a file that grew is still refused.
  // The image is decrypted where its ciphertext was read: no second buffer, so that the memory of the
  // largest project is had once; it lies aligned as the engine's own allocations would. A large file is
  // hashed on a thread of its own as it is read, and decrypted in place behind the hash, part by part.
  FileMemory stored;                  // the file as read, until the image takes its memory
  std::optional<ProjectImage> image;  // the memory from the decryption on, wiped when it goes
  // Declared after the memory it reads, so that it stops first.
  FileDigest digest(static_cast<std::uint64_t>(st.st_size) >= work_beside_least_bytes);
  {
    auto read = read_regular_file_bounded_aligned(loaded.file, max_project_file_size + 1, container_header_size, digest);
    if (!read) {
      if (read.error().not_regular) return project_file_not_found(loaded.name);
      return read_error(read.error().code);
    }
    stored = std::move(*read);
  }
  if (stored.size > max_project_file_size) return ProjectLoadError::too_large();
  const std::span<const std::uint8_t> bytes(stored.data, stored.size);
  digest.finish(stored.data, stored.size);

  // A hash that cannot be taken is the error, before whatever the header check or the decryption found.
  auto image_size = check_project_container_header(bytes);
  if (!image_size) {
    if (!digest.result()) return read_error(ENOMEM);
    return ProjectLoadError::container(image_size.error());
  }
  image.emplace(ProjectImage::within(std::move(stored.memory), stored.capacity, stored.data + container_header_size,
                                     *image_size));
  auto decrypted = decrypt_project_container(bytes, built_in_project_key(), image->bytes(),
                                             [&digest](std::size_t end) { digest.wait_for(end); });
  const auto sha256 = digest.result();
  if (!sha256) return read_error(ENOMEM);
  loaded.kdpSha256 = to_hex(*sha256);
  if (!decrypted) return ProjectLoadError::container(decrypted.error());
  KD_TRY(loaded.project, load_project_image(std::move(*image)));
  return loaded;
}

}  // namespace kd::project
