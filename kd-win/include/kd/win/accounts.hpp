// Accounts and their SID strings (root "S-1-5-18", users "S-1-22-1-<uid>", groups "S-1-22-2-<gid>"), the
// system user and group databases, and local groups created and filled through groupadd and usermod.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/win/command_runner.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kd::win {

// The accounts of this system.
inline constexpr std::string_view operators_group_name = "kelvando-operators";
inline constexpr std::string_view service_user_name = "kelvando";
inline constexpr std::string_view database_user_name = "kelvando-database";

inline constexpr std::string_view groupadd_program = "/usr/sbin/groupadd";
inline constexpr std::string_view usermod_program = "/usr/sbin/usermod";

std::string user_sid_string(uid_t uid);
std::string group_sid_string(gid_t gid);

// gethostname(), the domain part of account names.
std::string computer_name();

// The SID string of an account name: a user or group name, optionally after "<computer name>\" or ".\",
// and the well-known names "SYSTEM", "Administrators", "Users" (also after "NT AUTHORITY\" or "BUILTIN\").
// Users are found before groups. None when no account has the name.
Result<std::optional<std::string>, IoError> lookup_account_sid(std::string_view account_name);

// A user or group of the system databases, none when there is none of that name or id.
struct AccountEntry {
  unsigned id = 0;
  unsigned primary_gid = 0;  // users only
  std::string name;
};
Result<std::optional<AccountEntry>, IoError> find_user(std::string_view name);
Result<std::optional<AccountEntry>, IoError> find_user_by_id(uid_t uid);
Result<std::optional<AccountEntry>, IoError> find_group(std::string_view name);

// "<computer name>\<user>" for a user id, none when the user database does not know it.
Result<std::optional<std::string>, IoError> account_name_of_uid(uid_t uid);

// The SID string of the user the process runs as (its effective uid).
Result<std::string, IoError> current_user_sid_string();

// Whether the user is a member of the group, as primary group or supplementary group (getgrouplist).
Result<bool, IoError> user_in_group(const AccountEntry& user, gid_t gid);

// Creates a local group with groupadd: true when created, false when it existed already (looked up first).
// The comment has no place in the group database and is not stored.
Result<bool, IoError> create_local_group(std::string_view name, std::string_view comment,
                                         CommandRunner& runner = system_command_runner());

// Adds a user (plain or "<computer name>\<user>") to a group with usermod -aG: true when added, false when
// it was a member already. A missing user or group is an error.
Result<bool, IoError> add_local_group_member(std::string_view group, std::string_view member,
                                             CommandRunner& runner = system_command_runner());

}  // namespace kd::win
