// The journaled apply on real folders: what it changes and how (project file in place, pruning, the apply
// folder it leaves), its refusals before any change, and each failure undone back to the old files.
#include "versions/journaled_apply.hpp"

#include "apply_fixture.hpp"
#include "versions/apply_files.hpp"
#include "versions/folder_writer.hpp"
#include "versions/undo_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::ApplyFixture;
using testing::Files;
using testing::files_only;
using testing::read_file;
using testing::write_file;

// Compared with new_files, three of these seven are removed and four replaced. The journal and the
// undo folder are checked against these counts below, so a file added here changes them.
const Files old_files = {
    {"plant.kdp", "old project file"},
    {"pages/www/app.json", "{\"v\":1}"},
    {"pages/www/gone.js", "removed by the apply"},
    {"pages/keep.css", "same in both"},
    {"images/logo.png", "old logo"},
    {"images/old/icon.png", "removed, its folder pruned"},
    {"images/kept/notes.txt", "not in the manifest, removed"},
};
// The two files missing from old_files each need a new folder first: pages/www/js and fonts.
const Files new_files = {
    {"plant.kdp", "new project file, longer than the old one"},
    {"pages/www/app.json", "{\"v\":2}"},
    {"pages/keep.css", "same in both"},
    {"pages/www/js/new.js", "added in a new folder"},
    {"images/logo.png", "new logo"},
    {"fonts/a.ttf", "added with its asset folder"},
};

// The inode tells a file rewritten in place, which keeps it, from one replaced by a rename, which
// gets another.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(JournaledApply, PlacesTheNewFilesKeepsTheProjectFileAndLeavesItsJournal) {
  ApplyFixture f;
  f.write_tree(old_files);
  // Empty folders that no manifest knows; both levels have to be pruned, while images stays.
  fs::create_directories(f.root / "images/empty/deeper");
  const ino_t project_inode = inode_of(f.root / "plant.kdp");
  // The 7 comes back as prevSeq in apply.json.
  ApplyPlan plan = f.plan_to(new_files, 7);

  ASSERT_TRUE(apply_with_journal(plan));

  Files expected = new_files;
  // The tree lists folders too, marked "<dir>". images/old, images/kept and images/empty are left
  // out because the apply prunes them.
  for (const char* folder : {"pages", "pages/www", "pages/www/js", "images", "fonts"}) expected[folder] = "<dir>";
  EXPECT_EQ(f.tree(), expected) << "empty unneeded folders pruned, asset folders kept, no temporary file left";
  EXPECT_EQ(inode_of(f.root / "plant.kdp"), project_inode) << "the project file is rewritten in place";

  // Compared as exact text, so the order of the keys, which is alphabetical, is part of the check.
  EXPECT_EQ(read_file(plan.apply_dir / "apply.json"),
            "{\"newKdpSha\":\"" + testing::sha256_hex(new_files.at("plant.kdp")) + "\",\"prevSeq\":7,\"projectDir\":\"" +
                plan.project_dir.string() + "\",\"root\":\"" + plan.root.string() + "\",\"rootId\":\"" + plan.root_id +
                "\",\"uuid\":\"" + f.uuid + "\"}");
  auto entries = read_undo_entries(read_file(plan.apply_dir / "journal.jsonl"));
  std::vector<std::string> kinds;
  for (const Undo& e : entries) kinds.emplace_back(undo_variant_name(e));
  // Removals (in path order), then the copies in path order with their created folders.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Removed", "Removed", "Removed", "CreatedDir", "Created", "Replaced",
                                             "Replaced", "Replaced", "CreatedDir", "Created", "Replaced"}));
  // Entry 10 is plant.kdp, the last in path order, and is written in place; entry 5 is
  // images/logo.png, which is not.
  EXPECT_EQ(std::get<undo::Replaced>(entries[10]).in_place, true);
  EXPECT_EQ(std::get<undo::Replaced>(entries[5]).in_place, false);

  // The journal read back undoes the whole apply; the copies stay where they are.
  auto folder = kd::win::open_folder_with_identity(f.root);
  // The writer works on the raw handle, so folder has to outlive it.
  FolderWriter writer(folder->handle.get(), plan.root);
  ASSERT_TRUE(undo_apply(writer, entries));
  Files back = files_only(f.tree());
  EXPECT_EQ(back, old_files) << "pruned folders come back with the files removed from them";
  EXPECT_EQ(inode_of(f.root / "plant.kdp"), project_inode);
  // One saved copy for each of the three removed and four replaced files. pages/keep.css counts
  // among them although its bytes are the same in both sets.
  EXPECT_EQ(std::distance(fs::directory_iterator(plan.undo_dir), fs::directory_iterator()), 7);
}

TEST(JournaledApply, NothingIsWrittenWhenTheFolderChangedOrAnEarlierApplyWasLeft) {
  {
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    fs::rename(f.root, f.dir / "moved");
    // A new folder at the old path has another identity than the one the plan holds, so the path
    // alone does not let the apply through.
    fs::create_directories(f.root);
    auto r = apply_with_journal(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refusing to write " + plan.root.string() + " (the project folder changed)");
    // True although nothing was undone: the apply stopped before its first change, so the old
    // files were in place all along.
    EXPECT_TRUE(r.error().previous_files_back());
    EXPECT_TRUE(fs::is_empty(f.root));
    EXPECT_FALSE(fs::exists(plan.apply_dir));
  }
  {
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    fs::remove_all(f.root);
    auto r = apply_with_journal(plan);
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the system's reason in the brackets is left open.
    EXPECT_EQ(r.error().text().rfind("cannot open " + plan.root.string() + " (", 0), 0u) << r.error().text();
  }
  {
    // An earlier apply folder that cannot be undone (a journal with a step, and no usable apply.json) stops
    // the apply untouched, and the folder counts as half written.
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    fs::create_directories(plan.apply_dir / "undo");
    write_file(plan.apply_dir / "apply.json", "[]");
    write_file(plan.apply_dir / "journal.jsonl", "{\"Created\":\"pages/left.js\"}\n");
    auto r = apply_with_journal(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "an earlier interrupted publish of this project could not be undone (see the Manager log)");
    EXPECT_EQ(r.error().folder(), FolderAfterFailure::partly_applied);
    EXPECT_EQ(files_only(f.tree()), old_files);
    // The journal has to stay as it was, since it is the one account of the step that is still to
    // be undone.
    EXPECT_EQ(read_file(plan.apply_dir / "journal.jsonl"), "{\"Created\":\"pages/left.js\"}\n");
  }
  {
    // One without a step had changed nothing: it goes, and the apply with it.
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    fs::create_directories(plan.apply_dir / "undo");
    // This text is no journal entry, so the folder counts as one without a step.
    write_file(plan.apply_dir / "journal.jsonl", "left");
    EXPECT_TRUE(apply_with_journal(plan));
    EXPECT_EQ(files_only(f.tree()), new_files);
  }
}

TEST(JournaledApply, EachRefusedTargetIsUndoneBackToTheOldFiles) {
  struct Case {
    std::string name;
    std::function<void(ApplyFixture&, ApplyPlan&)> spoil;  // after the plan was made
    std::string text;  // the expected failure with {root} and {objects} for the folders
  };
  const std::vector<Case> cases = {
      {"folder in a planned file's place",
       [](ApplyFixture& f, ApplyPlan&) {
         fs::remove(f.root / "images/logo.png");
         fs::create_directories(f.root / "images/logo.png/x");
         // The plan was made before this file existed, so it does not remove it, and the folder is
         // still there when the logo is to be written.
         write_file(f.root / "images/logo.png/x/f", "keeps the folder from being pruned");
       },
       "cannot replace the folder {root}/images/logo.png (not a file)"},
      {"hard-linked target",
       [](ApplyFixture& f, ApplyPlan&) { fs::create_hard_link(f.root / "images/logo.png", f.dir / "second-name"); },
       "cannot read {root}/images/logo.png (the file has other names (hard link))"},
      {"link as a planned file",
       [](ApplyFixture& f, ApplyPlan&) {
         fs::remove(f.root / "images/logo.png");
         fs::create_symlink(f.dir / "elsewhere", f.root / "images/logo.png");
       },
       "refusing to write through the link {root}/images/logo.png (link)"},
      {"link as a parent folder of a planned file",
       [](ApplyFixture& f, ApplyPlan&) {
         // The old files have no fonts folder, so the apply would create it; it finds the link in
         // that place instead.
         fs::create_directories(f.dir / "real-fonts");
         fs::create_symlink(f.dir / "real-fonts", f.root / "fonts");
       },
       "refusing to write through the link {root}/fonts (link)"},
      {"staged object of another size",
       [](ApplyFixture& f, ApplyPlan& plan) {
         for (const PlannedFile& file : plan.copies)
           if (file.target == "images/logo.png") write_file(f.objects / file.object, "changed after the commit");
       },
       "the uploaded file changed {objects}/" + testing::sha256_hex("new logo") + " (size)"},
      {"hard-linked project file",
       [](ApplyFixture& f, ApplyPlan&) { fs::create_hard_link(f.root / "plant.kdp", f.dir / "second-name"); },
       "refusing to write {root}/plant.kdp (the file has other names (hard link))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    f.write_tree(old_files);
    ApplyPlan plan = f.plan_to(new_files);
    c.spoil(f, plan);
    // Taken after the spoiling, because an undo returns to what the apply found and not to
    // old_files.
    const Files before = f.tree();
    auto r = apply_with_journal(plan);
    ASSERT_FALSE(r);
    std::string text = c.text;
    // Replaces the first bracketed name, so an expected text may hold just one of {root} and
    // {objects}.
    text.replace(text.find('{'), text.find('}') - text.find('{') + 1,
                 text.find("{root}") != std::string::npos ? plan.root.string() : f.objects.string());
    EXPECT_EQ(r.error().text(), text);
    EXPECT_TRUE(r.error().previous_files_back());
    Files after = f.tree();
    // Pruned empty folders are not brought back by an undo; everything else is as it was.
    EXPECT_EQ(files_only(after), files_only(before));
    EXPECT_FALSE(fs::exists(plan.apply_dir)) << "a failure that was undone leaves no apply folder";
  }
}

TEST(JournaledApply, RemovalThroughALinkedFolderIsRefusedAndUndone) {
  ApplyFixture f;
  f.write_tree(old_files);
  ApplyPlan plan = f.plan_to(new_files);
  // pages/www/gone.js is to be removed, and its parent is now a link to a folder outside the root.
  // The two removals under images come earlier in path order, so there is something to undo.
  fs::rename(f.root / "pages/www", f.dir / "real-www");
  fs::create_symlink(f.dir / "real-www", f.root / "pages/www");
  auto r = apply_with_journal(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refusing to write through " + plan.root.string() + "/pages/www (not a folder (link or file))");
  EXPECT_EQ(read_file(f.dir / "real-www/gone.js"), "removed by the apply") << "nothing is written through the link";
}

TEST(JournaledApply, AnUndoThatFailsTooKeepsTheApplyFolderAndSaysBoth) {
  ApplyFixture f;
  f.write_tree(old_files);
  ApplyPlan plan = f.plan_to(new_files);
  fs::remove(f.root / "images/logo.png");
  fs::create_directories(f.root / "images/logo.png");
  // The apply fails at images/logo.png, after the three removals and the creation of fonts/a.ttf.
  write_file(f.root / "images/logo.png/f", "keeps the folder from being pruned");
  ApplyHooks hooks;
  std::string lost_copy;
  // Runs between the failure of the apply and the start of its undo, when the journal already
  // holds the steps taken.
  hooks.before_undo = [&] {
    // The saved copy of the first removed file goes missing before the undo reads it.
    auto entries = read_undo_entries(read_file(plan.apply_dir / "journal.jsonl"));
    // The first entry is images/kept/notes.txt, the first removal in path order.
    lost_copy = std::get<undo::Removed>(entries.front()).copy;
    fs::remove(lost_copy);
  };
  auto r = apply_with_journal(plan, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot replace the folder " + plan.root.string() +
                                  "/images/logo.png (not a file); restoring the previous files also failed: cannot read " +
                                  lost_copy + " (No such file or directory (os error 2))");
  EXPECT_FALSE(r.error().previous_files_back()) << "a half-written folder must not be started";
  EXPECT_TRUE(fs::exists(plan.apply_dir / "apply.json"));
  EXPECT_TRUE(fs::exists(plan.apply_dir / "journal.jsonl"));
  // Every other entry was reversed all the same.
  EXPECT_EQ(read_file(f.root / "pages/www/gone.js"), "removed by the apply");
  EXPECT_EQ(read_file(f.root / "pages/www/app.json"), "{\"v\":1}");
  EXPECT_EQ(read_file(f.root / "images/old/icon.png"), "removed, its folder pruned");
  // The one file whose saved copy was lost. It is why the apply folder has to stay: the journal
  // and the other copies are needed for another try.
  EXPECT_FALSE(fs::exists(f.root / "images/kept/notes.txt"));

  // With the copy back, the whole journal is undone once more, as the start-up undo does: the files created
  // in folders that the first undo removed with them are gone already.
  EXPECT_FALSE(fs::exists(f.root / "fonts"));
  auto entries = read_undo_entries(read_file(plan.apply_dir / "journal.jsonl"));
  const auto& first = std::get<undo::Removed>(entries.front());
  // Puts the right bytes back at the path that the journal names, so the undo can read them this
  // time.
  write_file(lost_copy, old_files.at(first.path));
  auto folder = kd::win::open_folder_with_identity(f.root);
  ASSERT_TRUE(folder);
  FolderWriter writer(folder->handle.get(), f.root);
  // An undo has to accept steps that are already reversed: the entries for fonts and fonts/a.ttf
  // have nothing left to delete, and that is no error.
  auto again = undo_apply(writer, entries);
  EXPECT_TRUE(again) << (again ? "" : again.error().text());
  EXPECT_EQ(read_file(f.root / first.path), old_files.at(first.path));
}

TEST(JournaledApply, UndoDeletesTheApplysTemporaryFilesBesideJournaledTargets) {
  ApplyFixture f;
  // "nothex" is not the hexadecimal part that the apply's temporary names have, so this file
  // belongs to someone else and must stay.
  f.write_tree({{"pages/a.js", "a"}, {"pages/.kdpub-nothex.tmp", "someone's"}});
  // Has the form of the apply's temporary names, with 16 hexadecimal digits. No journal entry
  // names it; it is found because it lies in the folder of a journaled target.
  write_file(f.root / "pages/.kdpub-0123456789abcdef.tmp", "half a copy");
  write_file(f.root / "pages/b.js", "created by the apply");
  auto folder = kd::win::open_folder_with_identity(f.root);
  FolderWriter writer(folder->handle.get(), f.root);
  // pages/c.js does not exist: an entry for a file that is not there is passed over without an
  // error.
  ASSERT_TRUE(undo_apply(writer, {undo::Created{"pages/b.js"}, undo::Created{"pages/c.js"}}));
  EXPECT_EQ(files_only(f.tree()), (Files{{"pages/a.js", "a"}, {"pages/.kdpub-nothex.tmp", "someone's"}}));
}

TEST(JournaledApply, ApplyRecordOfAPlanWithoutProjectFileOrRecord) {
  ApplyPlan plan;
  plan.uuid = "KDP_x";
  // The path holds one backslash, which JSON writes as two; the raw string below shows them as
  // they stand in the file.
  plan.root = "/srv/p\\q";
  plan.root_id = "801:2a";
  plan.project_dir = "/data/KDP_x";
  // The single copy is not a project file and no previous number is set, so both values appear as
  // null and their keys are not left out.
  plan.copies.push_back(PlannedFile{"pages/a.js", "ab", 1, false});
  auto text = apply_record_text(plan);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"newKdpSha":null,"prevSeq":null,"projectDir":"/data/KDP_x","root":"/srv/p\\q","rootId":"801:2a","uuid":"KDP_x"})");
}

}  // namespace
}  // namespace kd::manager
