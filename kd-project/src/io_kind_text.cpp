// Kinds of I/O errors and their short descriptions.
#include "io_kind_text.hpp"

#include <cerrno>

namespace kd::project {

// Maps an errno value to a fixed phrase through one switch; the phrases are literals, so the
// returned view stays valid for the whole run, and a value without a case, 0 included, gives the
// default.
std::string_view io_kind_text(int errno_value) {
  switch (errno_value) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOMEM: return "out of memory";
    case EINTR: return "operation interrupted";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case EINVAL: return "invalid input parameter";
    case EIO: return "input/output error";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    // On Linux EAGAIN is the same number, so it lands here too.
    case EWOULDBLOCK: return "operation would block";
    case ETIMEDOUT: return "timed out";
    case ENAMETOOLONG: return "invalid filename";
    case ESTALE: return "stale network file handle";
    default: return "other error";
  }
}

}  // namespace kd::project
