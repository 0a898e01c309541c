// SDDL text: what parses, how rights and accounts map, and what is refused.
#include "kd/win/sddl.hpp"

#include <gtest/gtest.h>

namespace kd::win {
namespace {

// Feeds security texts to sddl_to_security_descriptor and checks the parsed owner, group and
// entries, then tests the two mappings beneath it: access masks through perms_of_mask and account
// strings through principal_of_sid. The tests work from tables and share no state, so they can run
// in any order. Input that cannot be mapped must come back as an error or an empty optional, not
// as a weaker reading of the text.
TEST(Sddl, TheSystemsSecurityTextsParse) {
  const char* texts[] = {
      "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;0x120083;;;S-1-22-2-1001)",
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)(A;OICI;0x1200a9;;;S-1-15-2-2)",
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-22-1-998)",
      "D:P(A;OICI;FA;;;S-1-22-1-998)(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FR;;;BU)",
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-18)",
  };
  for (const char* t : texts) EXPECT_TRUE(sddl_to_security_descriptor(t).has_value()) << t;

  // The flags differ per entry: only the second one has IO, so inherit_only is checked on dacl[1].
  // With no G: part, the group stays empty.
  auto sec = sddl_to_security_descriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;0x1200a9;;;BU)");
  ASSERT_TRUE(sec);
  ASSERT_TRUE(sec->owner);
  EXPECT_EQ(sec->owner->kind, SddlPrincipal::Kind::root);
  EXPECT_FALSE(sec->group);
  EXPECT_TRUE(sec->has_dacl);
  EXPECT_TRUE(sec->dacl_protected);
  // The size is asserted before dacl[1] is read; entries keep the order of the text, SY first and
  // BU second.
  ASSERT_EQ(sec->dacl.size(), 2u);
  EXPECT_TRUE(sec->dacl[1].inherit_only);
  EXPECT_EQ(sec->dacl[1].principal.kind, SddlPrincipal::Kind::everyone);
  EXPECT_EQ(sec->dacl[1].perms, perm_read | perm_execute);

  // Without a D: part has_dacl stays false, and the last number of each SID becomes the id, here
  // 65534.
  auto owner_only = sddl_to_security_descriptor("O:S-1-22-1-65534G:S-1-22-2-65534");
  ASSERT_TRUE(owner_only);
  EXPECT_FALSE(owner_only->has_dacl);
  EXPECT_EQ(owner_only->owner->id, 65534u);
  EXPECT_EQ(owner_only->group->id, 65534u);
}

TEST(Sddl, RightsMapOntoReadWriteExecute) {
  struct Case {
    std::uint32_t mask;
    // nullopt means the mask is refused, while 0u means it is accepted but grants nothing. Single
    // bits decide: 0x120089 | 0x20 = 0x1200a9 adds execute to read.
    std::optional<unsigned> perms;
  } cases[] = {
      {0x1F01FF, perm_all},                       // FA
      {0x120089, perm_read},                      // FR
      {0x1200a9, perm_read | perm_execute},       // read and execute
      {0x1301bf, perm_all},                       // modify
      {0x120083, perm_read | perm_write},         // pipe read/write
      {0x10000000, perm_all},                     // GA
      {0x00100000, 0u},                           // synchronize alone
      {0x01000000, std::nullopt},                 // audit list access
      {0x00000200, std::nullopt},                 // an undefined file right
  };
  for (const auto& c : cases) EXPECT_EQ(perms_of_mask(c.mask), c.perms) << std::hex << c.mask;
}

// Many texts are one step from an accepted one: BU with FA is refused here, while BU with FR
// parses in the first test.
TEST(Sddl, ElementsWithoutACounterpartAreRefused) {
  const char* refused[] = {
      "D:(A;;FA;;;S-1-5-21-1-2-3-1001)",  // a domain account
      "D:(D;;FA;;;BU)",                   // deny for anybody but network logons
      "D:(A;;FA;;;NU)",                   // allow network logons
      "D:(A;;FA;;;BU)",                   // write for all users
      "D:(A;OI;FA;;;SY)",                 // files only
      "D:(A;IO;FA;;;SY)",                 // inherit-only without inheritance
      "D:(A;NP;FA;;;SY)",                 // no propagation
      "D:(AU;;FA;;;SY)",                  // audit entry
      "D:(OA;;FA;abc;;SY)",               // object entry
      "D:(A;;FA;abc;;SY)",                // object guid
      "D:(A;;0x1000000;;;SY)",            // audit list right
      "D:(A;;XY;;;SY)",                   // unknown right
      "D:(A;;FA;;;SY",                    // not closed
      "D:(A;;FA;;SY)",                    // five fields
      "D:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)",  // audit list
      "O:BUD:P",                          // owner all users
      "O:BAG:BU",                         // group all users
      "O:BAO:SY",                         // owner twice
      "D:PD:P",                           // DACL twice
      "D:X",                              // unknown DACL flag
      "X:Y",
      "D:(A;;FA;;;S-1-22-1-)",
      "D:(A;;FA;;;S-1-22-1-01)",
  };
  for (const char* t : refused) {
    auto r = sddl_to_security_descriptor(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().kind(), IoKind::invalid_input) << t;
    EXPECT_TRUE(r.error().text().starts_with("invalid SDDL: ")) << r.error().text();
  }
  // The explicit length 4 keeps the NUL in the view; a plain literal would end after "D:P".
  auto nul = sddl_to_security_descriptor(std::string_view("D:P\0", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains NUL");
}

TEST(Sddl, AccountsOfSidStrings) {
  using K = SddlPrincipal::Kind;
  struct Case {
    const char* sid;
    std::optional<K> kind;
    // Stays 0 for kinds without a number of their own. S-1-22-1-0 becomes root, but S-1-22-2-0
    // remains group 0.
    unsigned id;
  } cases[] = {
      {"SY", K::root, 0},          {"BA", K::root, 0},          {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", K::root, 0},
      {"S-1-22-1-0", K::root, 0},  {"OW", K::owner_rights, 0},  {"BU", K::everyone, 0},
      {"AC", K::everyone, 0},      {"NU", K::network, 0},       {"S-1-22-1-1000", K::user, 1000},
      {"S-1-22-2-0", K::group, 0}, {"S-1-22-2-42", K::group, 42}, {"S-1-5-32-546", std::nullopt, 0},
      {"S-1-22-3-1", std::nullopt, 0}, {"S-1-22-1-99999999999", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto p = principal_of_sid(c.sid);
    // Once both sides agree on presence, a set p guarantees that c.kind can be dereferenced below.
    ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.sid;
    if (!p) continue;
    EXPECT_EQ(p->kind, *c.kind) << c.sid;
    EXPECT_EQ(p->id, c.id) << c.sid;
  }
}

}  // namespace
}  // namespace kd::win
