// The undo journal: the line form of each entry, the strict reader (where reading stops) and the checks
// that refuse a whole journal before any of it is undone.
#include "versions/undo_journal.hpp"

#include "test_dir.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

using testing::TestDir;

// Checks the journal from single lines up to the file on disk: entries are written and parsed
// back, texts are read up to the first bad line, entry lists are checked against the project and
// undo folders, and ApplyJournal appends to a real file. Together these fix the rules the start-up
// undo relies on: a line counts only when it is whole, and one bad entry refuses the entire list.
// The first test compares exact text, because journals already on disk must stay readable, and
// shows that a path with invalid UTF-8 gives an error instead of a line.
TEST(UndoJournal, EachVariantHasOneCompactLineThatReadsBack) {
  const std::vector<std::pair<Undo, std::string>> cases = {
      {undo::CreatedDir{"/srv/plant/pages/www"}, R"({"CreatedDir":"/srv/plant/pages/www"})"},
      {undo::Created{"pages/a b.js"}, R"({"Created":"pages/a b.js"})"},
      {undo::Replaced{"plant.kdp", "/d/undo/0123456789abcdef", true}, R"({"Replaced":["plant.kdp","/d/undo/0123456789abcdef",true]})"},
      {undo::Replaced{"pages/\"q\"\\x.js", "/d/undo/c", false}, R"({"Replaced":["pages/\"q\"\\x.js","/d/undo/c",false]})"},
      {undo::Removed{"images/é.png", "/d/undo/e"}, R"({"Removed":["images/é.png","/d/undo/e"]})"},
  };
  for (const auto& [entry, line] : cases) {
    auto written = undo_line(entry);
    ASSERT_TRUE(written) << line;
    EXPECT_EQ(*written, line + "\n");
    EXPECT_EQ(parse_undo_line(line), entry) << line;
  }
  auto bad = undo_line(undo::Created{"pages/\xff.js"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
}

// Reading yields the entries before the first bad line and never skips ahead, since a later entry
// cannot be relied on once the text before it is damaged.
TEST(UndoJournal, ReadingStopsAtTheFirstLineThatIsNotAnEntry) {
  const std::string a = R"({"Created":"a.js"})";
  const std::string b = R"({"CreatedDir":"/r/x"})";
  struct Case {
    std::string name;
    std::string text;
    std::size_t entries;
  };
  // The line feed is the mark of a whole line: a complete last entry without one is not counted,
  // so two entries give 1. A good line after a bad one does not count either, as in the empty line
  // case, where the second entry is never reached. White space around a value is allowed, but
  // other text or a second value on the line is not.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"two lines", a + "\n" + b + "\n", 2},
      {"torn last line", a + "\n" + b + "\n" + R"({"Replaced":["p","/u/c",tr)", 2},
      {"last line without its line feed", a + "\n" + b, 1},
      {"white space around the value", "  " + a + " \t\n" + b + "\n", 2},
      {"unknown variant", a + "\n" + R"({"created":"b.js"})" + "\n" + b + "\n", 1},
      {"variant name longer", a + "\n" + R"({"CreatedDirs":"/r/y"})" + "\n", 1},
      {"two keys", R"({"Created":"a","Removed":["b","c"]})" "\n" + a + "\n", 0},
      {"text after the value", a + " x\n" + b + "\n", 0},
      {"two values on a line", a + a + "\n", 0},
      {"empty line", a + "\n\n" + b + "\n", 1},
      {"Replaced of two elements", R"({"Replaced":["p","/u/c"]})" "\n", 0},
      {"Replaced flag as text", R"({"Replaced":["p","/u/c","true"]})" "\n", 0},
      {"Removed of three elements", R"({"Removed":["p","/u/c",false]})" "\n", 0},
      {"Created of a number", R"({"Created":5})" "\n", 0},
      {"an array", R"([{"Created":"a"}])" "\n", 0},
      {"repeated key", R"({"Created":"a","Created":"b"})" "\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_undo_entries(c.text).size(), c.entries) << c.name;
}

// Three rules are covered: file paths must be plain and relative, a copy must lie directly in the
// undo folder, and a created folder must lie below the project root.
TEST(UndoJournal, AJournalWithOneUnsafeEntryIsRefusedWhole) {
  const std::string root = "/srv/plant";
  const std::string undo = "/data/publish/apply/KDP_x/undo";
  const std::string copy = undo + "/0123456789abcdef";
  struct Case {
    std::string name;
    Undo entry;
    std::string cause;  // empty: accepted
  };
  // The cases beside undo and of the undo folder itself guard against a bare prefix comparison:
  // undox/c starts with the same characters as undo but is another folder. The root is refused as
  // a created folder too, since only folders below it may be listed.
  const std::vector<Case> cases = {
      {"plain entries", undo::Replaced{"pages/www/app.json", copy, false}, ""},
      {"created folder below the root", undo::CreatedDir{root + "/pages/www"}, ""},
      {"copy outside undo", undo::Removed{"a.js", "/etc/passwd"}, "a copy outside the undo folder: /etc/passwd"},
      {"copy in a folder of undo", undo::Replaced{"a.js", undo + "/x/y", false}, "a copy outside the undo folder: " + undo + "/x/y"},
      {"copy climbing out of undo", undo::Removed{"a.js", undo + "/../journal.jsonl"}, "a copy outside the undo folder: " + undo + "/../journal.jsonl"},
      {"copy beside undo", undo::Removed{"a.js", undo + "x/c"}, "a copy outside the undo folder: " + undo + "x/c"},
      {"the undo folder itself", undo::Removed{"a.js", undo}, "a copy outside the undo folder: " + undo},
      {"created folder outside the root", undo::CreatedDir{"/srv/other"}, "a created folder outside the project folder: /srv/other"},
      {"the root itself", undo::CreatedDir{root}, "a created folder outside the project folder: /srv/plant"},
      {"created folder climbing out", undo::CreatedDir{root + "/../etc"}, "a created folder outside the project folder: /srv/plant/../etc"},
      {"dot dot", undo::Created{"pages/../../x"}, "a path that is not plain: pages/../../x"},
      {"leading slash", undo::Created{"/etc/x"}, "a path that is not plain: /etc/x"},
      {"backslash", undo::Removed{"pages\\x", copy}, "a path that is not plain: pages\\x"},
      {"empty segment", undo::Replaced{"pages//x", copy, false}, "a path that is not plain: pages//x"},
      {"dot segment", undo::Created{"./x"}, "a path that is not plain: ./x"},
      {"empty path", undo::Created{""}, "a path that is not plain: "},
  };
  for (const Case& c : cases) {
    // The entry under test sits between two good ones, so the check has to look past the first
    // entry and still refuse the list as a whole.
    std::vector<Undo> entries{undo::Created{"ok.js"}, c.entry, undo::Created{"ok2.js"}};
    auto checked = check_undo_entries(entries, root, undo);
    if (c.cause.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      // Must be fatal, because the next line reads the error, which exists only when the check
      // failed.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text(), c.cause) << c.name;
    }
  }
}

TEST(UndoJournal, RecordWritesEachLineBeforeListingTheEntry) {
  TestDir dir;
  const auto path = dir / "journal.jsonl";
  // O_EXCL makes the open fail if the file already exists, and O_APPEND puts every write at the
  // end. The journal takes over the descriptor through UniqueFd.
  ApplyJournal journal(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600)), path);
  ASSERT_TRUE(journal.record(undo::Created{"a.js"}));
  // The byte 0xfe never occurs in valid UTF-8, so the entry cannot be turned into a line and
  // recording fails before anything is written.
  auto refused = journal.record(undo::Removed{"b\xfe.js", "/u/c"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot write the journal (path contains invalid UTF-8 characters)");
  // A refused entry does not spoil the journal: the next one is recorded as usual.
  ASSERT_TRUE(journal.record(undo::CreatedDir{"/r/x"}));
  // List and file must agree: the refused entry is in neither, and the file shows no partial line
  // between the two good ones.
  EXPECT_EQ(journal.entries().size(), 2u);
  EXPECT_EQ(testing::read_file(path), "{\"Created\":\"a.js\"}\n{\"CreatedDir\":\"/r/x\"}\n");

  // A default-constructed journal has no file, yet it still lists its entries, so recording works
  // the same without anything on disk.
  ApplyJournal throwaway;
  ASSERT_TRUE(throwaway.record(undo::Created{"c.js"}));
  EXPECT_EQ(throwaway.entries().size(), 1u);
}

}  // namespace
}  // namespace kd::manager
