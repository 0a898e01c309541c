// Kinds of I/O errors and their short descriptions.
#include "kd/io_kind_text.hpp"

#include <cerrno>

namespace kd {

// Maps an error to a short fixed description, either from an errno value or from an `IoError`,
// whose system errors go through the errno table while its other kinds have texts of their own.
// Several codes may share one text, so the text cannot be turned back into a code. The returned
// views point at string literals and stay valid for the whole run.
std::string_view io_kind_text(int errno_value) {
  switch (errno_value) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    // On Linux EAGAIN has the same value, so it lands here too; a separate case for it would not
    // compile.
    case EWOULDBLOCK: return "operation would block";
    // Kept apart from ENOENT here, although `IoError::is_not_found` treats both as not found.
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case EINPROGRESS: return "in progress";
    case EMFILE:
    case ENFILE: return "too many open files";
    case EIO: return "input/output error";
    default: return "other error";
  }
}

// Only the `os` kind carries an errno value worth looking up; the remaining kinds are described by
// kind alone, without the error's own text.
std::string_view io_kind_text(const IoError& error) {
  switch (error.kind()) {
    case IoKind::os: return io_kind_text(error.os_code());
    case IoKind::not_found: return "entity not found";
    case IoKind::invalid_input: return "invalid input parameter";
    case IoKind::invalid_data: return "invalid data";
    case IoKind::permission_denied: return "permission denied";
    case IoKind::other: return "other error";
  }
  // Reached only by a kind without a case above. With no default in the switch, the compiler can
  // warn when a new kind is not handled.
  return "other error";
}

}  // namespace kd
