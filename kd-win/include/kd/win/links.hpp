// Links refused, folders and files opened without following links and checked against their final path,
// folder identity, free space and the local file system check.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::win {

// A folder opened without following links: its final path, the open descriptor (usable with openat and
// friends; an open folder does not stop a rename here) and its identity "<st_dev hex>:<st_ino hex>", followed
// by ":<birth seconds hex>.<nanoseconds hex>" where the file system reports a birth time.
struct FolderIdentity {
  std::string final_path;
  UniqueFd handle;
  std::string identity;
};

// Result of open_regular_file_checked: the open file, or hard_linked (regular, but with more than one name;
// closed again).
struct RegularFileOpen {
  enum class Kind { opened, hard_linked };
  Kind kind = Kind::opened;
  UniqueFd file;
  bool opened() const { return kind == Kind::opened; }
};

struct FinalPath {
  std::string path;
  std::uint64_t links = 0;  // st_nlink
};

// Whether the path itself is a symbolic link; false when it does not exist.
Result<bool, IoError> is_link(const std::filesystem::path& path);

// Opens a folder (never through a link at the last component) and checks that its final path is the path
// given: "not a folder (link or file)", "the folder resolves to another location (a link in its path)".
Result<UniqueFd, IoError> open_folder_checked(const std::filesystem::path& path);

// As open_folder_checked without the final path comparison, with the identity text.
Result<FolderIdentity, IoError> open_folder_with_identity(const std::filesystem::path& path);

// Opens a regular file for reading: FIFOs, sockets, devices, folders and links are refused ("not a regular
// file (link or device)") without blocking, and a link in the path is refused ("the file resolves to another
// location (a link in its path)").
Result<RegularFileOpen, IoError> open_regular_file_checked(const std::filesystem::path& path);

// Opens a regular file with one name for reading and writing: "not a regular file (link or folder)", the
// final path check, "the file has other names (hard link)".
Result<UniqueFd, IoError> open_single_link_file(const std::filesystem::path& path);

// The path of an open descriptor (readlink of /proc/self/fd/N) and its number of names.
Result<FinalPath, IoError> final_path_of_handle(int fd);

// The path made absolute, without repeated separators, "." components and trailing separators. Paths
// compare byte for byte.
std::string normalise_path_for_compare(const std::filesystem::path& path);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Bytes available to the calling user on the file system of the path (statvfs f_bavail * f_frsize).
Result<std::uint64_t, IoError> free_disk_space(const std::filesystem::path& path);

// False for network and user-space file systems (NFS, SMB/CIFS, 9p, FUSE, AFS, Ceph, Coda).
Result<bool, IoError> is_local_file_system(const std::filesystem::path& path);

}  // namespace kd::win
