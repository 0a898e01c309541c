// The start-up undo of interrupted publishes, in process on real folders: which job folders are discarded
// silently, which are finished, which are undone and which are kept with an ERROR line.
#include "versions/startup_undo.hpp"

#include "apply_fixture.hpp"
#include "log_capture.hpp"
#include "versions/journaled_apply.hpp"
#include "versions/undo_journal.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::ApplyFixture;
using testing::Files;
using testing::files_only;
using testing::read_file;
using testing::write_file;

// Leaves job folders behind in temporary data folders, by running an apply or by planting files,
// then calls undo_interrupted_publishes and checks the project's files, the job folder and the
// exact log text. AppliedProject supplies the state after all file work, so a test only has to add
// a record or spoil apply.json, the journal or the project folder before the call. One test
// instead stops the apply halfway in a forked child. Every case builds its own folders, because
// the undo changes or deletes what it works on.
const Files old_files = {{"plant.kdp", "old"}, {"pages/www/app.json", "1"}, {"pages/a.js", "a"}, {"images/x.png", "x"}};
// Going from the old to the new files takes five journal entries: pages/a.js is removed,
// pages/b.js is created, and the project file, app.json and x.png are replaced. The steps=5
// expected in the log below depends on this, so a changed file set changes that number too.
const Files new_files = {{"plant.kdp", "new"}, {"pages/www/app.json", "2"}, {"pages/b.js", "b"}, {"images/x.png", "y"}};

// A failed assertion returns only from this helper, and the calling test carries on with the
// failure recorded. ASSERT_TRUE also needs a function returning void, so the helper cannot hand
// back a result.
void write_record(const fs::path& state, std::uint64_t seq, PublishKind kind, const std::string& kdp) {
  ASSERT_TRUE(testing::write_test_record(state, seq, kind, kdp));
}

// A project whose apply to the new files finished its file work but wrote no record, with prevSeq 4.
struct AppliedProject : ApplyFixture {
  ApplyPlan plan;
  // The checks are EXPECT because the ASSERT macros contain a return that a constructor does not
  // accept. If the apply fails, the test therefore still runs on, and this failure is the first
  // one to look at.
  AppliedProject() {
    write_tree(old_files);
    plan = plan_to(new_files, 4);
    EXPECT_TRUE(apply_with_journal(plan));
    EXPECT_EQ(files_only(tree()), new_files);
  }
  // The hash is taken from the content in new_files, so a record written with it names the very
  // project file this apply put in place.
  std::string new_sha() const { return testing::sha256_hex(new_files.at("plant.kdp")); }
};

// Both a data folder that does not exist and an apply folder without jobs are normal at start-up:
// neither may throw or log a line.
TEST(StartupUndo, NothingHappensWithoutApplyFolders) {
  testing::LogCapture log;
  testing::TestDir dir;
  undo_interrupted_publishes(dir / "missing");
  fs::create_directories(dir / "data/publish/apply");
  undo_interrupted_publishes(dir / "data");
  EXPECT_EQ(log.get(), "");
}

// Apart from the case without any record, each failing case differs from the accepted record in
// one property. With prevSeq 4, only sequence 5 of kind publish with the new file's hash counts as
// finished: 4 is not newer, and 6 is refused although its kind and hash fit.
TEST(StartupUndo, TheRecordDecidesWhetherThePublishFinished) {
  struct Case {
    std::string name;
    std::function<void(AppliedProject&)> record;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"the apply's own record", [](AppliedProject& p) { write_record(p.plan.project_dir, 5, PublishKind::publish, p.new_sha()); }, true},
      {"no record", [](AppliedProject&) {}, false},
      {"record not newer", [](AppliedProject& p) { write_record(p.plan.project_dir, 4, PublishKind::publish, p.new_sha()); }, false},
      {"a local record of the half-written folder", [](AppliedProject& p) { write_record(p.plan.project_dir, 5, PublishKind::local, p.new_sha()); }, false},
      {"a later record", [](AppliedProject& p) { write_record(p.plan.project_dir, 6, PublishKind::publish, p.new_sha()); }, false},
      {"another build", [](AppliedProject& p) { write_record(p.plan.project_dir, 5, PublishKind::publish, std::string(64, 'c')); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppliedProject p;
    c.record(p);
    testing::LogCapture log;
    undo_interrupted_publishes(p.data);
    // The job folder goes in both outcomes; only the project's files and the log line tell a
    // finished publish from an undone one.
    EXPECT_FALSE(fs::exists(p.plan.apply_dir));
    if (c.finished) {
      EXPECT_EQ(files_only(p.tree()), new_files);
      EXPECT_NE(log.get().find(" INFO A publish finished before the Manager stopped; nothing to undo project=" + p.uuid + "\n"),
                std::string::npos) << log.get();
    } else {
      EXPECT_EQ(files_only(p.tree()), old_files);
      EXPECT_NE(log.get().find(" WARN Undid an interrupted publish; the project folder has the previous version again project=" +
                               p.uuid + " steps=5\n"), std::string::npos) << log.get();
    }
  }
}

// The record carries a hash of 64 c's, which the table above treats as another build and undoes.
// Here newKdpSha is null, so there is no hash to compare, and a publish record with sequence 5
// after prevSeq 4 is enough to keep the new files.
TEST(StartupUndo, ANullNewKdpShaFinishesOnTheNextPublishRecord) {
  AppliedProject p;
  // The other fields repeat the plan's values, so the null hash is the only thing under test. The
  // paths are pasted into the JSON without escaping, which works as long as they hold no quotes or
  // backslashes.
  write_file(p.plan.apply_dir / "apply.json",
             R"({"newKdpSha":null,"prevSeq":4,"projectDir":")" + p.plan.project_dir.string() + R"(","root":")" +
                 p.plan.root.string() + R"(","rootId":")" + p.plan.root_id + R"(","uuid":")" + p.uuid + "\"}");
  write_record(p.plan.project_dir, 5, PublishKind::publish, std::string(64, 'c'));
  undo_interrupted_publishes(p.data);
  EXPECT_EQ(files_only(p.tree()), new_files);
  EXPECT_FALSE(fs::exists(p.plan.apply_dir));
}

TEST(StartupUndo, ATornJournalIsUndoneUpToItsLastWholeLine) {
  AppliedProject p;
  const fs::path journal = p.plan.apply_dir / "journal.jsonl";
  std::string text = read_file(journal);
  // Three whole lines and half of the fourth: only the first three steps had begun.
  std::size_t cut = 0;
  // Each round moves cut to the first character after the next line feed, so after three rounds it
  // is the start of the fourth line.
  for (int i = 0; i < 3; ++i) cut = text.find('\n', cut) + 1;
  // Ten characters of the fourth line stay, without a line feed, so the reader drops it and
  // returns three entries.
  write_file(journal, text.substr(0, cut + 10));
  testing::LogCapture log;
  undo_interrupted_publishes(p.data);
  // Only the step count is checked, not the files: the fixture had really done all five steps, and
  // the two whose lines are cut off cannot be undone from this journal.
  EXPECT_NE(log.get().find(" steps=3\n"), std::string::npos) << log.get();
  EXPECT_FALSE(fs::exists(p.plan.apply_dir));
}

TEST(StartupUndo, CopiesNamedUnderAnotherSpellingOfTheDataFolderAreUndoneButNeverOutsideIt) {
  struct Case {
    std::string name;
    std::function<std::string(const AppliedProject&, const std::string&)> spell;
    bool undone;
  };
  // Changes the first match in its own copy of the text. The searched part must occur, since
  // replace throws std::out_of_range when find returns npos.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The first three spellings still lead to the undo folder and must be accepted. The relative one
  // cuts off the test folder and its slash: with /tmp/t, a copy /tmp/t/data/x becomes data/x. The
  // last one names the same folder too, but a path with a step back is refused rather than
  // resolved.
  const std::vector<Case> cases = {
      {"repeated separators", [&](const AppliedProject&, const std::string& c) { return replace(c, "/publish/", "//publish//"); }, true},
      {"dot components", [&](const AppliedProject&, const std::string& c) { return replace(c, "/publish/", "/./publish/./"); }, true},
      {"relative to the working folder",
       [](const AppliedProject& p, const std::string& c) { return c.substr(p.dir.path.string().size() + 1); }, true},
      {"a step back", [&](const AppliedProject&, const std::string& c) { return replace(c, "/publish/", "/publish/../publish/"); }, false},
  };
  const fs::path own_folder = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppliedProject p;
    // The journal as a Manager that kept --data-dir as typed wrote it.
    const fs::path journal = p.plan.apply_dir / "journal.jsonl";
    std::string text;
    // The entry is a copy that can be changed. If it were const, the two typed lambdas would no
    // longer match, the generic one would take every entry, and the paths would stay as they were
    // without any error.
    for (Undo entry : read_undo_entries(read_file(journal))) {
      std::visit(UndoVisit{[&](undo::Replaced& e) { e.copy = c.spell(p, e.copy); },
                           [&](undo::Removed& e) { e.copy = c.spell(p, e.copy); }, [](auto&) {}},
                 entry);
      // undo_line ends each entry with a line feed, so the joined text is again a journal of whole
      // lines.
      text += *undo_line(entry);
    }
    write_file(journal, text);
    // The relative spelling only resolves while the working folder is the test folder. That
    // setting belongs to the whole process, so it is put back right after the call, before the
    // checks and before the fixture goes out of scope.
    fs::current_path(p.dir.path);
    testing::LogCapture log;
    undo_interrupted_publishes(p.data);
    fs::current_path(own_folder);
    if (c.undone) {
      EXPECT_EQ(files_only(p.tree()), old_files);
      EXPECT_FALSE(fs::exists(p.plan.apply_dir));
    } else {
      // Nothing is undone, not even the created pages/b.js, whose entry names no copy: one refused
      // entry stops the whole journal.
      EXPECT_EQ(files_only(p.tree()), new_files);
      EXPECT_NE(log.get().find(" ERROR Cannot undo an interrupted publish (refusing to undo "), std::string::npos) << log.get();
      EXPECT_NE(log.get().find("(a copy outside the undo folder: "), std::string::npos) << log.get();
      EXPECT_TRUE(fs::exists(journal));
    }
  }
}

// Each case spoils one thing after a complete apply without a record, so an undo is due but
// impossible.
TEST(StartupUndo, AJobFolderIsKeptWithAnErrorWhenItCannotBeUndone) {
  struct Case {
    std::string name;
    std::function<void(AppliedProject&)> spoil;
    // Built per case because the message contains the paths of that case's temporary folders.
    std::function<std::string(AppliedProject&)> failure;
    bool untouched;  // the project folder still holds the new files
  };
  // The first two cases leave an empty project folder or none at all, so there are no new files
  // left to compare. Putting a folder in place of a file makes it unreadable without relying on
  // permissions. The appended Removed line is well formed and follows five good ones, yet it
  // blocks them all.
  const std::vector<Case> cases = {
      {"project folder replaced",
       [](AppliedProject& p) {
         fs::rename(p.root, p.dir / "moved");
         fs::create_directories(p.root);
       },
       [](AppliedProject& p) { return "refusing to write " + p.plan.root.string() + " (the project folder changed)"; }, false},
      {"project folder missing", [](AppliedProject& p) { fs::remove_all(p.root); },
       [](AppliedProject& p) { return "cannot open " + p.plan.root.string() + " (No such file or directory (os error 2))"; }, false},
      {"journal unreadable",
       [](AppliedProject& p) {
         fs::remove(p.plan.apply_dir / "journal.jsonl");
         fs::create_directories(p.plan.apply_dir / "journal.jsonl");
       },
       [](AppliedProject& p) {
         return "cannot read " + (p.plan.apply_dir / "journal.jsonl").string() + " (not a regular file (link or device))";
       }, true},
      {"a copy outside the undo folder",
       [](AppliedProject& p) {
         std::ofstream(p.plan.apply_dir / "journal.jsonl", std::ios::app) << R"({"Removed":["pages/z.js","/etc/hostname"]})" "\n";
       },
       [](AppliedProject& p) {
         return "refusing to undo " + (p.plan.apply_dir / "journal.jsonl").string() +
                " (a copy outside the undo folder: /etc/hostname)";
       }, true},
      {"apply.json unreadable",
       [](AppliedProject& p) {
         fs::remove(p.plan.apply_dir / "apply.json");
         fs::create_directories(p.plan.apply_dir / "apply.json");
       },
       [](AppliedProject& p) {
         return "cannot read " + (p.plan.apply_dir / "apply.json").string() + " (not a regular file (link or device))";
       }, true},
      {"apply.json unusable while the journal has steps",
       [](AppliedProject& p) { write_file(p.plan.apply_dir / "apply.json", "[]"); },
       [](AppliedProject& p) {
         return (p.plan.apply_dir / "apply.json").string() +
                " is invalid: not an apply record with the strings uuid, root and rootId";
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppliedProject p;
    c.spoil(p);
    testing::LogCapture log;
    undo_interrupted_publishes(p.data);
    // The undo folder holds the only copies of the old files, so it has to survive every failure.
    EXPECT_TRUE(fs::exists(p.plan.apply_dir / "undo"));
    EXPECT_NE(log.get().find(" ERROR Cannot undo an interrupted publish (" + c.failure(p) + "); the copies are kept in " +
                             p.plan.apply_dir.string() + " project=" + p.uuid + "\n"),
              std::string::npos) << log.get();
    if (c.untouched) {
      EXPECT_EQ(files_only(p.tree()), new_files);
    }
  }
}

// An apply stopped right after the lines of a batch reached the disk and before any of their steps: the lines
// of steps not done yet are undone like the others, and the folder holds exactly the old files and folders.
TEST(StartupUndo, LinesWhoseStepsWereNotDoneYetAreUndoneToo) {
  const Files before = {{"plant.kdp", "old"}, {"pages/a.js", "a"}, {"pages/gone/g.js", "g"}, {"images/x.png", "x"}};
  const Files after = {{"plant.kdp", "new"}, {"pages/b.js", "b"}, {"images/x.png", "y"}, {"fonts/n/m/f.ttf", "f"}};
  struct Case {
    std::string name;
    int stop_at;        // the batch whose lines are the last on disk
    std::size_t lines;  // in the journal then
  };
  // The removals form the first batch: two removals; the copies the second: the project file in place, a new
  // file, a replaced one, and three new folders with a file in the last.
  const std::vector<Case> cases = {{"the removals' batch", 1, 2}, {"the copies' batch", 2, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    f.write_tree(before);
    const Files old_tree = f.tree();
    // Planned before the fork, so that the parent knows the job folder the child will write to.
    ApplyPlan plan = f.plan_to(after, 4);
    const pid_t child = ::fork();
    if (child == 0) {
      int batches = 0;
      ApplyHooks hooks;
      hooks.after_lines = [&] {
        // _exit ends the child without running destructors, so its copy of the fixture cannot
        // clean up folders the parent still needs. Code 0 means the wanted batch was reached; an
        // apply that returns earlier or runs to its end gives 1.
        if (++batches == c.stop_at) ::_exit(0);
      };
      (void)apply_with_journal(plan, hooks);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Confirms that the child stopped where the case intends before the undo is judged.
    EXPECT_EQ(read_undo_entries(read_file(plan.apply_dir / "journal.jsonl")).size(), c.lines);

    testing::LogCapture log;
    undo_interrupted_publishes(f.data);
    EXPECT_EQ(log.get().find(" ERROR "), std::string::npos) << log.get();
    EXPECT_NE(log.get().find(" steps=" + std::to_string(c.lines) + "\n"), std::string::npos) << log.get();
    // Compares the whole tree, not files_only, so a new folder left behind or an old one not
    // restored would fail here.
    EXPECT_EQ(f.tree(), old_tree);
    EXPECT_FALSE(fs::exists(plan.apply_dir));
  }
}

// The counterpart of the kept folders above: the same apply.json content [] is an error while the
// journal has steps, but here no whole entry exists, so there is nothing to undo and no reason to
// warn.
TEST(StartupUndo, AJobFolderWithoutUsableRecordOrStepsGoesSilently) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"apply.json []", [](const fs::path& job) { write_file(job / "apply.json", "[]"); }},
      {"apply.json empty, empty journal", [](const fs::path& job) {
         write_file(job / "apply.json", "");
         write_file(job / "journal.jsonl", "");
       }},
      {"no apply.json, torn first line", [](const fs::path& job) { write_file(job / "journal.jsonl", "{\"Crea"); }},
      {"apply.json without rootId", [](const fs::path& job) { write_file(job / "apply.json", R"({"uuid":"KDP_x","root":"/x"})"); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    testing::TestDir dir;
    const fs::path job = apply_dir_for(dir.path, "KDP_x");
    fs::create_directories(job / "undo");
    plant(job);
    // A plain file among the job folders must neither stop the run nor cause a log line, and it is
    // removed as well.
    write_file(dir / "publish/apply/stray-file", "not a folder");
    testing::LogCapture log;
    undo_interrupted_publishes(dir.path);
    EXPECT_EQ(log.get(), "");
    // is_empty throws for a missing path, so this also shows that the apply folder itself stays.
    EXPECT_TRUE(fs::is_empty(dir / "publish/apply"));
  }
}

}  // namespace
}  // namespace kd::manager
