// Loading the publish state from the publish folder: defaults, damaged files with their texts, the server
// id, the TLS identity and its replacement rules, and the audit log.
#include "kd/log.hpp"
#include "kd/win/dpapi.hpp"
#include "publish/base/audit_log.hpp"
#include "publish/state/publish_files.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/state/tls_identity.hpp"
#include "publish_fixture.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

namespace kd::manager {
namespace {

using testing::TestDir;
namespace fs = std::filesystem;

// The WARN lines the load writes, caught from the process log.
std::mutex warnings_mutex;
// Lives at namespace scope because the log callback outlasts a single test. The callback and the
// tests may touch it from different threads, so each access takes warnings_mutex.
std::vector<std::string> warnings;

// Each test gets its own directory, and load() can run several times against it to imitate
// restarts, since what carries over is the files on disk. Members are destroyed in reverse order,
// so the supervisor handle goes before the pool whose executor it was given, and the directory
// goes last.
class PublishLoadTest : public ::testing::Test {
 protected:
  // The callback is installed once for the suite and stores every line it is handed, without
  // looking at the level. SetUp empties the list so that one test does not see another's lines.
  static void SetUpTestSuite() {
    kd::log::install([](std::string_view line) {
      std::lock_guard lock(warnings_mutex);
      warnings.emplace_back(line);
    });
  }
  void SetUp() override {
    // Points the machine key into the test directory before anything is loaded, so the host's own
    // key file is not used. TearDown puts the default path back for whatever runs next in the
    // process.
    win::set_machine_key_path(dir / "machine.key");
    // Only the logs folder is made here. The publish folder is left out on purpose, so a test that
    // writes nothing checks that the load creates it.
    fs::create_directories(data / "logs");
    supervisor = Supervisor::create(SupervisorConfig{data, "/usr/bin/true", false, true, pool}, pool.get_executor());
    std::lock_guard lock(warnings_mutex);
    warnings.clear();
  }
  void TearDown() override { win::set_machine_key_path(std::string(win::default_machine_key_path)); }

  Result<std::shared_ptr<PublishState>, ErrorText> load() {
    return publish_load_state(PublishLoadInputs{supervisor, std::nullopt, false, WatchReceiver()});
  }
  // Runs a complete load and returns "loaded" on success, so a comparison with an expected error
  // text fails with a readable message.
  std::string load_error() {
    auto r = load();
    return r ? std::string("loaded") : r.error().text();
  }
  // Searches everything logged since SetUp, not just the latest load. A check that a warning is
  // absent must therefore come before the step that provokes it.
  static bool warned(std::string_view text) {
    std::lock_guard lock(warnings_mutex);
    for (const auto& w : warnings)
      if (w.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path publish() const { return data / "publish"; }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(publish());
    testing::write_file(publish() / name, text);
  }

  TestDir dir;
  fs::path data = dir / "data";
  asio::thread_pool pool{1};
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(PublishLoadTest, AnEmptyFolderGivesTheDefaultsAndANewIdentity) {
  auto state = load();
  ASSERT_TRUE(state) << state.error().text();
  auto held = (*state)->lock();
  EXPECT_FALSE(held->enabled);
  EXPECT_EQ(held->saved_port, 8446);
  EXPECT_TRUE(held->keys.empty());
  // The lock covers only the settings and keys. The members read below are reached through the
  // state pointer without it.
  held.unlock();
  // Defaults stay in memory: the load does not write a settings file.
  EXPECT_FALSE(fs::exists(publish() / "settings.json"));
  auto id = parse_server_file(testing::read_file(publish() / "server.json"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_server_id(*id));
  EXPECT_EQ((*state)->server_id, *id);
  std::string der = testing::read_file(publish() / "tls-cert.der");
  EXPECT_EQ((*state)->fingerprint, sha256_hex(der));
  EXPECT_TRUE((*state)->audit_log.present());
  EXPECT_FALSE((*state)->server_name.empty());
  struct stat st;
  ASSERT_EQ(::stat(publish().c_str(), &st), 0);
  // No permission bit for group or others may be set: 0700 & 077 is 0, while 0750 & 077 would
  // leave 050.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The certificate: its name, its one DNS name, its validity and its self-signature.
  auto* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on the separate
  // variable in and der stays usable.
  X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Kelvando Runtime Manager");
  // The returned list is owned by the caller and freed below. The entry taken from it is only
  // borrowed, so it must be read before that.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "kelvando-runtime-manager");
  GENERAL_NAMES_free(names);
  struct tm from {}, to {};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from);
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &to);
  // tm_year counts from 1900, so 1975 is stored as 75 and 4096 as 2196.
  EXPECT_EQ(from.tm_year + 1900, 1975);
  EXPECT_EQ(to.tm_year + 1900, 4096);
  // A get0 call hands out a borrowed key that lives as long as the certificate, so it gets no free
  // of its own.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, key), 1);
  X509_free(cert);

  // The next start uses the same pair.
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->fingerprint, (*state)->fingerprint);
  EXPECT_EQ((*again)->server_id, (*state)->server_id);
}

TEST_F(PublishLoadTest, ReadsTheSavedSettingsAndKeys) {
  // The settings are given as an array by position: enabled first, then the port.
  write("settings.json", "[true, 9001]");
  auto key = testing::make_key("0000000000000001");
  write("keys.json", testing::keys_json_text({key.record}));
  auto state = load();
  ASSERT_TRUE(state) << state.error().text();
  auto held = (*state)->lock();
  EXPECT_TRUE(held->enabled);
  EXPECT_EQ(held->saved_port, 9001);
  ASSERT_EQ(held->keys.size(), 1u);
  EXPECT_EQ(held->keys[0], key.record);
}

TEST_F(PublishLoadTest, DamagedFilesTurnPublishingOffWithTheirTexts) {
  // The error texts contain the full path, so the paths are built first and joined into the
  // expected prefixes.
  std::string settings = (publish() / "settings.json").string();
  std::string keys = (publish() / "keys.json").string();
  std::string server = (publish() / "server.json").string();
  struct Case {
    std::string file;
    std::string content;  // "<folder>" makes a folder
    std::string prefix;
  };
  // A prefix ending in an open bracket leaves the parser's detail unpinned. Port 70000 is above
  // the 16-bit maximum of 65535, and 1048577 is 1024 * 1024 + 1, one byte over 1 MiB.
  for (const Case& c : std::vector<Case>{
           {"settings.json", R"({"enabled":true,"port":1,"x":2})", "Cannot read the publish settings (" + settings + " is invalid ("},
           {"settings.json", R"({"enabled":true,"port":70000})", "Cannot read the publish settings (" + settings + " is invalid ("},
           {"settings.json", "<folder>", "Cannot read the publish settings (" + settings + " is not a file)"},
           {"settings.json", std::string(1048577, ' '), "Cannot read the publish settings (" + settings + " is too large)"},
           {"keys.json", "[1]", "Cannot read the IDE keys (" + keys + " is invalid ("},
           {"server.json", "not json", "Cannot create the server id (" + server + " is invalid ("},
       }) {
    // Starts each case from nothing. Otherwise the folder named settings.json from one case would
    // block the file write of the next, and earlier damage could hide the later error.
    fs::remove_all(publish());
    if (c.content == "<folder>") {
      fs::create_directories(publish() / c.file);
    } else {
      write(c.file, c.content);
    }
    std::string before = c.content == "<folder>" ? "" : testing::read_file(publish() / c.file);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(load_error().rfind(c.prefix, 0), 0u) << c.file << ": " << load_error();
    if (c.content != "<folder>") {
      EXPECT_EQ(testing::read_file(publish() / c.file), before) << "left untouched";
    }
  }
  // A settings file of exactly 1 MiB is read (and here is invalid, not too large).
  fs::remove_all(publish());
  write("settings.json", std::string(1048576, ' '));
  EXPECT_EQ(load_error().find("too large"), std::string::npos);
}

TEST_F(PublishLoadTest, APublishPathThatIsNoFolderIsRefused) {
  // Written directly, because the write() helper would first create the publish folder.
  testing::write_file(publish(), "x");
  EXPECT_EQ(load_error(), "Cannot create the publish folder (" + publish().string() + " is not a folder)");
}

TEST_F(PublishLoadTest, AMalformedServerIdIsReplaced) {
  // This is valid JSON with an unacceptable id, which is replaced, whereas a server file that is
  // not JSON at all makes the load fail.
  write("server.json", R"({"serverId":"abc"})");
  auto state = load();
  ASSERT_TRUE(state);
  EXPECT_TRUE(is_server_id((*state)->server_id));
  EXPECT_EQ(*parse_server_file(testing::read_file(publish() / "server.json")), (*state)->server_id);
}

TEST_F(PublishLoadTest, AMissingOrUnreadablePartOfThePairMakesANewPair) {
  auto first = load();
  ASSERT_TRUE(first);
  std::string fingerprint = (*first)->fingerprint;

  fs::remove(publish() / "tls-cert.der");
  auto second = load();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*second)->fingerprint, fingerprint);
  // A missing certificate is replaced without this warning. The check stands before the key is
  // damaged because warnings accumulate.
  EXPECT_FALSE(warned("Cannot read the publish TLS key"));

  // The certificate from the second load stays in place, so only the key is unreadable here.
  testing::write_file(publish() / "tls-key.dpapi", std::string(200, 'r'));
  auto third = load();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE((*third)->fingerprint, (*second)->fingerprint);
  EXPECT_TRUE(warned("Cannot read the publish TLS key ("));
  EXPECT_TRUE(warned("); creating a new certificate (IDEs must pair again)"));
}

TEST_F(PublishLoadTest, ACertificateOfAnotherKeyCountsAsAMissingPair) {
  // A crash between the two writes of a new pair leaves the new key beside the old certificate.
  ASSERT_TRUE(load());
  std::string old_cert = testing::read_file(publish() / "tls-cert.der");
  // Removing the certificate makes the next load create a second pair. Putting the first
  // certificate back then leaves it beside the second key, each readable but not matching.
  fs::remove(publish() / "tls-cert.der");
  ASSERT_TRUE(load());
  testing::write_file(publish() / "tls-cert.der", old_cert);
  auto state = load();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(warned("the certificate is not the stored key's"));
  std::string now_cert = testing::read_file(publish() / "tls-cert.der");
  EXPECT_NE(now_cert, old_cert);
  EXPECT_EQ((*state)->fingerprint, sha256_hex(now_cert));
}

TEST_F(PublishLoadTest, ADamagedOrOversizedCertificateTurnsPublishingOff) {
  ASSERT_TRUE(load());
  // Unlike a mismatched certificate, an unparsable one stops the load, and the file keeps its
  // bytes.
  testing::write_file(publish() / "tls-cert.der", "random bytes, not a certificate");
  EXPECT_EQ(load_error().rfind("The publish TLS certificate is not valid (", 0), 0u);
  EXPECT_EQ(testing::read_file(publish() / "tls-cert.der"), "random bytes, not a certificate");
  // 65537 is 64 * 1024 + 1, one byte over 64 KiB.
  testing::write_file(publish() / "tls-cert.der", std::string(65537, 'x'));
  EXPECT_EQ(load_error(), "Cannot create the publish TLS certificate (" + (publish() / "tls-cert.der").string() +
                              " is too large)");
}

TEST_F(PublishLoadTest, AnAuditLogThatCannotOpenOnlyWarns) {
  // A folder at the log's path makes opening it as a file fail whatever rights the test user has.
  fs::create_directories(data / "logs" / "publish-audit.log");
  auto state = load();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->audit_log.present());
  EXPECT_TRUE(warned("Cannot open the publish audit log ("));
  (*state)->audit_log.append(nlohmann::json{{"event", "x"}});  // dropped without a failure
}

TEST(PublishServerName, IsTheCleanedHostNameOrTheProductName) {
  EXPECT_EQ(publish_server_name("  plant-7 \n"), "plant-7");
  // Once blanks and control characters are cleaned away nothing remains, so the fallback name is
  // used, as for an empty input.
  EXPECT_EQ(publish_server_name(" \t\x01\x02 "), "Kelvando Runtime Manager");
  EXPECT_EQ(publish_server_name(""), "Kelvando Runtime Manager");
  // A name of 300 characters is cut to its first 128.
  EXPECT_EQ(publish_server_name(std::string(300, 'n')), std::string(128, 'n'));
  // The delete character inside a name becomes a space. The literal is split because a hex escape
  // takes every following hex digit, so an adjoining b would be read as part of \x7fb.
  EXPECT_EQ(publish_server_name("a\x7f" "b"), "a b");
}

}  // namespace
}  // namespace kd::manager
