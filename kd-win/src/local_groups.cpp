// Local groups created with groupadd and filled with usermod, each change looked up first.
#include "kd/win/accounts.hpp"

#include "kd/win/security.hpp"

#include <fmt/format.h>

namespace kd::win {
namespace {

// groupadd's exit code when the name is taken (another process created the group meanwhile).
constexpr int groupadd_name_in_use = 9;

// ".\ann" gives "ann"; a name without a backslash is returned whole. The result is a view into the
// argument and must not outlive it.
std::string_view plain_user_name(std::string_view member) {
  auto slash = member.find('\\');
  return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

}  // namespace

// True means that this call created the group, false that it was there already, whether found by
// the lookup or reported by groupadd.
Result<bool, IoError> create_local_group(std::string_view name, std::string_view comment, CommandRunner& runner) {
  KD_CHECK(check_no_nul(name));
  KD_CHECK(check_no_nul(comment));
  // groupadd would read a name starting with "-" as an option.
  if (name.empty() || name.front() == '-') return IoError::of_kind(IoKind::invalid_input, "invalid group name");
  KD_TRY(auto existing, find_group(name));
  if (existing) return false;
  KD_TRY(auto out, runner.run(groupadd_program, {std::string(name)}));
  if (out.exit_code == groupadd_name_in_use) return false;
  if (out.exit_code != 0) return command_failure(groupadd_program, out);
  return true;
}

// True means that the membership was added, false that it existed. Group and user are both looked
// up before usermod runs, so a missing one gives not_found with its name instead of a bare exit
// code.
Result<bool, IoError> add_local_group_member(std::string_view group_name, std::string_view member, CommandRunner& runner) {
  KD_CHECK(check_no_nul(group_name));
  KD_CHECK(check_no_nul(member));
  if (auto slash = member.find('\\'); slash != std::string_view::npos) {
    auto domain = member.substr(0, slash);
    // Only "." and this computer's own name may stand before the backslash. Without this test, an
    // account of another domain would be mistaken for the local user of the same name.
    if (domain != "." && domain != computer_name())
      return IoError::of_kind(IoKind::not_found, fmt::format("the account {} is not an account of this computer", member));
  }
  auto user_name = plain_user_name(member);
  if (user_name.empty() || user_name.front() == '-' || group_name.empty() || group_name.front() == '-')
    return IoError::of_kind(IoKind::invalid_input, "invalid account name");
  KD_TRY(auto grp, find_group(group_name));
  if (!grp) return IoError::of_kind(IoKind::not_found, fmt::format("the group {} does not exist", group_name));
  KD_TRY(auto user, find_user(user_name));
  if (!user) return IoError::of_kind(IoKind::not_found, fmt::format("the user {} does not exist", user_name));
  KD_TRY(bool member_already, user_in_group(*user, grp->id));
  if (member_already) return false;
  // "-a" matters: "-G" alone would replace the user's supplementary groups with this single one.
  KD_TRY(auto out, runner.run(usermod_program, {"-aG", std::string(group_name), std::string(user_name)}));
  if (out.exit_code != 0) return command_failure(usermod_program, out);
  return true;
}

}  // namespace kd::win
