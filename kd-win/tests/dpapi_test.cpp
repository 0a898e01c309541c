// Protected secrets under a real key file: round trips, wrong labels, changed bytes, other keys, key creation.
#include "kd/win/dpapi.hpp"
#include "test_support.hpp"

#include <sys/stat.h>

#include <fstream>

namespace kd::win {
namespace {

using test::TempDir;

constexpr std::string_view label_a = "kelvando-tls-key-v1";
constexpr std::string_view label_b = "kelvando-backup-password-v1";

TEST(Dpapi, RoundTripAndLabels) {
  TempDir tmp;
  auto key = tmp / "machine.key";
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nsecret\0bytes";
  auto blob = dpapi_transform_with_key(key, secret, label_a, true, true);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ(blob->size(), secret.size() + 40);

  auto back = dpapi_transform_with_key(key, *blob, label_a, false, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, secret);
  // Each protection draws a new nonce.
  EXPECT_NE(*blob, *dpapi_transform_with_key(key, secret, label_a, true, true));

  for (std::string_view wrong : {label_b, std::string_view()}) {
    auto r = dpapi_transform_with_key(key, *blob, wrong, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the protected data cannot be decrypted (wrong label, or the data was changed)");
  }
  for (std::size_t at : {std::size_t(12), std::size_t(20), std::size_t(30), blob->size() - 1}) {
    std::string changed = *blob;
    changed[at] ^= 0x01;
    auto r = dpapi_transform_with_key(key, changed, label_a, false, false);
    EXPECT_FALSE(r) << at;
  }
  auto empty = dpapi_transform_with_key(key, "", "", true, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*dpapi_transform_with_key(key, *empty, "", false, false), "");
}

TEST(Dpapi, ClearErrors) {
  TempDir tmp;
  auto key = tmp / "machine.key";
  auto blob = dpapi_transform_with_key(key, "secret", label_a, true, true);
  ASSERT_TRUE(blob);

  auto other_key = dpapi_transform_with_key(tmp / "other.key", *blob, label_a, false, false);
  ASSERT_FALSE(other_key);
  EXPECT_TRUE(other_key.error().text().starts_with("cannot read the machine key ")) << other_key.error().text();
  ASSERT_TRUE(dpapi_transform_with_key(tmp / "other.key", "x", label_a, true, true));
  other_key = dpapi_transform_with_key(tmp / "other.key", *blob, label_a, false, false);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().text(), "the data was protected with another machine key");

  struct Case {
    std::string blob;
    const char* error;
  } cases[] = {
      {"", "the data is not protected data of this system"},
      {"plain text that was never protected, long enough", "the data is not protected data of this system"},
      {blob->substr(0, 39), "the data is not protected data of this system"},
      {"KDM\x02" + blob->substr(4), "protected data of version 2 is not supported"},
  };
  for (const auto& c : cases) {
    auto r = dpapi_transform_with_key(key, c.blob, label_a, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), IoKind::invalid_data);
  }
  auto user_scope = dpapi_transform_with_key(key, "secret", label_a, false, true);
  ASSERT_FALSE(user_scope);
  EXPECT_EQ(user_scope.error().text(), "only machine-scope protection is available");
}

TEST(Dpapi, KeyFileIsCreatedPrivateAndChecked) {
  TempDir tmp;
  auto key = tmp / "lib/machine.key";  // the folder is made on first use
  ASSERT_TRUE(dpapi_transform_with_key(key, "s", label_a, true, true));
  struct stat st;
  ASSERT_EQ(lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "lib"), {}), 1);  // no temporary left

  auto blob = dpapi_transform_with_key(key, "s", label_a, true, true);
  chmod(key.c_str(), 0644);
  auto readable = dpapi_transform_with_key(key, *blob, label_a, false, false);
  ASSERT_FALSE(readable);
  EXPECT_NE(readable.error().text().find("other users can read or change it"), std::string::npos);
  chmod(key.c_str(), 0640);

  auto linked = tmp / "link.key";
  ASSERT_EQ(symlink(key.c_str(), linked.c_str()), 0);
  EXPECT_FALSE(dpapi_transform_with_key(linked, *blob, label_a, false, false));
  std::ofstream(tmp / "short.key") << "short";
  chmod((tmp / "short.key").c_str(), 0600);
  EXPECT_FALSE(dpapi_transform_with_key(tmp / "short.key", "s", label_a, true, true));

  // The default key path can be set.
  set_machine_key_path(key);
  EXPECT_EQ(machine_key_path(), key);
  auto via_default = dpapi_transform("s", label_a, true, true);
  ASSERT_TRUE(via_default);
  EXPECT_EQ(*dpapi_transform_with_key(key, *via_default, label_a, false, false), "s");
  set_machine_key_path(std::string(default_machine_key_path));
}

TEST(Dpapi, ServiceUserUnprotectsWhatRootProtected) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto key = tmp / "machine.key";
  auto blob = dpapi_transform_with_key(key, "shared", label_a, true, true);
  ASSERT_TRUE(blob);
  // The key's group is the service's; nobody stands in for the service user through that group.
  ASSERT_EQ(chown(key.c_str(), 0, test::nogroup_gid), 0);
  std::string key_path = key.string(), b = *blob;
  EXPECT_EQ(test::run_as_nobody([&] {
              auto r = dpapi_transform_with_key(key_path, b, label_a, false, false);
              return r && *r == "shared" ? 0 : 1;
            }),
            0);
  ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
  EXPECT_EQ(test::run_as_nobody([&] { return dpapi_transform_with_key(key_path, b, label_a, false, false) ? 0 : 1; }), 1);
}

}  // namespace
}  // namespace kd::win
