// The publish body reader and the file-list rules: the body's members, every entry and segment check with
// its code, the list-wide problems and their limits, the apply and rollback bodies and the upload path.
#include "publish/staging/publish_body_reader.hpp"
#include "publish/staging/publish_contract.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kd::manager {
namespace {

using nlohmann::json;

// Sixty-four lower-case hex characters pass the digest check, so a case that leaves the digest at
// this default can only fail for its path or its size.
const std::string sha_a(64, 'a');

json entry(const std::string& path, std::uint64_t size = 1, const std::string& sha = sha_a) {
  return json{{"path", path}, {"size", size}, {"sha256", sha}};
}

// A body whose list holds the project file and the build record after the given entries.
json body_with(json entries) {
  // The two required files go in after the given entries, so those keep their indexes from 0 and
  // the reported index matches the position in the caller's list. With both files present, neither
  // kdp_missing nor build_missing joins the problems under test.
  entries.push_back(entry("Plant.kdp"));
  entries.push_back(entry("pages/build.json"));
  return json{{"baseSeq", 3}, {"force", false}, {"manifest", entries}};
}

// Runs the reader and then the rules. A text the reader refuses becomes InvalidBody, the same
// outcome validate_manifest gives for a body of the wrong shape, so the tests see one kind of
// refusal for both stages.
ManifestOutcome validate_text(const std::string& text) {
  auto value = parse_publish_body(text);
  if (!value) return InvalidBody{};
  return validate_manifest(*value);
}

// The list is empty for an accepted body and just as well for an InvalidBody. A test that has to
// tell these two apart must look at the outcome of validate_text itself.
std::vector<ManifestProblem> problems_of(const std::string& text) {
  auto outcome = validate_text(text);
  auto* problems = std::get_if<std::vector<ManifestProblem>>(&outcome);
  return problems ? *problems : std::vector<ManifestProblem>{};
}

// `n` times é, two bytes each in UTF-8 and one UTF-16 unit.
std::string e_acutes(int n) {
  // Lets a test push the byte count over a limit while the unit count stays low: 128 of them are
  // 256 bytes but only 128 units.
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xC3\xA9";
  return out;
}

// Each case puts one entry behind a valid project file and build record. The path limit shows at
// "pages/" plus 234 letters, 240 units and accepted, against 235 letters, 241 units. The name
// limit shows at 127 é plus "a", 255 bytes and accepted, against 128 é, 256 bytes. Sixteen
// segments pass and seventeen are too deep. A size of 2147483648 passes and one byte more does
// not.
TEST(PublishContract, EachEntryCheckGivesItsCode) {
  struct Case {
    json entry;
    // An empty code means that the entry must be accepted without a problem.
    const char* code;
  } cases[] = {
      {json(5), "entry_invalid"},
      {json{{"path", 7}, {"size", 1}, {"sha256", sha_a}}, "entry_invalid"},
      {json{{"path", "pages/a"}, {"size", 1}}, "entry_invalid"},
      {json{{"path", "pages/a"}, {"size", 1}, {"sha256", sha_a}, {"extra", 1}}, "entry_invalid"},
      {entry(""), "path_empty"},
      {entry("pages/" + std::string(235, 'a')), "path_too_long"},
      {entry("pages/" + std::string(234, 'a')), ""},
      {entry("pages/" + e_acutes(127) + "a"), ""},
      {entry("pages/" + e_acutes(128)), "path_too_long"},
      {entry("pages/" + e_acutes(128) + "/a.png"), "path_too_long"},
      {entry("pages/e\xCC\x81.png"), "path_not_nfc"},
      {entry("pages/\xC3\xA9.png"), ""},
      {entry("C:/x"), "path_absolute"},
      {entry("/pages/a"), "path_absolute"},
      {entry("\\pages\\a"), "path_absolute"},
      {entry("pages\\a"), "path_backslash"},
      {entry("pages/a/"), "path_trailing_slash"},
      {entry("pages/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15"), ""},
      {entry("pages/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"), "path_too_deep"},
      {entry("pages/./a"), "segment_dot"},
      {entry("pages/../a"), "segment_dot"},
      {entry("pages//a"), "segment_empty"},
      {entry("pages/a:b"), "segment_char"},
      {entry("pages/a\x7f"), "segment_char"},
      {entry("pages/a\xE2\x80\xAE" "b"), "segment_char"},
      {entry("pages/a./b"), "segment_edge"},
      {entry("pages/ a"), "segment_edge"},
      {entry("images/aux.png"), "segment_reserved"},
      {entry("images/con .png"), "segment_reserved"},
      {entry("fonts/lpt\xC2\xB9"), "segment_reserved"},
      {entry("fonts/Com\xC2\xB2.txt"), "segment_reserved"},
      {entry("fonts/com0"), "segment_reserved"},
      {entry("fonts/COM10"), ""},
      {entry("images/console.png"), ""},
      {entry("Pages/a.png"), "path_root"},
      {entry("uploads/a.png"), "path_root"},
      {entry("readme.txt"), "path_root"},
      {json{{"path", "pages/a"}, {"size", -1}, {"sha256", sha_a}}, "size_invalid"},
      {json{{"path", "pages/a"}, {"size", 1.5}, {"sha256", sha_a}}, "size_invalid"},
      {json{{"path", "pages/a"}, {"size", "1"}, {"sha256", sha_a}}, "size_invalid"},
      {entry("pages/a", 2147483648), ""},
      {entry("pages/a", 2147483649), "size_too_large"},
      {entry("pages/a", 1, std::string(64, 'A')), "sha256_invalid"},
      {entry("pages/a", 1, std::string(63, 'a')), "sha256_invalid"},
      {entry("Plant.kdp"), "duplicate_path"},
      {entry("PLANT.KDP"), "duplicate_path"},
      {entry("pages/build.json/x"), "path_conflict"},
      {entry("pages/x.kdp"), ""},
  };
  for (const auto& c : cases) {
    // Checks against later entries are made by those entries: put the case last for the clash cases.
    json list = json::array({entry("Plant.kdp"), entry("pages/build.json"), c.entry});
    // The entry under test comes third, so a clash with Plant.kdp or pages/build.json is reported
    // on it and not on them. For example, "pages/build.json/x" would need a folder where the build
    // record is already a file.
    auto problems = problems_of(json{{"baseSeq", 0}, {"force", false}, {"manifest", list}}.dump());
    // Only the first problem is compared, so the case also fixes which check wins when an entry
    // breaks several rules.
    std::string code = problems.empty() ? "" : std::string(problems[0].code);
    EXPECT_EQ(code, c.code) << c.entry.dump();
    // Index 2 proves that the problem belongs to the case's entry and is not a list-wide one,
    // which would carry -1.
    if (!problems.empty()) EXPECT_EQ(problems[0].index, 2);
  }
}

// A path within 240 UTF-16 units with a name the file system cannot take says why it is too long.
TEST(PublishContract, ANameTooLongForTheFileSystemSaysItsLimit) {
  // The first path has 6 + 235 = 241 units, over the path limit, while its name of 235 bytes would
  // fit. The second has only 7 + 128 + 6 = 141 units, but its folder name takes 256 bytes.
  json list = json::array({entry("pages/" + std::string(235, 'a')), entry("images/" + e_acutes(128) + "/a.png")});
  auto problems = problems_of(body_with(list).dump());
  ASSERT_EQ(problems.size(), 2u);
  // Only the name limit adds a message, since the code alone would puzzle a reader whose path is
  // short. The first path comes back cut to its first 240 units, 6 + 234, and the second whole.
  // Members are written in alphabetical order.
  EXPECT_EQ(manifest_errors_json(problems).dump(),
            R"([{"code":"path_too_long","index":0,"path":"pages/)" + std::string(234, 'a') + R"("},)"
            R"j({"code":"path_too_long","index":1,"message":"A file or folder name may be at most 255 bytes long (in UTF-8)",)j"
            R"("path":"images/)" + e_acutes(128) + R"(/a.png"}])");
}

TEST(PublishContract, DuplicatesAndClashesAreCaseInsensitiveInEitherOrder) {
  // Returns the codes in the order the problems were found. The entries of body_with follow the
  // given paths, so a clash with Plant.kdp can show up as well.
  auto codes = [](std::vector<std::string> paths) {
    json list = json::array();
    for (const auto& p : paths) list.push_back(entry(p));
    std::vector<std::string> out;
    for (const auto& p : problems_of(body_with(list).dump())) out.push_back(std::string(p.code));
    return out;
  };
  EXPECT_EQ(codes({"pages/a.png", "pages/A.png"}), std::vector<std::string>{"duplicate_path"});
  // The first entry makes pages/a a file, and the second needs a folder of that name. The next
  // check lists them the other way round and with another letter case, and must give the same
  // code.
  EXPECT_EQ(codes({"pages/a", "pages/a/b.png"}), std::vector<std::string>{"path_conflict"});
  EXPECT_EQ(codes({"pages/a/b.png", "pages/A"}), std::vector<std::string>{"path_conflict"});
  // The given name and the Plant.kdp added by body_with are two different project files at the
  // root, so the answer is kdp_multiple and not duplicate_path.
  EXPECT_EQ(codes({"My Project.KDP"}), std::vector<std::string>{"kdp_multiple"});
  // A refused entry is not remembered: its path can come again.
  EXPECT_EQ(codes({"pages/a:", "pages/a/b.png"}), std::vector<std::string>{"segment_char"});
}

TEST(PublishContract, ProjectFileSizeLimitAndListWideProblems) {
  // A list of nothing but the two required files, so that the size of the project file is the only
  // thing that varies.
  auto alone = [](std::uint64_t size) {
    json list = json::array({entry("Plant.kdp", size), entry("pages/build.json")});
    return problems_of(json{{"baseSeq", 0}, {"force", false}, {"manifest", list}}.dump());
  };
  // 67108864 bytes is 64 MiB, the largest project file accepted, far below the 2147483648 allowed
  // for other entries.
  EXPECT_TRUE(alone(67108864).empty());
  // The refused project file is not remembered: the list then has none.
  auto over = alone(67108865);
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].code, "kdp_too_large");
  EXPECT_EQ(over[1].code, "kdp_missing");

  // An empty array is a well-formed body, so both required files are reported missing, in this
  // fixed order, instead of an InvalidBody.
  auto empty = problems_of(R"({"baseSeq":0,"force":false,"manifest":[]})");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].code, "kdp_missing");
  EXPECT_EQ(empty[1].code, "build_missing");
  // A list-wide problem belongs to no entry: its index is -1, and its path is written as null in
  // the JSON.
  EXPECT_EQ(empty[0].index, -1);
  EXPECT_EQ(manifest_errors_json(empty).dump(),
            R"([{"code":"kdp_missing","index":-1,"path":null},{"code":"build_missing","index":-1,"path":null}])");

  // Each size is within the limit for one file, so no entry is refused by itself. With the two
  // files of body_with the sum is 4294967296 + 1 + 2 = 4294967299 bytes, which is over the limit
  // for the whole list.
  json big = json::array({entry("pages/a", 2147483648), entry("pages/b", 2147483648), entry("pages/c", 1)});
  auto total = problems_of(body_with(big).dump());
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].code, "total_too_large");

  // A manifest of the wrong type is reported as a problem with its own code, unlike a baseSeq or
  // force of the wrong type, which makes the whole body invalid.
  auto not_array = problems_of(R"({"baseSeq":0,"force":false,"manifest":"x"})");
  ASSERT_EQ(not_array.size(), 1u);
  EXPECT_EQ(not_array[0].code, "manifest_not_array");
}

TEST(PublishContract, FiftyThousandEntriesAreCheckedAndOneMoreIsTooMany) {
  // Here n counts the project file and the build record too: the loop starts at 2 and adds n - 2
  // entries with distinct names, so no duplicate disturbs the count.
  auto list_of = [](std::size_t n) {
    std::string text = R"({"baseSeq":0,"force":false,"manifest":[{"path":"Plant.kdp","size":1,"sha256":")" + sha_a +
                       R"("},{"path":"pages/build.json","size":1,"sha256":")" + sha_a + "\"}";
    for (std::size_t i = 2; i < n; ++i)
      text += R"(,{"path":"pages/f)" + std::to_string(i) + R"(","size":1,"sha256":")" + sha_a + "\"}";
    return text + "]}";
  };
  auto accepted = validate_text(list_of(50000));
  ASSERT_TRUE(std::holds_alternative<PublishRequest>(accepted));
  EXPECT_EQ(std::get<PublishRequest>(accepted).manifest.size(), 50000u);
  auto too_many = problems_of(list_of(50002));
  ASSERT_EQ(too_many.size(), 1u);
  EXPECT_EQ(too_many[0].code, "too_many_files");

  // At most 100 problems; the list-wide ones are lost behind them.
  json bad = json::array();
  // None of these names may stand at the root, so all 150 entries are refused. The list also lacks
  // both required files, yet the result stops at exactly 100.
  for (int i = 0; i < 150; ++i) bad.push_back(entry("x" + std::to_string(i)));
  EXPECT_EQ(problems_of(json{{"baseSeq", 0}, {"force", false}, {"manifest", bad}}.dump()).size(), 100u);
}

// The reader and the body rules are tested together. A baseSeq must be a whole number from 0 to
// 9007199254740991, which is 2^53 - 1, but it may be written as 2.0 or 5e0. Text after the closing
// brace, a trailing NUL byte and bytes that are not UTF-8 are refused too.
TEST(PublishContract, BodyRulesAndTheReader) {
  struct Case {
    std::string text;
    // True means only that the body's shape is accepted. With their empty manifest those cases
    // still end in problems such as kdp_missing, which is why the check below looks for
    // InvalidBody alone.
    bool valid_body;
  } cases[] = {
      {R"({"baseSeq":3,"manifest":[]})", false},
      {R"({"baseSeq":3,"force":"true","manifest":[]})", false},
      {R"({"baseSeq":3,"force":false,"manifest":[],"extra":1})", false},
      {R"({"baseSeq":-1,"force":false,"manifest":[]})", false},
      {R"({"baseSeq":1.5,"force":false,"manifest":[]})", false},
      {R"({"baseSeq":9007199254740992,"force":false,"manifest":[]})", false},
      {R"({"baseSeq":2.0,"force":false,"manifest":[]})", true},
      {R"({"baseSeq":5e0,"force":false,"manifest":[]})", true},
      {R"({"baseSeq":9007199254740991,"force":false,"manifest":[]})", true},
      {R"({"baseSeq":1,"force":false,"manifest":[],"note":null})", false},
      {R"({"baseSeq":1,"force":false,"manifest":[],"note":"release 2"})", true},
      {R"({"baseSeq":1,"force":false,"manifest":[],"note":" lead"})", false},
      {R"({"baseSeq":1,"force":false,"manifest":[]} x)", false},
      {R"([1,2])", false},
      {std::string(R"({"baseSeq":1,"force":false,"manifest":[]})") + '\0', false},
      {"{\"baseSeq\":1,\"force\":false,\"manifest\":[],\"note\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto outcome = validate_text(c.text);
    EXPECT_EQ(!std::holds_alternative<InvalidBody>(outcome), c.valid_body) << c.text;
  }

  // A repeated member keeps its last value; other members are kept by name only, first one alone.
  auto value = parse_publish_body(R"({"baseSeq":1,"baseSeq":7,"x":{"deep":[1,2]},"y":2,"force":true,"manifest":[]})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->find("x"));
  EXPECT_TRUE(value->find("x")->is_null());
  EXPECT_FALSE(value->find("y"));
  EXPECT_EQ(value->find("baseSeq")->as_uint(), 7u);

  // Nesting of 127 levels is read and 128 is refused. Both texts are balanced, so depth is the
  // only difference. The reader also takes an array at the top; refusing it as a body is left to
  // the functions that read the value.
  std::string deep(127, '['), too_deep(128, '[');
  deep += std::string(127, ']');
  too_deep += std::string(128, ']');
  EXPECT_TRUE(parse_publish_body(deep));
  EXPECT_FALSE(parse_publish_body(too_deep));
}

TEST(PublishContract, ApplyRollbackBodiesAndTheUploadPath) {
  // Dereferences the result at once, so the text given must be one the reader accepts.
  auto body = [](const char* text) { return *parse_publish_body(text); };
  // The two optionals answer different questions: the outer one is empty when the body is refused,
  // the inner one when force was left out. An empty object is therefore a valid body with no
  // choice made.
  EXPECT_EQ(read_force_flag(body("{}")), std::optional<std::optional<bool>>(std::optional<bool>{}));
  EXPECT_EQ(read_force_flag(body(R"({"force":true})")), std::optional<std::optional<bool>>(true));
  EXPECT_FALSE(read_force_flag(body(R"({"force":1})")));
  EXPECT_FALSE(read_force_flag(body(R"({"other":true})")));
  EXPECT_FALSE(read_force_flag(body("[]")));

  // Here baseSeq is required, while a missing force counts as false. A force of null is not the
  // same as a missing one and is refused.
  auto rb = parse_base_seq_force(body(R"({"baseSeq":4})"));
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->base_seq, 4u);
  EXPECT_FALSE(rb->force);
  EXPECT_TRUE(parse_base_seq_force(body(R"({"baseSeq":4,"force":true})"))->force);
  EXPECT_FALSE(parse_base_seq_force(body(R"({"force":true})")));
  EXPECT_FALSE(parse_base_seq_force(body(R"({"baseSeq":4,"force":null})")));

  // An encoded slash becomes a separator, a plus sign stays a plus, and hex digits may be of
  // either case. A broken or cut escape gives no result, and neither does %ff, whose decoded byte
  // is not valid UTF-8.
  EXPECT_EQ(percent_decode("pages%2Fa%20b.png"), "pages/a b.png");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%c3%A9"), "\xC3\xA9");
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("a%4"));
  EXPECT_FALSE(percent_decode("a%"));
  EXPECT_FALSE(percent_decode("%ff"));

  // The ending matches in any letter case, but a name must stand before it and no folder may. The
  // named form compares the whole file name with the project's name in the same caseless way.
  EXPECT_TRUE(is_project_file_name("a.KDP"));
  EXPECT_FALSE(is_project_file_name(".kdp"));
  EXPECT_FALSE(is_project_file_name("pages/x.kdp"));
  EXPECT_TRUE(is_named_project_file("MYPROJECT.KDP", "MyProject"));
  EXPECT_FALSE(is_named_project_file("Other.kdp", "MyProject"));

  EXPECT_EQ(format_ms_rfc3339(1777878489010), "2026-05-04T07:08:09.010Z");
  // Times before 1970 round down to the earlier second, so -1 is the last millisecond of 1969. A
  // value far beyond the printable years gives the text of time 0 instead of failing.
  EXPECT_EQ(format_ms_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_ms_rfc3339(INT64_MAX), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kd::manager
