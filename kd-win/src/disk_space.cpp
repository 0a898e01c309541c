// Free space and the local file system check of a folder's file system.
#include "kd/win/links.hpp"

#include "kd/win/security.hpp"

#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace kd::win {
namespace {

// statfs f_type values of file systems that live on another computer or in a user-space process.
constexpr unsigned long remote_file_systems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x01021997,  // 9p
    0x65735546,  // FUSE
    0x5346414F,  // AFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x564C,      // NCP
};

}  // namespace

Result<std::uint64_t, IoError> free_disk_space(const std::filesystem::path& path) {
  KD_CHECK(check_no_nul(path.native()));
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return IoError::last();
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<bool, IoError> is_local_file_system(const std::filesystem::path& path) {
  KD_CHECK(check_no_nul(path.native()));
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return IoError::last();
  auto type = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
  for (auto remote : remote_file_systems) {
    if (type == remote) return false;
  }
  return true;
}

}  // namespace kd::win
