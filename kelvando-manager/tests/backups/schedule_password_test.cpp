// Schedule passwords under a machine key of the test's own: the stored form and every way it fails to come back.
#include "backups/schedule_password.hpp"

#include "base/schedule_record.hpp"
#include "kd/win/dpapi.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace kd::manager {
namespace {

using testing::TestDir;

// Protects passwords with a key file inside the test's own folder, reads them back, and then feeds
// in altered or foreign stored forms. Two refusals are told apart: a text that is not proper
// Base64 or yields no UTF-8 is damaged, while well-formed Base64 that this key and label cannot
// open is foreign. The key path is a setting of the process, so it is set before each test body,
// and some tests change it midway.
std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// Each test gets a new object and so a new folder, which means no test meets a key made by
// another.
struct KeyedTest : ::testing::Test {
  TestDir dir;
  void SetUp() override { win::set_machine_key_path(dir / "machine.key"); }
};

using SchedulePassword = KeyedTest;

TEST_F(SchedulePassword, StoredAsBase64AndReadBack) {
  auto stored = protect_schedule_password("pässwörd 1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  EXPECT_EQ(stored->size() % 4, 0u);
  EXPECT_EQ(stored->find("pässwörd"), std::string::npos);
  // The same password must not give the same stored text twice, so stored forms cannot be compared
  // to find out whether a password has changed.
  EXPECT_NE(*stored, *protect_schedule_password("pässwörd 1")) << "every protection is new";
  auto plain = unprotect_schedule_password(*stored);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->view(), "pässwörd 1");
}

TEST_F(SchedulePassword, StoredFormsThatDoNotComeBack) {
  auto stored = *protect_schedule_password("secret-1");
  // Made under the same key but with another label, so it is the label alone that makes the
  // reading fail.
  auto other_label = *win::dpapi_transform("secret-1", "Kelvando backup schedule password v2", true, true);
  // Protecting does not check the encoding. The two bytes are refused only when they are read
  // back, and then as damaged, although the key fits.
  auto not_utf8 = *protect_schedule_password("\xff\xfe");
  std::string changed = stored;
  // Swaps one character in the middle for another of the Base64 alphabet; the choice between A and
  // B makes sure that it really differs. The text still decodes, so the refusal must come from the
  // opening of the blob and read foreign, not damaged.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::string_view message;
  } cases[] = {
      {"not base64!", stored_password_damaged_text},
      {"QUJ", stored_password_damaged_text},        // not whole quads
      {"QR==", stored_password_damaged_text},       // stray bits after the last byte
      {"=QUJ", stored_password_damaged_text},       // padding at the front
      {stored + "\n", stored_password_damaged_text},
      {not_utf8, stored_password_damaged_text},
      {"QUJD", stored_password_foreign_text},  // Base64, but no protected blob
      {base64(other_label), stored_password_foreign_text},
      {changed, stored_password_foreign_text},
  };
  for (const auto& c : cases) {
    auto r = unprotect_schedule_password(c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().text(), c.message) << c.stored;
  }
  win::set_machine_key_path(dir / "another-machine.key");
  // Protecting once under the new path shows that a working key is there, so the next refusal is
  // due to a different key and not to a missing one.
  ASSERT_TRUE(protect_schedule_password("makes the other key"));
  EXPECT_EQ(unprotect_schedule_password(stored).error().text(), stored_password_foreign_text);
}

TEST_F(SchedulePassword, ProtectionFailureIsInternal) {
  testing::write_file(dir / "file", "");
  win::set_machine_key_path(dir / "file" / "machine.key");  // its folder cannot exist
  auto r = protect_schedule_password("secret-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), control::ErrorCode::internal);
  // Only the start is fixed, since the reason in the brackets comes from the failure underneath.
  EXPECT_TRUE(r.error().message().starts_with("Cannot protect the password (")) << r.error().message();
}

}  // namespace
}  // namespace kd::manager
