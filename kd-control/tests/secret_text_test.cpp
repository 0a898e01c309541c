// Secret texts leave no bytes behind: wiping clears the whole buffer, and copies and moves keep the value.
#include "kd/control/request.hpp"
#include "kd/control/secret_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kd::control {
namespace {

TEST(SecretText, WipeClearsEveryOwnedByte) {
  for (std::size_t size : {std::size_t{5}, std::size_t{15}, std::size_t{100}}) {
    std::string s(size, 'S');
    // Grows past the inline buffer before the pointer is taken, since growing moves the bytes.
    // With size 5, the resize to 2 leaves two S behind the new terminator, which wiping by length
    // alone would miss.
    s.reserve(200);
    s.resize(size / 2);  // the rest stays in the spare capacity
    const char* buffer = s.data();
    std::size_t capacity = s.capacity();
    wipe_string(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), buffer) << "wiping keeps the buffer, so the bytes can be checked";
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; })) << size;
  }
}

TEST(SecretText, CopiesAndMovesKeepTheValueAndEmptyTheSource) {
  SecretText a("short");
  SecretText b(a);
  EXPECT_EQ(b.view(), "short");
  SecretText c(std::move(a));
  EXPECT_EQ(c.view(), "short");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is wiped
  SecretText d("a much longer secret text that lives on the heap");
  // The target holds a longer text than the one coming in, so a leftover tail would show in the
  // view.
  d = c;
  EXPECT_EQ(d.view(), "short");
  d = SecretText("another");
  EXPECT_EQ(d.view(), "another");
}

TEST(SecretText, EqualityIsByValue) {
  EXPECT_TRUE(SecretText("abc").equals("abc"));
  EXPECT_FALSE(SecretText("abc").equals("abd"));
  // A matching beginning isn't enough; the length counts too.
  EXPECT_FALSE(SecretText("abc").equals("abcd"));
  EXPECT_TRUE(SecretText("").equals(""));
}

TEST(SecretText, RequestSecretsSurviveTheParseThatWipesItsTree) {
  auto r = parse_request(R"({"v":1,"id":1,"cmd":"restoreEnd","project":"P","token":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(r);
  // The token is read after parse_request has returned, so the request must own its copy; a view
  // into the wiped tree would not hold these characters.
  EXPECT_EQ(std::get<cmd::RestoreEnd>(r->command).token.text.view(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(std::get<cmd::RestoreEnd>(r->command).project, "P");
}

}  // namespace
}  // namespace kd::control
