// Building the control socket's SDDL text with the operators group's SID.
#include "service/control_pipe_sddl.hpp"

#include "kd/log.hpp"
#include "kd/win/accounts.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace {

// Starts from a fixed list of access entries and appends one for the operators group only when its
// lookup succeeds and finds it; otherwise the fixed list is the whole text.
constexpr std::string_view base_sddl = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr unsigned operators_access_mask = 0x120083;

}  // namespace

std::string control_pipe_sddl() {
  std::string sddl(base_sddl);
  auto group = kd::win::find_group(kd::win::operators_group_name);
  if (!group) {
    kd::log::warn("kelvando_manager::control", fmt::format("Cannot look up the \"{}\" group ({})",
                                                           kd::win::operators_group_name, group.error().text()));
    return sddl;
  }
  if (!*group) return sddl;
  // The mask goes in as hex, giving "0x120083" before the SID; appending keeps the deny entry
  // first.
  sddl += fmt::format("(A;;0x{:x};;;{})", operators_access_mask, kd::win::group_sid_string((*group)->id));
  return sddl;
}

}  // namespace kd::manager
