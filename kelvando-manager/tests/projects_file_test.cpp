// projects.json: limits, refusals with their texts, and a written file that reads back the same.
#include "base/projects_file.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// Drives read_projects_file and write_projects_file on real files in a temporary directory. The
// read tests put a text together with project_json and file_with, store it as projects.json and
// compare the message that read_error returns. The write tests go the other way: they build
// Registered values, write them, then check the exact text or read it back. The helpers paste
// their arguments in without escaping, so ids and folders given to them must already be valid
// inside a JSON string.
std::string project_json(const std::string& uuid, const std::string& folder = "/srv/plant") {
  return R"({"uuid":")" + uuid + R"(","folder":")" + folder + R"(","autoStart":true})";
}

// Entries are joined as raw text, with a comma before each but the first, so a case can also pass
// something that is no object, such as 7.
std::string file_with(const std::vector<std::string>& projects, int version = 1) {
  std::string s = "{\"version\":" + std::to_string(version) + ",\"projects\":[";
  for (std::size_t i = 0; i < projects.size(); ++i) s += (i ? "," : "") + projects[i];
  return s + "]}";
}

// A file that is accepted gives "<read>", which matches no expected message, so a missing refusal
// fails the comparison and error() is not called on a good result.
std::string read_error(const TestDir& dir) {
  auto r = read_projects_file(dir.path);
  return r ? "<read>" : r.error().to_message();
}

TEST(ProjectsFile, MissingFileIsEmpty) {
  TestDir dir;
  auto r = read_projects_file(dir.path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(dir / "projects.json"));
}

TEST(ProjectsFile, RefusalsNameTheFileAndTheCause) {
  TestDir dir;
  const std::string p = (dir / "projects.json").string();
  // 257 is one more than the 256 projects that LimitsAtTheirEdges reads successfully. The ids all
  // differ, so the count is the only thing to refuse.
  std::vector<std::string> many(257, "");
  for (int i = 0; i < 257; ++i) many[i] = project_json("KDP_" + std::to_string(i));
  std::string schedule_extra =
      R"({"uuid":"KDP_a","folder":"/x","autoStart":false,"backup":{"frequency":"daily","weekday":null,"time":"02:00",)"
      R"("folder":"/b","keep":3,"parts":[],"password":null,"createdMs":1,"lastRun":null,"colour":1}})";
  // weekday, password and lastRun are left out here as well, yet the message has to name
  // createdMs.
  std::string schedule_missing =
      R"({"uuid":"KDP_a","folder":"/x","autoStart":false,"backup":{"frequency":"daily","time":"02:00",)"
      R"("folder":"/b","keep":3,"parts":[]}})";
  // Columns count from 1 and point at the last character read. In the duplicate key case the
  // second "version" takes columns 14 to 22, so the error is at 22. The NUL case has 27 characters
  // of valid JSON before the NUL, hence column 27; the NUL is appended as a char, which keeps it
  // and the text after it in the string. The id of "KDP_" and 60 letters has 64 characters, one
  // too many.
  struct Case {
    std::string text;
    std::string message;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"", p + " is invalid: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {file_with({}, 2), p + " is invalid: unsupported version 2"},
      {file_with(many), p + " is invalid: too many projects"},
      {R"({"version":1,"projects":[],"extra":0})", p + " is invalid: unknown field `extra`..."},
      {R"({"version":1,"version":1,"projects":[]})", p + " is invalid: duplicate key \"version\" at line 1 column 22"},
      {R"({"version":1})", p + " is invalid: missing field `projects` at line 1 column 13"},
      {R"({"version":-1,"projects":[]})", p + " is invalid: invalid value: integer `-1`, expected u32..."},
      {R"({"version":1.0,"projects":[]})", p + " is invalid: invalid type: floating point `1.0`, expected u32..."},
      {R"([])", p + " is invalid: invalid type: sequence, expected struct FileShape at line 1 column 2"},
      {file_with({"7"}), p + " is invalid: invalid type: integer `7`, expected struct Registered..."},
      {file_with({R"({"uuid":"KDP_a","folder":"/x","autoStart":1})"}), p + " is invalid: invalid type: integer `1`, expected a boolean..."},
      {file_with({R"({"uuid":"KDP_a","folder":"/x","autoStart":true,"runFrom":"copy"})"}),
       p + " is invalid: unknown variant \"copy\", expected `folder` or `lastGood`..."},
      {file_with({schedule_extra}), p + " is invalid: unknown field `colour`..."},
      {file_with({schedule_missing}), p + " is invalid: missing field `createdMs`..."},
      {file_with({project_json("KDP_")}), p + " is invalid: bad or duplicate project id \"KDP_\""},
      {file_with({project_json("KDP_" + std::string(60, 'a'))}),
       p + " is invalid: bad or duplicate project id \"KDP_" + std::string(60, 'a') + "\""},
      {file_with({project_json("kdp_a")}), p + " is invalid: bad or duplicate project id \"kdp_a\""},
      {file_with({project_json("KDP-a")}), p + " is invalid: bad or duplicate project id \"KDP-a\""},
      {file_with({project_json("KDP_a-b")}), p + " is invalid: bad or duplicate project id \"KDP_a-b\""},
      {file_with({project_json("KDP_a", "/one"), project_json("KDP_a", "/two")}),
       p + " is invalid: bad or duplicate project id \"KDP_a\""},
      {file_with({project_json("KDP_a", "srv/plant")}), p + " is invalid: project folder must be an absolute path"},
      {file_with({project_json("KDP_a", "//server/share")}), p + " is invalid: project folder must be an absolute path"},
      {std::string(R"({"version":1,"projects":[]})") + '\0' + " garbage {{{",
       p + " is invalid: unexpected NUL byte at line 1 column 27"},
  };
  for (const auto& c : cases) {
    write_file(dir / "projects.json", c.text);
    std::string got = read_error(dir);
    // The size test comes first because size() - 3 would wrap around for a shorter message. For an
    // open-ended message the start must match and some position must follow, but the line and
    // column are not pinned.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...") {
      EXPECT_EQ(got.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << c.text;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      // The text is cut to 200 characters in the failure output, since the case with 257 projects
      // is very long.
      EXPECT_EQ(got, c.message) << c.text.substr(0, 200);
    }
  }
}

TEST(ProjectsFile, LimitsAtTheirEdges) {
  TestDir dir;
  std::vector<std::string> list;
  for (int i = 0; i < 256; ++i) list.push_back(project_json("KDP_" + std::to_string(i)));
  write_file(dir / "projects.json", file_with(list));
  ASSERT_TRUE(read_projects_file(dir.path));
  EXPECT_EQ(read_projects_file(dir.path)->size(), 256u);

  // This is the longest id accepted here; the refusals above include one with 64 characters.
  std::string base = file_with({project_json("KDP_a" + std::string(58, 'b'))});  // 63 characters
  // Spaces after the closing brace are plain JSON whitespace, so the padding changes the size and
  // nothing else. The file then has exactly projects_file_max_bytes and is read, and the one extra
  // space below gets it refused.
  std::string exact = base + std::string(projects_file_max_bytes - base.size(), ' ');
  write_file(dir / "projects.json", exact);
  EXPECT_TRUE(read_projects_file(dir.path)) << read_error(dir);
  write_file(dir / "projects.json", exact + " ");
  EXPECT_EQ(read_error(dir), (dir / "projects.json").string() + " is invalid: file is too large");
}

TEST(ProjectsFile, UnreadableFileIsAReadError) {
  TestDir dir;
  // A directory under the file's name exists but cannot be read as a file. This must be an error
  // and not the empty list that a missing file gives.
  fs::create_directory(dir / "projects.json");
  // "Cannot read " has 12 characters; the rest of the message is left open.
  EXPECT_EQ(read_error(dir).substr(0, 12), "Cannot read ");
}

// Fills the optional parts of a project so that the round trip covers them. The folder holds
// quotes and a backslash to exercise escaping, and the last run has no file, so a null inside a
// nested object is covered too.
Registered sample_with_schedule() {
  Registered r;
  r.uuid = "KDP_0a1b2c3d_0000_4000_8000_000000000001";
  r.folder = "/srv/projects/Plant \"A\"\\B";
  r.auto_start = true;
  r.run_from = RunFrom::last_good;
  StoredSchedule s;
  s.frequency = BackupFrequency::weekly;
  s.weekday = 3;
  s.time = "02:30";
  s.folder = "/backup";
  s.keep = 7;
  s.parts = {"database", "folder"};
  s.password = "kds1:opaque";
  s.created_ms = 1700000000000;
  s.last_run = BackupRunInfo{1700000001000, false, std::nullopt, "disk full"};
  r.backup = s;
  r.publish = true;
  r.publish_root = "/srv/publish";
  return r;
}

TEST(ProjectsFile, WrittenFileReadsBackWithKeysInOrder) {
  TestDir dir;
  auto data = dir.path / "new" / "data";  // the data folder is created
  Registered plain;
  plain.uuid = "KDP_a";
  plain.folder = "/p";
  std::vector<Registered> list = {sample_with_schedule(), plain};
  ASSERT_TRUE(write_projects_file(data, list));
  auto back = read_projects_file(data);
  ASSERT_TRUE(back) << back.error().to_message();
  // Compares whole values, so the fields that plain left at their defaults must come back as those
  // defaults even where the file has no key for them.
  EXPECT_EQ(*back, list);
  // The exact text pins the key order, the indent of two spaces and the missing newline at the
  // end. It also shows what is left out: the plain project has no backup, publish or publishRoot
  // key, while runFrom is written even at its default and an empty file in lastRun is written as
  // null.
  EXPECT_EQ(read_file(data / "projects.json"),
            R"({
  "version": 1,
  "projects": [
    {
      "uuid": "KDP_0a1b2c3d_0000_4000_8000_000000000001",
      "folder": "/srv/projects/Plant \"A\"\\B",
      "autoStart": true,
      "runFrom": "lastGood",
      "backup": {
        "frequency": "weekly",
        "weekday": 3,
        "time": "02:30",
        "folder": "/backup",
        "keep": 7,
        "parts": [
          "database",
          "folder"
        ],
        "password": "kds1:opaque",
        "createdMs": 1700000000000,
        "lastRun": {
          "atMs": 1700000001000,
          "ok": false,
          "file": null,
          "message": "disk full"
        }
      },
      "publish": true,
      "publishRoot": "/srv/publish"
    },
    {
      "uuid": "KDP_a",
      "folder": "/p",
      "autoStart": false,
      "runFrom": "folder"
    }
  ]
})");
  // Writing an empty list replaces the longer file completely, and nothing of the old text may
  // remain after the new end.
  ASSERT_TRUE(write_projects_file(data, {}));
  EXPECT_EQ(read_file(data / "projects.json"), "{\n  \"version\": 1,\n  \"projects\": []\n}");
}

TEST(ProjectsFile, LastRunKeepsOnlyItsFourKeys) {
  TestDir dir;
  // An unknown key inside lastRun is tolerated, unlike the unknown key in the schedule around it,
  // which is refused above. The absent file and message do not stop the read either.
  write_file(dir / "projects.json",
             file_with({R"({"uuid":"KDP_a","folder":"/x","autoStart":false,"backup":{"frequency":"daily","time":"02:00",)"
                        R"("folder":"/b","keep":3,"parts":["database"],"createdMs":5,"lastRun":{"atMs":9,"ok":true,"size":12}}})"}));
  auto r = read_projects_file(dir.path);
  ASSERT_TRUE(r) << r.error().to_message();
  ASSERT_TRUE((*r)[0].backup->last_run);
  EXPECT_TRUE((*r)[0].backup->last_run->ok);
  ASSERT_TRUE(write_projects_file(dir.path, *r));
  // The extra key is dropped while reading, so writing the same list back loses it.
  EXPECT_EQ(read_file(dir / "projects.json").find("size"), std::string::npos);
}

TEST(ProjectsFile, FailedWritesLeaveTheOldFileWhole) {
  TestDir dir;
  Registered a;
  a.uuid = "KDP_a";
  a.folder = "/a";
  // A good file has to be there first, or the failed write below would have nothing to damage.
  ASSERT_TRUE(write_projects_file(dir.path, {a}));
  const std::string before = read_file(dir / "projects.json");

  Registered bad = a;
  bad.folder = "/bad\xff";  // not UTF-8: cannot be written
  auto r = write_projects_file(dir.path, {bad});
  ASSERT_FALSE(r);
  // 14 is the 13 characters of "Cannot write " and the colon after the path; the cause that
  // follows is not compared.
  EXPECT_EQ(r.error().to_message().substr(0, 14 + (dir / "projects.json").string().size()),
            "Cannot write " + (dir / "projects.json").string() + ":");
  EXPECT_EQ(read_file(dir / "projects.json"), before);

  // Many writers at once: every result is one whole file that reads back.
  std::vector<std::thread> threads;
  // Eight threads make 20 writes each, 160 in all, to the same path. The folder name of 5000
  // characters makes the file long, which gives mixed or partial writes more chance to show. t is
  // captured by value, since the loop changes it while the threads run, and the shared project a
  // is only read.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Registered p;
      p.uuid = "KDP_" + std::to_string(t);
      p.folder = "/f" + std::string(5000, 'x');
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_projects_file(dir.path, {p, a}));
    });
  for (auto& th : threads) th.join();
  auto back = read_projects_file(dir.path);
  ASSERT_TRUE(back) << back.error().to_message();
  // Whichever writer came last, its list holds its own project and a, whose ids differ.
  EXPECT_EQ(back->size(), 2u);
  std::size_t entries = 0;
  // The cast to void only keeps the compiler from warning about the unused entry.
  for (auto& e : fs::directory_iterator(dir.path)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace kd::manager
