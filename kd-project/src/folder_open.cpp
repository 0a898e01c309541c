// open_project_folder: the folder and link checks, the bounded read, the hash, the container and the load.
#include "kd/project/folder_open.hpp"

#include "io_kind_text.hpp"
#include "kd/project/container.hpp"
#include "kd/project/loader.hpp"
#include "kd/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <new>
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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

ProjectLoadError read_error(int code) {
  return ProjectLoadError::read(fmt::format("Cannot read the project file ({})", io_kind_text(code)));
}

ProjectLoadError project_file_not_found(std::string_view name) {
  return ProjectLoadError::folder(fmt::format("Project file \"{}.kdp\" was not found in the project folder", name));
}

// Reads the whole file through a reader bounded at the limit plus one byte, so that a file that grew after
// its size was taken is still seen to be too large.
Result<std::vector<std::uint8_t>, ProjectLoadError> read_bounded(int fd, std::uint64_t size_hint) {
  constexpr std::uint64_t read_limit = max_project_file_size + 1;
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  try {
    bytes.resize(static_cast<std::size_t>(std::min(size_hint + 1, read_limit)));
    while (true) {
      if (used == bytes.size()) {
        if (used >= read_limit) break;
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(read_limit, used * 2 + 65536)));
      }
      const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return read_error(errno);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return read_error(ENOMEM);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::string digest_to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : digest) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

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

  // O_NONBLOCK so that a FIFO put in the file's place cannot hang the open; only a regular file is read.
  Fd fd(::open(loaded.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return project_file_not_found(loaded.name);
    return read_error(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  if (!S_ISREG(st.st_mode)) return project_file_not_found(loaded.name);
  if (static_cast<std::uint64_t>(st.st_size) > max_project_file_size) return ProjectLoadError::too_large();
  KD_TRY(std::vector<std::uint8_t> bytes, read_bounded(fd.get(), static_cast<std::uint64_t>(st.st_size)));
  fd.close();
  if (bytes.size() > max_project_file_size) return ProjectLoadError::too_large();

  std::array<std::uint8_t, 32> digest{};
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return read_error(ENOMEM);
  }
  loaded.kdpSha256 = digest_to_hex(digest);

  auto image = open_project_container(bytes, built_in_project_key());
  std::vector<std::uint8_t>().swap(bytes);
  if (!image) return ProjectLoadError::container(image.error());
  KD_TRY(loaded.project, load_project_database(image->view()));
  return loaded;
}

}  // namespace kd::project
