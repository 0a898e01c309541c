// Backup parts and the JSON of the records.
#include "kd/backup/archive_format.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/hex.hpp"

#include <gtest/gtest.h>

namespace kd::backup {
namespace {

// Checks the small helpers of the archive format: reading a part list, writing the manifest, entry
// header and trailer as JSON, hex digits, the opening bytes of an archive, password length and
// database names. The tests share no state and need neither a file nor a server. JSON and error
// texts are compared as whole strings, so a changed key order or wording fails here. The first
// helper turns parsed parts back into comma-separated text for such a comparison.
std::string joined(const std::vector<BackupPart>& parts) {
  std::string out;
  for (BackupPart p : parts) out += (out.empty() ? "" : ",") + std::string(backup_part_name(p));
  return out;
}

TEST(BackupParts, ParseTable) {
  struct Case {
    std::string_view text;
    std::string_view parts;  // joined, or empty for an error
    std::string_view error;
  };
  const std::string unknown_tail = " (use folder, users, userlog, alarms, rules, trends, annotations, data)";
  // Repeated parts are dropped and the first position counts, so "data,folder,data" gives folder
  // after data only once. Empty pieces are skipped, but text with nothing else is an error. Names
  // are matched exactly: a capital letter or a leading space makes them unknown.
  const Case cases[] = {
      {"data,folder,data", "folder,data", ""},
      {"annotations,users,,trends,", "users,trends,annotations", ""},
      {",folder", "folder", ""},
      {"folder,users,userlog,alarms,rules,trends,annotations,data", "folder,users,userlog,alarms,rules,trends,annotations,data", ""},
      {"Folder", "", "unknown part \"Folder\""},
      {"folder, data", "", "unknown part \" data\""},
      {",", "", "at least one part is required"},
      {"", "", "at least one part is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_backup_parts(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(joined(*r), c.parts);
    } else {
      ASSERT_FALSE(r);
      std::string want(c.error);
      // The table holds just the start of this message; the list of valid names is the same for
      // each unknown part and is added here.
      if (want.starts_with("unknown")) want += unknown_tail;
      EXPECT_EQ(r.error().text(), want);
    }
  }
}

TEST(BackupRecords, JsonKeysInOrderOptionalOnesLeftOut) {
  BackupManifest m;
  m.createdAt = "2026-01-02T03:04:05Z";
  m.projectUuid = "KDP_0f8fad5b_d9cb_469f_a165_70867728950e";
  m.projectName = "Mühle 1";
  m.parts = {BackupPart::folder, BackupPart::data};
  EXPECT_EQ(*encode_manifest_json(m),
            "{\"format\":1,\"createdAt\":\"2026-01-02T03:04:05Z\",\"runtimeVersion\":\"2.0.6\",\"schema\":1,"
            "\"project\":{\"uuid\":\"KDP_0f8fad5b_d9cb_469f_a165_70867728950e\",\"name\":\"Mühle 1\"},"
            "\"parts\":[\"folder\",\"data\"],\"timescale\":false}");

  // The quote in the name must come out escaped. EntryDb::none and the two empty optionals leave
  // no key behind, not even a null.
  BackupEntryHeader file{"folder/pages/a\"b.txt", EntryKind::file, BackupPart::folder, EntryDb::none, {}, {}};
  EXPECT_EQ(*encode_entry_header_json(file), "{\"name\":\"folder/pages/a\\\"b.txt\",\"kind\":\"file\",\"part\":\"folder\"}");
  BackupEntryHeader table{"system/kvd_alarms", EntryKind::table, BackupPart::alarms, EntryDb::system, "kvd_alarms",
                          std::vector<std::string>{"alarm_no", "name"}};
  EXPECT_EQ(*encode_entry_header_json(table),
            "{\"name\":\"system/kvd_alarms\",\"kind\":\"table\",\"part\":\"alarms\",\"db\":\"system\","
            "\"table\":\"kvd_alarms\",\"columns\":[\"alarm_no\",\"name\"]}");

  // A missing row count and a count of zero differ: the first entry gets no "rows" key, the second
  // gets "rows":0.
  std::vector<BackupTrailerEntry> entries{{"folder/p.kdp", 3, "ab", std::nullopt}, {"data/t", 0, "cd", 0}};
  EXPECT_EQ(*encode_trailer_json(entries, {}, "ef"),
            "{\"entries\":[{\"name\":\"folder/p.kdp\",\"bytes\":3,\"sha256\":\"ab\"},"
            "{\"name\":\"data/t\",\"bytes\":0,\"sha256\":\"cd\",\"rows\":0}],\"skipped\":[],\"streamSha256\":\"ef\"}");
  // The byte 0xff cannot occur in UTF-8, so the name has no JSON form and encoding reports an
  // error.
  EXPECT_FALSE(encode_entry_header_json({"folder/\xff", EntryKind::file, BackupPart::folder, EntryDb::none, {}, {}}));
}

TEST(BackupRecords, HexAndArchiveStart) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(kd::to_hex(bytes), "000fa0ff");
  // Building a string from a literal stops at its first zero byte, so start holds 8 characters and
  // a span over it must not be longer.
  const std::string start = "KDBACKUP\x00\x01";
  EXPECT_TRUE(is_backup_archive_start({reinterpret_cast<const std::uint8_t*>(start.data()), 8}));
  EXPECT_FALSE(is_backup_archive_start({reinterpret_cast<const std::uint8_t*>(start.data()), 7}));
  EXPECT_FALSE(is_backup_archive_start({reinterpret_cast<const std::uint8_t*>("KDBACKUp"), 8}));
}

TEST(BackupPassword, LengthCountsCharactersNotBytes) {
  EXPECT_FALSE(check_backup_password_length(std::string(7, 'a')));
  EXPECT_EQ(check_backup_password_length(std::string(1025, 'a')).error().text(),
            "The backup password must be 8 to 1024 characters long");
  EXPECT_TRUE(check_backup_password_length(std::string(8, 'a')));
  EXPECT_TRUE(check_backup_password_length(std::string(1024, 'a')));
  std::string euros;
  for (int i = 0; i < 8; ++i) euros += "\xe2\x82\xac";  // 8 characters, 24 bytes
  EXPECT_TRUE(check_backup_password_length(euros));
  // 21 bytes are 7 whole characters of 3 bytes, one too few, although the byte count is well above
  // 8.
  EXPECT_FALSE(check_backup_password_length(euros.substr(0, 21)));
}

TEST(BackupDatabaseNames, FromProjectId) {
  auto names = backup_database_name("KDP_0f8fad5b_d9cb_469f_a165_70867728950e");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->system, "KDP_0f8fad5b_d9cb_469f_a165_70867728950e");
  EXPECT_EQ(names->data, "KDP_0f8fad5b_d9cb_469f_a165_70867728950e_data");
  auto bad = backup_database_name("KDP_0f8fad5b-d9cb_469f_a165_70867728950e");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), BackupErrorKind::Database);
  EXPECT_EQ(bad.error().text(), "Invalid project id for the database name");

  EXPECT_EQ(*restore_copy_database_name("db", 'r', "123"), "db_r123");
  const std::string long_name(58, 'x');  // 58 + "_r" + 4 = 64 bytes
  // 58 + 2 + 3 = 63 bytes, the longest name PostgreSQL keeps without cutting it; one more digit is
  // refused.
  EXPECT_TRUE(restore_copy_database_name(long_name, 'r', "123"));
  EXPECT_EQ(restore_copy_database_name(long_name, 'r', "1234").error().text(),
            "The database name \"" + long_name + "\" is too long for a restore copy");
}

}  // namespace
}  // namespace kd::backup
