// Control socket instances: the single-Manager lock, the socket's mode and group, bind and listen.
#include "kd/win/pipe_instance.hpp"

#include "kd/win/pipe_name.hpp"
#include "kd/win/sddl.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kd::win {

class PipeInstanceBuilder {
 public:
  static Result<PipeInstance, IoError> build(const std::string& path, const SocketAccess& access, bool first);
};

namespace {

constexpr mode_t socket_folder_mode = 0755;
constexpr mode_t lock_file_mode = 0644;  // any later Manager, whoever runs it, must be able to try the lock

// Connecting takes write permission, and a client is only useful when it may write requests: read-only
// access gives nothing on a socket.
unsigned socket_perms(unsigned perms) { return (perms & perm_write) ? (perm_read | perm_write) : 0; }

IoError sddl_refused(std::string what) {
  return IoError::of_kind(IoKind::invalid_input, fmt::format("invalid SDDL for a socket: {}", what));
}

Result<void, IoError> ensure_socket_folder(const std::string& path) {
  auto folder = std::filesystem::path(path).parent_path();
  if (folder != socket_folder) return {};
  if (mkdir(folder.c_str(), socket_folder_mode) == 0) {
    if (chmod(folder.c_str(), socket_folder_mode) != 0) return IoError::last();  // whatever the umask
  } else if (errno != EEXIST) {
    return IoError::last();
  }
  return {};
}

}  // namespace

Result<SocketAccess, IoError> socket_access_of_sddl(std::string_view sddl) {
  KD_TRY(auto sec, sddl_to_security_descriptor(sddl));
  if (!sec.has_dacl) return sddl_refused("no DACL");
  using K = SddlPrincipal::Kind;
  const uid_t self = geteuid();
  unsigned user = 0, group = 0, other = 0;
  std::optional<gid_t> group_id;
  for (const auto& e : sec.dacl) {
    if (!e.allow || e.inherit_only) continue;
    unsigned p = socket_perms(e.perms);
    switch (e.principal.kind) {
      case K::root:
        if (self == 0) user |= p;  // root connects anyway
        break;
      case K::owner_rights:
        user |= p;
        break;
      case K::user:
        if (e.principal.id != self) return sddl_refused(fmt::format("{} is not the socket's owner", e.principal.sid));
        user |= p;
        break;
      case K::group:
        if (group_id && *group_id != e.principal.id) return sddl_refused("a socket has one group only");
        group_id = e.principal.id;
        group |= p;
        break;
      case K::everyone:
        other |= p;
        break;
      case K::network:
        break;  // a Unix socket has no network clients
    }
  }
  // Without a group of its own the socket belongs to root's group, whose members administer the system.
  if (!group_id) group = perm_read | perm_write;
  SocketAccess access;
  access.mode = static_cast<mode_t>((user << 6) | ((group | other) << 3) | other);
  access.group = group_id.value_or(0);
  return access;
}

Result<PipeInstance, IoError> PipeInstanceBuilder::build(const std::string& path, const SocketAccess& access, bool first) {
  PipeInstance inst;
  if (first) {
    auto lock_path = socket_lock_path(path);
    inst.lock_.reset(open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, lock_file_mode));
    if (!inst.lock_.valid()) return IoError::last();
    struct stat lock_st;
    if (fstat(inst.lock_.get(), &lock_st) == 0 && lock_st.st_uid == geteuid() && (lock_st.st_mode & 07777) != lock_file_mode)
      fchmod(inst.lock_.get(), lock_file_mode);  // a restrictive umask must not lock other Managers out
    if (flock(inst.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return IoError::from_errno(EACCES);  // another Manager holds it
      return IoError::last();
    }
    // Whatever socket file is there belongs to a Manager that has ended.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && unlink(path.c_str()) != 0) return IoError::last();
  }

  inst.listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!inst.listener_.valid()) return IoError::last();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return IoError::from_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(inst.listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return IoError::last();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return IoError::last();
  inst.socket_path_ = path;
  inst.socket_dev_ = st.st_dev;
  inst.socket_ino_ = st.st_ino;
  if (!first) inst.socket_ino_ = 0;  // only the lock holder removes the file
  auto fail = [&](IoError e) -> Result<PipeInstance, IoError> {
    unlink(path.c_str());  // the file this call bound
    inst.socket_ino_ = 0;
    return e;
  };
  if (!S_ISSOCK(st.st_mode)) return fail(IoError::from_errno(EEXIST));
  // Connecting needs write permission on the file; nobody can connect before listen() anyway.
  if (fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), access.group, AT_SYMLINK_NOFOLLOW) != 0) {
    // A Manager that is not root keeps its own group when the socket would go to root's group.
    if (!(errno == EPERM && access.group == 0 && geteuid() != 0)) return fail(IoError::last());
  }
  if (chmod(path.c_str(), access.mode) != 0) return fail(IoError::last());
  if (listen(inst.listener_.get(), SOMAXCONN) != 0) return fail(IoError::last());
  return inst;
}

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  if (this != &other) {
    remove_socket_file();
    lock_ = std::move(other.lock_);
    listener_ = std::move(other.listener_);
    socket_path_ = std::move(other.socket_path_);
    socket_dev_ = other.socket_dev_;
    socket_ino_ = other.socket_ino_;
  }
  return *this;
}

PipeInstance::~PipeInstance() { remove_socket_file(); }

void PipeInstance::remove_socket_file() {
  if (!lock_.valid() || socket_ino_ == 0) return;
  struct stat st;
  if (lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    unlink(socket_path_.c_str());
  socket_ino_ = 0;
}

Result<PipeInstance, IoError> create_pipe_instance(std::string_view pipe_name, std::string_view sddl, bool first_instance) {
  KD_TRY(auto access, socket_access_of_sddl(sddl));
  auto path = pipe_socket_path(pipe_name);
  if (!path) return IoError::of_kind(IoKind::invalid_input, "invalid pipe name");
  KD_CHECK(ensure_socket_folder(*path));
  return PipeInstanceBuilder::build(*path, access, first_instance);
}

bool is_pipe_in_use(const IoError& error) { return error.kind() == IoKind::os && error.os_code() == EACCES; }

}  // namespace kd::win
