// Parsing of SDDL text into owner, group and access entries that this system can apply.
#include "kd/win/sddl.hpp"

#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kd::win {
namespace {

IoError sddl_error(std::string what) {
  return IoError::of_kind(IoKind::invalid_input, fmt::format("invalid SDDL: {}", what));
}

struct Abbreviation {
  std::string_view name;
  std::string_view sid;
};
// The account abbreviations the system's security texts use.
constexpr Abbreviation account_abbreviations[] = {
    {"SY", "S-1-5-18"},   {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
    {"WD", "S-1-1-0"},    {"NU", "S-1-5-2"},      {"OW", "S-1-3-4"},      {"AC", "S-1-15-2-1"},
};

struct RightName {
  std::string_view name;
  std::uint32_t mask;
};
constexpr RightName right_names[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"RC", 0x00020000}, {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000},
};

std::optional<unsigned> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned>(v);
}

Result<std::uint32_t, IoError> parse_rights(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint32_t v = 0;
    auto digits = text.substr(2);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (ec != std::errc() || p != digits.data() + digits.size()) return sddl_error(fmt::format("bad rights {}", text));
    return v;
  }
  if (text.empty() || text.size() % 2 != 0) return sddl_error(fmt::format("bad rights \"{}\"", text));
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto token = text.substr(i, 2);
    bool known = false;
    for (const auto& r : right_names) {
      if (r.name == token) {
        mask |= r.mask;
        known = true;
      }
    }
    if (!known) return sddl_error(fmt::format("the right {} cannot be expressed on this system", token));
  }
  return mask;
}

Result<SddlPrincipal, IoError> parse_principal(std::string_view text) {
  auto p = principal_of_sid(text);
  if (!p) return sddl_error(fmt::format("the account {} has no counterpart on this system", text));
  return *p;
}

Result<SddlEntry, IoError> parse_entry(std::string_view body) {
  // type;flags;rights;object guid;inherited object guid;account
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      fields.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 6) return sddl_error(fmt::format("the entry ({}) does not have six fields", body));
  SddlEntry e;
  if (fields[0] == "A") {
    e.allow = true;
  } else if (fields[0] == "D") {
    e.allow = false;
  } else {
    return sddl_error(fmt::format("the entry type {} cannot be expressed on this system", fields[0]));
  }
  auto flags = fields[1];
  if (flags.size() % 2 != 0) return sddl_error(fmt::format("bad entry flags {}", flags));
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    auto f = flags.substr(i, 2);
    if (f == "OI") {
      e.object_inherit = true;
    } else if (f == "CI") {
      e.container_inherit = true;
    } else if (f == "IO") {
      e.inherit_only = true;
    } else {
      return sddl_error(fmt::format("the entry flag {} cannot be expressed on this system", f));
    }
  }
  // Default ACLs reach files and subfolders alike, so inheritance is all or nothing here.
  if (e.object_inherit != e.container_inherit)
    return sddl_error("inheritance by files only or folders only cannot be expressed on this system");
  if (e.inherit_only && !e.inheritable()) return sddl_error("an inherit-only entry must be inherited");
  KD_TRY(e.mask, parse_rights(fields[2]));
  if (!fields[3].empty() || !fields[4].empty()) return sddl_error("object entries cannot be expressed on this system");
  KD_TRY(e.principal, parse_principal(fields[5]));
  auto perms = perms_of_mask(e.mask);
  if (!perms) return sddl_error(fmt::format("the rights 0x{:x} cannot be expressed on this system", e.mask));
  e.perms = *perms;
  using K = SddlPrincipal::Kind;
  if (!e.allow && e.principal.kind != K::network)
    return sddl_error(fmt::format("deny entries for {} cannot be expressed on this system", e.principal.sid));
  if (e.allow && e.principal.kind == K::network)
    return sddl_error("entries that allow network logons cannot be expressed on this system");
  if (e.allow && e.principal.kind == K::everyone && (e.perms & perm_write))
    return sddl_error(fmt::format("write access for {} is not supported: all users may only read", e.principal.sid));
  return e;
}

bool at_component(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i + 1] == ':' &&
         (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S');
}

}  // namespace

std::optional<SddlPrincipal> principal_of_sid(std::string_view sid) {
  for (const auto& a : account_abbreviations) {
    if (a.name == sid) return principal_of_sid(a.sid);
  }
  using K = SddlPrincipal::Kind;
  SddlPrincipal p;
  p.sid = std::string(sid);
  if (sid == sid_local_system || sid == sid_administrators || sid == sid_trusted_installer) {
    p.kind = K::root;
  } else if (sid == "S-1-3-4") {
    p.kind = K::owner_rights;
  } else if (sid == sid_users || sid == "S-1-5-11" || sid == "S-1-1-0" || sid == "S-1-15-2-1" ||
             sid == "S-1-15-2-2") {
    p.kind = K::everyone;
  } else if (sid == "S-1-5-2") {
    p.kind = K::network;
  } else if (sid.starts_with("S-1-22-1-") || sid.starts_with("S-1-22-2-")) {
    auto id = parse_decimal(sid.substr(9));
    if (!id || (sid.size() > 10 && sid[9] == '0')) return std::nullopt;
    p.kind = sid[7] == '1' ? K::user : K::group;
    p.id = *id;
    if (p.kind == K::user && p.id == 0) p.kind = K::root;
  } else {
    return std::nullopt;
  }
  return p;
}

std::optional<unsigned> perms_of_mask(std::uint32_t mask) {
  // Rights that only the owner or root has on this system (deleting, changing the access list or owner),
  // and those every account has (reading attributes and the security information, waiting on the object).
  constexpr std::uint32_t without_counterpart_needed = 0x00010000 | 0x00040000 | 0x00080000 | 0x00020000 |
                                                       0x00100000 | 0x00000008 | 0x00000080;
  constexpr std::uint32_t read_bits = 0x00000001 | 0x80000000;
  constexpr std::uint32_t write_bits = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 | 0x40000000;
  constexpr std::uint32_t execute_bits = 0x00000020 | 0x20000000;
  constexpr std::uint32_t generic_all = 0x10000000;
  if (mask & ~(without_counterpart_needed | read_bits | write_bits | execute_bits | generic_all)) return std::nullopt;
  unsigned perms = 0;
  if (mask & (read_bits | generic_all)) perms |= perm_read;
  if (mask & (write_bits | generic_all)) perms |= perm_write;
  if (mask & (execute_bits | generic_all)) perms |= perm_execute;
  return perms;
}

Result<SddlSecurity, IoError> sddl_to_security_descriptor(std::string_view sddl) {
  KD_CHECK(check_no_nul(sddl));
  SddlSecurity sec;
  std::size_t i = 0;
  bool seen_owner = false, seen_group = false;
  while (i < sddl.size()) {
    if (!at_component(sddl, i)) return sddl_error(fmt::format("unexpected text at offset {}", i));
    char which = sddl[i];
    i += 2;
    if (which == 'O' || which == 'G') {
      std::size_t end = i;
      while (end < sddl.size() && !at_component(sddl, end)) ++end;
      auto sid = sddl.substr(i, end - i);
      i = end;
      if ((which == 'O' && seen_owner) || (which == 'G' && seen_group))
        return sddl_error(fmt::format("{}: appears twice", which));
      KD_TRY(auto p, parse_principal(sid));
      using K = SddlPrincipal::Kind;
      if (which == 'O') {
        if (p.kind != K::root && p.kind != K::user)
          return sddl_error(fmt::format("the owner {} cannot be expressed on this system", sid));
        sec.owner = p;
        seen_owner = true;
      } else {
        if (p.kind != K::root && p.kind != K::group)
          return sddl_error(fmt::format("the group {} cannot be expressed on this system", sid));
        if (p.kind == K::root) p = SddlPrincipal{K::group, 0, p.sid};
        sec.group = p;
        seen_group = true;
      }
      continue;
    }
    if (which == 'S') return sddl_error("audit lists cannot be expressed on this system");
    if (sec.has_dacl) return sddl_error("D: appears twice");
    sec.has_dacl = true;
    // DACL flags, then entries.
    while (i < sddl.size() && sddl[i] != '(' && !at_component(sddl, i)) {
      if (sddl[i] == 'P') {
        sec.dacl_protected = true;
        ++i;
      } else if (sddl.substr(i, 2) == "AI" || sddl.substr(i, 2) == "AR") {
        i += 2;  // automatic inheritance bookkeeping: nothing to apply
      } else {
        return sddl_error(fmt::format("the access list flag at offset {} cannot be expressed on this system", i));
      }
    }
    while (i < sddl.size() && sddl[i] == '(') {
      auto close = sddl.find(')', i);
      if (close == std::string_view::npos) return sddl_error("an entry is not closed");
      KD_TRY(auto e, parse_entry(sddl.substr(i + 1, close - i - 1)));
      sec.dacl.push_back(std::move(e));
      i = close + 1;
    }
  }
  return sec;
}

}  // namespace kd::win
