// Reading and creating the machine key file.
#include "machine_key.hpp"

#include "kd/win/accounts.hpp"
#include "kd/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kd::win::detail {
namespace {

constexpr mode_t machine_key_mode = 0640;  // root and the service's group

// Keeps "permission denied" apart and turns every other kind into "other". It is applied last,
// after load_machine_key has looked at the original error code.
IoError key_error(const std::filesystem::path& path, const IoError& e) {
  return IoError::of_kind(e.is_permission_denied() ? IoKind::permission_denied : IoKind::other,
                          fmt::format("cannot read the machine key {} ({})", path.string(), e.text()));
}

// read may deliver fewer bytes than asked for, so it is repeated until n are there. An end of file
// before that is an error, never a partly filled key.
Result<void, IoError> read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoError::last();
    if (r == 0) return IoError::of_kind(IoKind::invalid_data, "the file is too short");
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Result<void, IoError> write_all(int fd, const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return IoError::last();
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Result<MachineKey, IoError> read_key(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; the type test below then
  // refuses it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return IoError::last();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return IoError::last();
  // The size must match exactly: a longer file is refused rather than having its first 32 bytes
  // taken as the key.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(machine_key_bytes))
    return IoError::of_kind(IoKind::invalid_data, "not a key file of 32 bytes");
  // The forbidden bits are 027: mode 0640 has none of them, 0660 has 020 and 0644 has 004, so both
  // of these are refused.
  if (st.st_mode & (S_IWGRP | S_IRWXO))
    return IoError::of_kind(IoKind::invalid_data, "other users can read or change it; it must be mode 0640 or stricter");
  MachineKey key;
  KD_CHECK(read_exact(fd.get(), key.data(), key.size()));
  return key;
}

// Writes a new key under a temporary name and links it into place, so that of two processes creating the
// key at once both end up with the same one.
Result<MachineKey, IoError> create_key(const std::filesystem::path& path) {
  // Creates just the last folder level; a missing level above it makes mkdir fail.
  auto folder = path.parent_path();
  if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return IoError::last();
  MachineKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return IoError::of_kind(IoKind::other, "no random bytes for the machine key");
  unsigned char tag[8];
  RAND_bytes(tag, sizeof tag);
  auto temp = path;
  temp += fmt::format(".new-{}-{:02x}{:02x}{:02x}{:02x}", getpid(), tag[0], tag[1], tag[2], tag[3]);
  // O_EXCL refuses a temporary name already in use. The file stays 0600 while it is written and
  // gets its wider mode only at the end.
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return IoError::last();
  // The steps sit in a lambda so that each failure comes back to the one unlink below. The error
  // is stored in the result by then, so unlink cannot disturb the EEXIST test.
  auto result = [&]() -> Result<void, IoError> {
    KD_CHECK(write_all(fd.get(), key.data(), key.size()));
    // The group is set before the mode, so that the group read permission of 0640 is not given to
    // the process's own group first.
    if (geteuid() == 0) {
      auto service = find_group(service_user_name);
      if (service && *service && fchown(fd.get(), 0, (*service)->id) != 0) return IoError::last();
    }
    if (fchmod(fd.get(), machine_key_mode) != 0) return IoError::last();
    if (fsync(fd.get()) != 0) return IoError::last();
    // link fails with EEXIST when the key exists, where rename would replace it. Coming after
    // fsync, it gives the final name only to a completely written key.
    if (link(temp.c_str(), path.c_str()) != 0) return IoError::last();
    return {};
  }();
  unlink(temp.c_str());
  if (!result) {
    // The key made here lost the race and is wiped; the one already in place is used.
    OPENSSL_cleanse(key.data(), key.size());
    if (result.error().os_code() == EEXIST) return read_key(path);  // made by another process meanwhile
    return result.error();
  }
  // Syncing the folder makes the new name itself survive a crash, as the earlier fsync covers only
  // the file.
  UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  return key;
}

}  // namespace

// Only a missing file leads to creation. One with a wrong size, type or mode is an error and is
// left as it is, even with create set.
Result<MachineKey, IoError> load_machine_key(const std::filesystem::path& path, bool create) {
  auto key = read_key(path);
  if (!key && create && key.error().os_code() == ENOENT) key = create_key(path);
  if (!key) return key_error(path, key.error());
  return key;
}

}  // namespace kd::win::detail
