// Security descriptors written as SDDL text, parsed into owner, group and access entries, and the
// accounts they name as this system knows them (root, users and groups by id, all other users).
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::win {

// An account of an SDDL entry as this system sees it.
struct SddlPrincipal {
  enum class Kind {
    root,          // LocalSystem, Administrators, TrustedInstaller: uid 0
    owner_rights,  // the object's owner ("OW")
    everyone,      // Users, Authenticated Users, Everyone, application packages: the "other" class
    network,       // network logons: they cannot reach local objects here, so only a deny entry is accepted
    user,          // S-1-22-1-<uid>
    group,         // S-1-22-2-<gid>
  };
  Kind kind = Kind::root;
  unsigned id = 0;  // uid or gid for user and group
  std::string sid;  // the SID string the text named

  bool operator==(const SddlPrincipal&) const = default;
};

// Permission bits of one class as in a mode: 4 read, 2 write, 1 execute (search, for a folder).
inline constexpr unsigned perm_read = 4;
inline constexpr unsigned perm_write = 2;
inline constexpr unsigned perm_execute = 1;
inline constexpr unsigned perm_all = 7;

struct SddlEntry {
  bool allow = true;
  bool object_inherit = false;     // OI
  bool container_inherit = false;  // CI
  bool inherit_only = false;       // IO: applies to new children only, not to the object itself
  std::uint32_t mask = 0;          // the access mask as Windows writes it
  unsigned perms = 0;              // the mask as read/write/execute bits
  SddlPrincipal principal;

  bool inheritable() const { return object_inherit || container_inherit; }
};

// A parsed security descriptor: what the SDDL text gives, each element mapped onto this system. An element
// that cannot be expressed here is a parse error, never dropped.
struct SddlSecurity {
  std::optional<SddlPrincipal> owner;
  std::optional<SddlPrincipal> group;
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<SddlEntry> dacl;
};

// The SID strings of the accounts that are root here.
inline constexpr std::string_view sid_local_system = "S-1-5-18";
inline constexpr std::string_view sid_administrators = "S-1-5-32-544";
inline constexpr std::string_view sid_trusted_installer =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view sid_users = "S-1-5-32-545";

// The account that a SID string or SDDL abbreviation ("SY", "BA", ...) stands for, or none.
std::optional<SddlPrincipal> principal_of_sid(std::string_view sid);

// The mask as read/write/execute bits; none when it holds a right that has no counterpart here.
std::optional<unsigned> perms_of_mask(std::uint32_t mask);

// Parses SDDL text. Errors are of kind invalid input; "text contains NUL" for a NUL.
Result<SddlSecurity, IoError> sddl_to_security_descriptor(std::string_view sddl);

}  // namespace kd::win
