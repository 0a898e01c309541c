// POSIX ACLs built from SDDL entries and written through libacl.
#include "posix_acl.hpp"

#include <acl/libacl.h>
#include <fmt/format.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kd::win::detail {
namespace {

// Read and execute without write give "r-x", the form acl_from_text expects.
std::string perm_text(unsigned p) {
  std::string s = "---";
  if (p & perm_read) s[0] = 'r';
  if (p & perm_write) s[1] = 'w';
  if (p & perm_execute) s[2] = 'x';
  return s;
}

unsigned permset_bits(acl_entry_t entry) {
  acl_permset_t ps;
  if (acl_get_permset(entry, &ps) != 0) return 0;
  unsigned p = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) p |= perm_read;
  if (acl_get_perm(ps, ACL_WRITE) == 1) p |= perm_write;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) p |= perm_execute;
  return p;
}

// Frees the ACL on every return path. A copy would free it a second time, so holders stay local to
// one function.
struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// The entries of an ACL read back by libacl.
Result<ReadAcl, IoError> read_entries(acl_t acl) {
  ReadAcl out;
  acl_entry_t entry;
  // acl_get_entry returns 1 as long as there is an entry. An ACL without entries leaves present
  // false, which is how a folder without a default ACL looks.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    out.present = true;
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return IoError::last();
    unsigned p = permset_bits(entry);
    if (tag == ACL_USER_OBJ) out.perms.user_obj |= p;
    if (tag == ACL_GROUP_OBJ) out.perms.group_obj |= p;
    if (tag == ACL_OTHER) out.perms.other |= p;
    // The mask is kept apart and not applied: the group and named permissions are the stored ones,
    // and the effective ones are these combined with the mask.
    if (tag == ACL_MASK) out.mask = p;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      // libacl returns an allocated copy of the id, which has to be freed once the value is taken.
      void* q = acl_get_qualifier(entry);
      if (!q) return IoError::last();
      unsigned id = tag == ACL_USER ? static_cast<unsigned>(*static_cast<uid_t*>(q)) : *static_cast<gid_t*>(q);
      acl_free(q);
      if (tag == ACL_USER) out.perms.users[id] |= p;
      else out.perms.groups[id] |= p;
    }
  }
  return out;
}

// Adds the entries of the parent folder's default ACL (what an unprotected object inherits).
Result<void, IoError> merge_parent_default(const std::string& parent, ClassPerms& perms) {
  // Permissions are only ever added here. A parent without a default ACL gives empty entries and
  // changes nothing.
  KD_TRY(auto inherited, read_acl(parent, true));
  perms.user_obj |= inherited.perms.user_obj;
  perms.group_obj |= inherited.perms.group_obj;
  perms.other |= inherited.perms.other;
  for (const auto& [uid, p] : inherited.perms.users) perms.users[uid] |= p;
  for (const auto& [gid, p] : inherited.perms.groups) perms.groups[gid] |= p;
  return {};
}

Result<void, IoError> set_acl(const std::string& path, const ClassPerms& perms, acl_type_t type) {
  AclHolder h;
  h.acl = acl_from_text(perms.text().c_str());
  if (!h.acl) return IoError::last();
  if (acl_set_file(path.c_str(), type, h.acl) != 0) return IoError::last();
  return {};
}

}  // namespace

// A named user or group counts even with no permissions, because its entry still has to be
// written.
bool ClassPerms::empty() const {
  return user_obj == 0 && group_obj == 0 && other == 0 && users.empty() && groups.empty();
}

// Builds the text for acl_from_text. Owner rw, group r and user 1000 rw give
// "u::rw-,g::r--,o::---,u:1000:rw-,m::rw-".
std::string ClassPerms::text() const {
  std::string t = fmt::format("u::{},g::{},o::{}", perm_text(user_obj), perm_text(group_obj), perm_text(other));
  // The mask limits the owning group and all named entries, so it is the union of their
  // permissions and cuts none of them. It is written only with named entries, which require one.
  unsigned mask = group_obj;
  for (const auto& [uid, p] : users) {
    t += fmt::format(",u:{}:{}", uid, perm_text(p));
    mask |= p;
  }
  for (const auto& [gid, p] : groups) {
    t += fmt::format(",g:{}:{}", gid, perm_text(p));
    mask |= p;
  }
  if (!users.empty() || !groups.empty()) t += fmt::format(",m::{}", perm_text(mask));
  return t;
}

// Called once for the object's own ACL and once for the default ACL of a folder. Entries for the
// same principal add up, so their order does not matter.
ClassPerms class_perms(const std::vector<SddlEntry>& entries, bool default_acl, uid_t owner, gid_t group,
                       bool is_dir) {
  using K = SddlPrincipal::Kind;
  ClassPerms c;
  for (const auto& e : entries) {
    if (!e.allow) continue;  // only network deny entries are accepted, and nothing here is reached that way
    // An inheritable entry that is not inherit-only passes in both modes and so ends up in both
    // ACLs.
    if (default_acl ? !e.inheritable() : e.inherit_only) continue;
    unsigned p = e.perms;
    // Listing a folder goes with passing through it (on the other system everyone may traverse).
    if (is_dir && (p & perm_read)) p |= perm_execute;
    const auto& who = e.principal;
    switch (who.kind) {
      case K::root:
        if (owner == 0) c.user_obj |= p;  // root needs no entry of its own otherwise
        break;
      case K::owner_rights:
        c.user_obj |= p;
        break;
      case K::everyone:
        c.other |= p;
        break;
      case K::user:
        // The owner's own entry is matched before any named one, so a named entry for the owner
        // would have no effect; its permissions go to user_obj instead.
        if (who.id == owner) c.user_obj |= p;
        else c.users[who.id] |= p;
        break;
      case K::group:
        if (who.id == group) c.group_obj |= p;
        else c.groups[who.id] |= p;
        break;
      case K::network:
        break;
    }
  }
  // Everybody belongs to "all users": the owner and every group keep what all users have.
  c.user_obj |= c.other;
  // An access check stops at the matching class and does not go on to "other". With read for
  // everyone and write for user 1000, that user would have only write without this step, and has
  // both with it.
  c.group_obj |= c.other;
  for (auto& [uid, p] : c.users) p |= c.other;
  for (auto& [gid, p] : c.groups) p |= c.other;
  return c;
}

Result<ReadAcl, IoError> read_acl(const std::string& path, bool default_acl) {
  AclHolder h;
  h.acl = acl_get_file(path.c_str(), default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
  if (!h.acl) {
    // A file system without ACLs reads as an ACL that is not present, not as a failure.
    if (errno == ENOTSUP) return ReadAcl{};
    return IoError::last();
  }
  return read_entries(h.acl);
}

Result<void, IoError> write_access_acl(int fd, const ClassPerms& perms) {
  AclHolder h;
  h.acl = acl_from_text(perms.text().c_str());
  if (!h.acl) return IoError::last();
  if (acl_set_fd(fd, h.acl) != 0) return IoError::last();
  return {};
}

// acl_set_fd writes only the access ACL, so the default ACL is set through the descriptor's path
// under /proc.
Result<void, IoError> write_default_acl(int fd, const ClassPerms& perms) {
  return set_acl(fd_path(fd), perms, ACL_TYPE_DEFAULT);
}

std::filesystem::path without_trailing_slash(const std::filesystem::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Leads to the open object itself, even if its name now belongs to something else. The path holds
// only in this process and while the descriptor is open.
std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Replaces the ACLs of the open object with those of the SDDL. Without protect, the parent's
// default ACL is added; with it, parent is not read.
Result<void, IoError> apply_dacl(int fd, const SddlSecurity& sec, bool protect, const std::string& parent) {
  struct stat st;
  if (fstat(fd, &st) != 0) return IoError::last();
  bool is_dir = S_ISDIR(st.st_mode);
  // The actual owner and group decide which entries become the plain owner and group permissions
  // and which become named ones.
  ClassPerms access = class_perms(sec.dacl, false, st.st_uid, st.st_gid, is_dir);
  ClassPerms inherited;
  if (is_dir) inherited = class_perms(sec.dacl, true, st.st_uid, st.st_gid, is_dir);
  if (!protect) {
    KD_CHECK(merge_parent_default(parent, access));
    if (is_dir) KD_CHECK(merge_parent_default(parent, inherited));
  }
  std::string path = fd_path(fd);
  KD_CHECK(set_acl(path, access, ACL_TYPE_ACCESS));
  if (!is_dir) return {};
  // No inheritable permissions means removing an old default ACL, which would otherwise go on
  // shaping new children. Writing an empty one instead would give those children no permissions at
  // all.
  if (inherited.empty()) {
    if (acl_delete_def_file(path.c_str()) != 0 && errno != ENOTSUP) return IoError::last();
    return {};
  }
  return set_acl(path, inherited, ACL_TYPE_DEFAULT);
}

}  // namespace kd::win::detail
