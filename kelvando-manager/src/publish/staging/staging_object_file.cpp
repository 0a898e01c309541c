// Part files of the objects folder.
#include "publish/staging/staging_object_file.hpp"

#include "kd/fd_write.hpp"
#include "kd/hex.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::manager {

// Writes a content under a temporary name and gives it its hash name at the end. The order is
// create, write, sync_and_close, store_as; syncing before the rename keeps unsynced bytes from
// appearing under a final name. The objects descriptor is borrowed, so the Directory must stay
// open as long as the PartFile lives.
Result<PartFile, IoError> PartFile::create(const Directory& objects) {
  std::uint8_t random[8];
  if (RAND_bytes(random, sizeof random) != 1) return IoError::of_kind(IoKind::other, "no random bytes for a file name");
  std::string name = to_hex(random) + ".part";
  KD_TRY(UniqueFd file, objects.open_beneath(name, O_CREAT | O_EXCL | O_RDWR, 0600));
  return PartFile(objects.fd(), std::move(name), std::move(file));
}

PartFile::PartFile(PartFile&& other) noexcept
    : objects_fd_(other.objects_fd_), name_(std::move(other.name_)), file_(std::move(other.file_)), stored_(other.stored_) {
  // The moved-from object counts as stored, so its destructor does not delete the file now owned
  // here.
  other.stored_ = true;
}

PartFile::~PartFile() {
  file_.reset();
  if (!stored_) ::unlinkat(objects_fd_, name_.c_str(), 0);
}

Result<void, IoError> PartFile::write(std::string_view bytes) { return write_all_to_fd(file_.get(), bytes); }

Result<void, IoError> PartFile::sync_and_close() {
  if (::fsync(file_.get()) != 0) return IoError::last();
  if (!file_.close()) return IoError::last();
  return {};
}

Result<void, IoError> PartFile::store_as(const std::string& sha256) {
  if (::renameat(objects_fd_, name_.c_str(), objects_fd_, sha256.c_str()) == 0) {
    stored_ = true;
    ::fsync(objects_fd_);
    return {};
  }
  // Saved first, as the fstatat below may overwrite errno.
  IoError failed = IoError::last();
  struct stat st {};
  // stored_ stays false on this success, so the destructor deletes the duplicate part file.
  if (::fstatat(objects_fd_, sha256.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return {};
  return failed;
}

}  // namespace kd::manager
