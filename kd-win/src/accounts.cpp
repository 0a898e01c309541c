// SID strings of users and groups, and lookups in the system user and group databases.
#include "kd/win/accounts.hpp"

#include "kd/win/sddl.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace kd::win {
namespace {

// Translates account names and ids into SID strings and answers membership questions from the
// system's user and group databases. The find functions all go through one lookup template, which
// grows the buffer and separates "no such account" from a real error. Name lookups try the fixed
// well-known names first, then users, then groups. Names are checked for NUL before they become C
// strings, since a C call would stop at the NUL and look up a shorter name.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The getpwnam_r family may report a missing entry as 0 with no result or as one of these codes,
// so they count as "none" and not as a failure.
bool not_found_code(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

template <class Entry, class Call>
Result<std::optional<AccountEntry>, IoError> lookup(Call call) {
  std::vector<char> buf(16384);
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &found);
    // ERANGE means that the entry did not fit. The buffer grows fourfold from 16384 bytes up to
    // 16777216 (five steps); ERANGE at that size is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (!found) {
      if (not_found_code(rc)) return std::optional<AccountEntry>();
      return IoError::from_errno(rc);
    }
    // The entry's strings point into buf, so the name has to be copied before buf is destroyed.
    AccountEntry a;
    if constexpr (std::is_same_v<Entry, passwd>) {
      a.id = entry.pw_uid;
      a.primary_gid = entry.pw_gid;
      a.name = entry.pw_name;
    } else {
      a.id = entry.gr_gid;
      a.name = entry.gr_name;
    }
    return std::optional<AccountEntry>(std::move(a));
  }
}

struct WellKnown {
  std::string_view domain;
  std::string_view name;
  std::string_view sid;
};
constexpr WellKnown well_known_accounts[] = {
    {"NT AUTHORITY", "SYSTEM", sid_local_system},
    {"NT AUTHORITY", "LocalSystem", sid_local_system},
    {"BUILTIN", "Administrators", sid_administrators},
    {"BUILTIN", "Users", sid_users},
};

}  // namespace

std::string user_sid_string(uid_t uid) {
  // Root shares its SID with the well-known name "SYSTEM". Groups have no such case: gid 0 gives
  // "S-1-22-2-0".
  if (uid == 0) return std::string(sid_local_system);
  return fmt::format("S-1-22-1-{}", uid);
}

std::string group_sid_string(gid_t gid) { return fmt::format("S-1-22-2-{}", gid); }

std::string computer_name() {
  // The zeroed buffer and the byte held back keep the name terminated even if gethostname() cuts
  // it short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

Result<std::optional<AccountEntry>, IoError> find_user(std::string_view name) {
  KD_CHECK(check_no_nul(name));
  std::string n(name);
  return lookup<passwd>([&](passwd* e, char* b, std::size_t s, passwd** r) { return getpwnam_r(n.c_str(), e, b, s, r); });
}

Result<std::optional<AccountEntry>, IoError> find_user_by_id(uid_t uid) {
  return lookup<passwd>([&](passwd* e, char* b, std::size_t s, passwd** r) { return getpwuid_r(uid, e, b, s, r); });
}

Result<std::optional<AccountEntry>, IoError> find_group(std::string_view name) {
  KD_CHECK(check_no_nul(name));
  std::string n(name);
  return lookup<group>([&](group* e, char* b, std::size_t s, group** r) { return getgrnam_r(n.c_str(), e, b, s, r); });
}

Result<std::optional<std::string>, IoError> lookup_account_sid(std::string_view account_name) {
  KD_CHECK(check_no_nul(account_name));
  std::string_view domain, name = account_name;
  if (auto slash = account_name.find('\\'); slash != std::string_view::npos) {
    domain = account_name.substr(0, slash);
    name = account_name.substr(slash + 1);
  }
  // Runs before the databases, so a local user named "system" is found as S-1-5-18 when no domain
  // is given. With the computer name or "." in front, the table does not match and the databases
  // decide.
  for (const auto& w : well_known_accounts) {
    if (iequals(w.name, name) && (domain.empty() || iequals(w.domain, domain))) return std::optional<std::string>(w.sid);
  }
  // Any other domain gives none without a database query.
  bool local = domain.empty() || domain == "." || iequals(domain, computer_name());
  if (!local || name.empty()) return std::optional<std::string>();
  KD_TRY(auto user, find_user(name));
  if (user) return std::optional<std::string>(user_sid_string(user->id));
  KD_TRY(auto grp, find_group(name));
  if (grp) return std::optional<std::string>(group_sid_string(grp->id));
  return std::optional<std::string>();
}

Result<std::optional<std::string>, IoError> account_name_of_uid(uid_t uid) {
  KD_TRY(auto user, find_user_by_id(uid));
  if (!user) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format("{}\\{}", computer_name(), user->name));
}

Result<std::string, IoError> current_user_sid_string() { return user_sid_string(geteuid()); }

Result<bool, IoError> user_in_group(const AccountEntry& user, gid_t gid) {
  if (user.primary_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // A negative result means that the array was too small; count then normally holds the number
    // needed, so 100 groups against 64 places lead to a second call with 100.
    if (getgrouplist(user.name.c_str(), user.primary_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Doubling covers a count that did not rise, which would otherwise repeat the same call
    // forever.
    if (static_cast<std::size_t>(count) <= groups.size()) groups.resize(groups.size() * 2);
    else groups.resize(static_cast<std::size_t>(count));
    // Ends the growth with an error instead of answering from an incomplete list.
    if (groups.size() > 65536) return IoError::from_errno(ERANGE);
  }
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace kd::win
