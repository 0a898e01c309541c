// Building the control socket's SDDL text with the operators group's SID.
#include "service/control_pipe_sddl.hpp"

#include "kd/io_error.hpp"
#include "kd/log.hpp"

#include <fmt/format.h>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kd::manager {

namespace {

constexpr std::string_view base_sddl = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr unsigned operators_access_mask = 0x120083;

}  // namespace

std::string control_pipe_sddl() {
  std::string sddl(base_sddl);
  std::string name(operators_group_name);
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    kd::log::warn("kelvando_manager::control",
                  fmt::format("Cannot look up the \"{}\" group ({})", name, IoError::from_errno(rc).text()));
    return sddl;
  }
  if (found == nullptr) return sddl;
  sddl += fmt::format("(A;;0x{:x};;;S-1-22-2-{})", operators_access_mask, found->gr_gid);
  return sddl;
}

}  // namespace kd::manager
