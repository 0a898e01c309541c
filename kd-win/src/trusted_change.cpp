// Whether only trusted accounts (root) can change a path: its owner, its access list, and every folder above.
#include "kd/win/security.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kd::win {
namespace {

// The rights of a Windows access mask that read/write/execute permissions give here.
struct WantedPerms {
  unsigned perms = 0;
  bool generic_all = false;  // an entry holding every permission counts as holding "all access"
  bool matches(unsigned p) const { return (p & perms) != 0 || (generic_all && p == perm_all); }
};

WantedPerms wanted_of_mask(std::uint32_t mask) {
  WantedPerms w;
  if (mask & (0x00000001 | 0x80000000)) w.perms |= perm_read;
  if (mask & (0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 | 0x40000000)) w.perms |= perm_write;
  if (mask & (0x00000020 | 0x20000000)) w.perms |= perm_execute;
  w.generic_all = (mask & 0x10000000) != 0;
  return w;
}

unsigned mode_class(mode_t mode, int shift) { return (mode >> shift) & 7; }

unsigned entry_perms(acl_entry_t entry) {
  acl_permset_t ps;
  if (acl_get_permset(entry, &ps) != 0) return perm_all;
  unsigned p = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) p |= perm_read;
  if (acl_get_perm(ps, ACL_WRITE) == 1) p |= perm_write;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) p |= perm_execute;
  return p;
}

// Whether no account but root holds a wanted permission on this one object (its own access ACL; what a
// default ACL passes on to children does not apply to the object itself).
Result<bool, IoError> only_root_on(const std::string& path, const WantedPerms& wanted, bool& is_link) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return IoError::last();
  if (st.st_uid != 0) return false;
  is_link = S_ISLNK(st.st_mode);
  if (is_link) return true;  // a link's own bits mean nothing; where it leads is checked on its own
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (errno != ENOTSUP) return IoError::last();
    if (st.st_gid != 0 && wanted.matches(mode_class(st.st_mode, 3))) return false;
    return !wanted.matches(mode_class(st.st_mode, 0));
  }
  unsigned mask = perm_all;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) mask = entry_perms(entry);
  }
  bool ok = true;
  for (int which = ACL_FIRST_ENTRY; ok && acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) {
      ok = false;
      break;
    }
    unsigned p = entry_perms(entry);
    if (tag == ACL_OTHER) {
      ok = !wanted.matches(p);
    } else if (tag == ACL_GROUP_OBJ) {
      ok = st.st_gid == 0 || !wanted.matches(p & mask);
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(entry);
      unsigned id = 1;
      if (q) id = tag == ACL_USER ? static_cast<unsigned>(*static_cast<uid_t*>(q)) : *static_cast<gid_t*>(q);
      if (q) acl_free(q);
      ok = id == 0 || !wanted.matches(p & mask);
    }
  }
  acl_free(acl);
  return ok;
}

// The path and every folder above it up to "/"; the folders above need only be safe from writing, since
// writing a folder is what lets an account rename or replace what is in it.
Result<bool, IoError> chain_is_trusted(const std::filesystem::path& path, const WantedPerms& wanted, bool& had_link) {
  WantedPerms writing{perm_write, true};
  bool first = true;
  for (auto p = path;; p = p.parent_path()) {
    bool is_link = false;
    KD_TRY(bool ok, only_root_on(p.string(), first ? wanted : writing, is_link));
    if (!ok) return false;
    had_link = had_link || is_link;
    first = false;
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return true;
}

}  // namespace

Result<bool, IoError> only_trusted_can_change(const std::filesystem::path& path, std::uint32_t mask) {
  KD_CHECK(check_no_nul(path.native()));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  auto lexical = absolute.lexically_normal();
  if (lexical.has_relative_path() && lexical.filename().empty()) lexical = lexical.parent_path();
  auto wanted = wanted_of_mask(mask);
  bool had_link = false;
  KD_TRY(bool ok, chain_is_trusted(lexical, wanted, had_link));
  if (!ok) return false;
  // A link or ".." on the way: the place the path really leads to must be just as safe.
  char resolved[PATH_MAX];
  if (!realpath(absolute.c_str(), resolved)) return IoError::last();
  if (!had_link && lexical == resolved) return true;
  bool again = false;
  return chain_is_trusted(resolved, wanted, again);
}

}  // namespace kd::win
