// The record of a last good copy's entries, and the walk that finds them again as the copy took them: links,
// mount points, files with other names, devices, FIFOs and sockets left out, nothing followed.
#include "versions/copied_entries.hpp"

#include "kd/directory.hpp"
#include "versions/last_good_copy.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

CopiedEntry entry_of(std::string path, const struct stat& st) {
  return CopiedEntry{std::move(path),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint32_t>(st.st_mode),
                     static_cast<std::uint64_t>(st.st_nlink),
                     static_cast<std::uint64_t>(st.st_size),
                     ns_of(st.st_mtim),
                     ns_of(st.st_ctim)};
}

std::string child(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// The folder `rel` (open as `folder`) and what the copy takes below it; false when something cannot be read.
bool walk(int folder, const std::string& rel, std::vector<CopiedEntry>& out) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return false;
  out.push_back(entry_of(rel, here));
  auto names = list_folder_names(folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode) || st.st_dev != here.st_dev) continue;
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_folder_beneath(folder, name);
      if (!sub || !walk(sub->get(), child(rel, name), out)) return false;
      continue;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) out.push_back(entry_of(child(rel, name), st));
  }
  return true;
}

bool by_path(const CopiedEntry& a, const CopiedEntry& b) { return a.path < b.path; }

// Whether the file `rel` holds the same bytes below both folders.
bool same_bytes(int folder, int copy, const std::string& rel) {
  constexpr std::size_t chunk = 1 << 16;
  auto a = open_beneath(folder, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  auto b = open_beneath(copy, rel, O_RDONLY | O_NOCTTY);
  if (!a || !b) return false;
  std::vector<char> x(chunk), y(chunk);
  for (;;) {
    const ssize_t n = ::read(a->get(), x.data(), chunk);
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(b->get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (n == 0) return ::read(b->get(), y.data(), 1) == 0;
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

}  // namespace

CopiedEntries::CopiedEntries() {
  // The clock the kernel stamps changes with: a change after this moment has a change time at or above it.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  began_ns_ = ns_of(now);
}

void CopiedEntries::add(std::string path, const struct stat& st) { entries_.push_back(entry_of(std::move(path), st)); }

bool CopiedEntries::still_in(const fs::path& project_folder, const std::string& name, const fs::path& copy_folder) const {
  std::error_code ec;
  const fs::path source_path = fs::canonical(project_folder, ec);
  if (ec) return false;
  UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) return false;
  struct stat root {};
  if (::fstat(source.get(), &root) != 0) return false;

  std::vector<CopiedEntry> now;
  const std::string project_file = name + ".kdp";
  struct stat file {};
  if (::fstatat(source.get(), project_file.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return false;
  now.push_back(entry_of(project_file, file));
  for (std::string_view asset_name : last_good_asset_folders) {
    const std::string asset(asset_name);
    struct stat st {};
    if (::fstatat(source.get(), asset.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != root.st_dev)
      continue;
    auto folder = open_folder_beneath(source.get(), asset);
    if (!folder || !walk(folder->get(), asset, now)) return false;
  }

  std::vector<CopiedEntry> then = entries_;
  std::sort(then.begin(), then.end(), by_path);
  std::sort(now.begin(), now.end(), by_path);
  if (now != then) return false;
  // A folder's entries are compared above, one by one; a file changed lately, by its bytes.
  UniqueFd copy(::open(copy_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) return false;
  return std::all_of(now.begin(), now.end(), [&](const CopiedEntry& e) {
    return !S_ISREG(e.mode) || e.changed_ns < began_ns_ - copy_time_stamp_margin_ns ||
           same_bytes(source.get(), copy.get(), e.path);
  });
}

}  // namespace kd::manager
