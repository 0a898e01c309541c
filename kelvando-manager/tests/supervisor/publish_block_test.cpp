// The published block of a project status, from the record file to both JSON forms: missing and unreadable
// records, cut key names and notes, control characters, and the two key orders of one status.
#include "supervisor/project_status_write.hpp"
#include "test_dir.hpp"
#include "versions/record.hpp"
#include "versions/record_writers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kd::manager {
namespace {

using kd::control::KeyOrder;
using nlohmann::json;

const std::string hash_a(64, 'a');

// The fixed seq 7 and time are the ones that `block` in the test expects. Without a key name
// published_by stays empty, whatever the note is.
VersionRecord record_of(PublishKind kind, std::optional<std::string> key_name, std::optional<std::string> note) {
  VersionRecord r;
  r.seq = 7;
  r.kdp_sha256 = hash_a;
  r.published_at_ms = 1766150000123;
  if (key_name) r.published_by = KeyRef{"00000000000000e1", *key_name};
  r.kind = kind;
  r.note = std::move(note);
  return r;
}

// The count is of pieces, not bytes: the two-byte piece of wide_name repeated 80 times gives 160
// bytes.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The object after `"published":` in a status text, as it stands.
std::string published_text(const std::string& status) {
  // Works on the raw text because parsing would lose the key order that the test wants to see.
  const std::string key = R"("published":)";
  auto at = status.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (status.compare(at, 4, "null") == 0) return "null";
  // The first '}' ends the block, since it holds no nested object. A test value with a '}' in it
  // would cut the result short.
  return status.substr(at, status.find('}', at) - at + 1);
}

// Each case writes a record file, reads it through publish_info_for_status and compares the block
// in both JSON forms with one expected value. Values are compared after parsing, and key order
// afterwards on the raw text.
TEST(PublishBlock, FromTheRecordFileToTheReplyAndTheEvent) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no publish-version.json
    json expected;                    // the published block, null for none
  };
  const std::string long_note = repeated("n", 700);
  const std::string long_name = repeated("k", 80);
  const std::string wide_name = repeated("\xC3\xA9", 80);  // 80 characters of two bytes each
  // The text comes from the record writer itself, with long notes and names uncut. The limits are
  // therefore met on the way from the file to the status.
  auto file_of = [](const VersionRecord& r) { return *version_record_text(r); };
  // Takes `by` and `note` as JSON so that a case can pass null for a missing key or note.
  auto block = [](json by, std::string kind, json note) {
    return json{{"atMs", 1766150000123}, {"by", std::move(by)}, {"kind", std::move(kind)}, {"note", std::move(note)},
                {"seq", 7}};
  };
  // The first three cases give no block: no file, a record with most fields missing, and a kind
  // spelled "Publish" instead of "publish". The others show the limits of 500 characters for a
  // note and 64 for a key name. For wide_name 64 characters are 128 bytes; a limit counted in
  // bytes would stop after 32 characters.
  const std::vector<Case> cases{
      {"no record", std::nullopt, nullptr},
      {"a record that is not one", std::string("{\"seq\":7}"), nullptr},
      {"an unknown kind word", std::string("{\"seq\":7,\"kdpSha256\":\"") + hash_a +
                                   "\",\"builtAt\":null,\"publishedAtMs\":1,\"publishedBy\":null,\"kind\":\"Publish\","
                                   "\"note\":null,\"folderSha256\":null,\"contentSeq\":null}",
       nullptr},
      {"initial without a key", file_of(record_of(PublishKind::initial, std::nullopt, std::nullopt)),
       block(nullptr, "initial", nullptr)},
      {"a publish with its key and note", file_of(record_of(PublishKind::publish, "Desk", "Fixed the pumps")),
       block("Desk", "publish", "Fixed the pumps")},
      {"a note of 700 characters", file_of(record_of(PublishKind::publish, "Desk", long_note)),
       block("Desk", "publish", long_note.substr(0, 500))},
      {"a key name of 80 characters", file_of(record_of(PublishKind::rollback, long_name, std::nullopt)),
       block(long_name.substr(0, 64), "rollback", nullptr)},
      {"characters, not bytes", file_of(record_of(PublishKind::rollback, wide_name, std::nullopt)),
       block(wide_name.substr(0, 128), "rollback", nullptr)},
      {"control characters as spaces", file_of(record_of(PublishKind::local, "Desk\t2", "line\nnext")),
       block("Desk 2", "local", "line next")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that a case without a file cannot find the record of the case
    // before it.
    testing::TestDir dir;
    const ProjectStateDir state_dir(dir.path, "KDP_30000000_0000_4000_8000_000000000001");
    std::filesystem::create_directories(state_dir.path());
    if (c.file) testing::write_file(state_dir.version_record(), *c.file);

    ProjectStatus status;
    status.uuid = "KDP_30000000_0000_4000_8000_000000000001";
    status.name = "Plant";
    status.published = publish_info_for_status(state_dir);

    // The reply form: the value form and its direct writer, keys sorted.
    EXPECT_EQ(status.to_json()["published"], c.expected);
    std::string reply;
    append_status_json(reply, status, KeyOrder::sorted);
    EXPECT_EQ(json::parse(reply)["published"], c.expected);
    // The event form: the same values.
    const std::string event = status_event_line(status);
    // In an event line the status stands under "project", one level deeper than in the reply text.
    EXPECT_EQ(json::parse(event)["project"]["published"], c.expected) << event;
    EXPECT_EQ(json::parse(status.to_event_json().dump())["published"], c.expected);

    // The block is already compared as null; the checks of key order and of the kept record below
    // need a real one.
    if (c.expected.is_null()) {
      EXPECT_EQ(published_text(reply), "null");
      EXPECT_EQ(published_text(event), "null");
      continue;
    }
    // Each form in its own key order, without spaces.
    EXPECT_EQ(published_text(reply).rfind(R"({"atMs":)", 0), 0u) << reply;
    // Sorted order puts atMs first, by after it and seq last.
    EXPECT_NE(published_text(reply).find(R"(,"by":)"), std::string::npos);
    // The piece searched for is 9 characters long, so a match at size - 9 means that it ends the
    // block.
    EXPECT_EQ(published_text(reply).find(R"(,"seq":7})"), published_text(reply).size() - 9);
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    // The event order is seq, kind, by, atMs, note.
    EXPECT_EQ(published_text(event).rfind(R"({"seq":7,"kind":")", 0), 0u) << event;
    EXPECT_LT(published_text(event).find(R"(,"by":)"), published_text(event).find(R"(,"atMs":)"));
    EXPECT_LT(published_text(event).find(R"(,"atMs":)"), published_text(event).find(R"(,"note":)"));
    // The file keeps what the status cuts.
    auto kept = read_version_record(state_dir);
    ASSERT_TRUE(kept);
    // The note read back is compared with the one in the file text: the note of 700 characters is
    // still whole there, though the status showed 500.
    EXPECT_EQ(kept->note ? json(*kept->note) : json(nullptr), json::parse(*c.file)["note"]);
  }
}

}  // namespace
}  // namespace kd::manager
