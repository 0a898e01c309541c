// The start-up end of a rollback that a stop cut short between its record and its switch, on real state
// folders: which registrations are switched to the last good copy, and projects.json saved with them.
#include "versions/interrupted_rollback.hpp"

#include "log_capture.hpp"
#include "supervision/supervision_fixture.hpp"
#include "versions/folder_build.hpp"
#include "versions/last_good_copy.hpp"
#include "versions/record.hpp"
#include "versions/version_record_lock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

// The data folder of one project as a stop could leave it: a last good copy with number 3, to
// which each case adds a version record. The initialisers depend on each other, so dir, data, id
// and state must stay in this order.
struct Planted {
  testing::TestDir dir;
  fs::path data = dir / "data";
  std::string id = testing::project_id(72);
  ProjectStateDir state{data, id};
  std::string copy_hash;

  // A last good copy whose last-good.json holds seq 3.
  Planted() {
    // The source project lies outside the data folder; what counts later is the copy that the
    // snapshot puts into the state folder.
    const fs::path older = testing::make_checked_project(dir / "older", "Plant", id, 8301);
    copy_hash = *hash_folder_project_file(older / "Plant.kdp");
    EXPECT_TRUE(snapshot_last_good(older, "Plant", copy_hash, 3, state, 1700000000000));
  }
  // The record's own number is 5 here, while content_seq is the number of the copy it went back
  // to, so a fitting rollback passes 3.
  void record(PublishKind kind, std::string kdp_sha256, std::optional<std::uint64_t> content_seq) const {
    VersionRecord r;
    r.seq = 5;
    r.kind = kind;
    r.kdp_sha256 = std::move(kdp_sha256);
    r.content_seq = content_seq;
    // The lock is held around the write of the version record.
    std::lock_guard guard(version_record_lock());
    ASSERT_TRUE(write_version_record(state, r));
  }
};

// The switch needs all of these at once: a rollback record, a registration that still runs from
// the folder, a copy on disk, and a hash and content_seq that both match it. Each refused case
// breaks one of them or has no record.
TEST(InterruptedRollback, ARollbackRecordWithoutItsSwitchGetsItAndNothingElseDoes) {
  struct Case {
    std::string name;
    RunFrom registered;
    std::function<void(Planted&)> plant;
    bool switched;
  };
  const std::vector<Case> cases = {
      {"the record of a rollback to the copy", RunFrom::folder,
       [](Planted& p) { p.record(PublishKind::rollback, p.copy_hash, 3); }, true},
      {"a publish record", RunFrom::folder, [](Planted& p) { p.record(PublishKind::publish, p.copy_hash, std::nullopt); },
       false},
      {"already switched", RunFrom::last_good, [](Planted& p) { p.record(PublishKind::rollback, p.copy_hash, 3); }, false},
      {"a rollback to an older copy", RunFrom::folder, [](Planted& p) { p.record(PublishKind::rollback, p.copy_hash, 2); },
       false},
      {"a rollback to another build", RunFrom::folder,
       [](Planted& p) { p.record(PublishKind::rollback, std::string(64, 'c'), 3); }, false},
      {"the copy is gone", RunFrom::folder,
       [](Planted& p) {
         // The record fits the copy in hash and number, so its absence alone decides this case.
         p.record(PublishKind::rollback, p.copy_hash, 3);
         fs::remove_all(p.state.last_good());
       },
       false},
      {"no record", RunFrom::folder, [](Planted&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a case may delete the copy and a switch writes
    // projects.json.
    Planted p;
    c.plant(p);
    Registered other;
    other.uuid = testing::project_id(73);
    // A project without a state folder, placed first in the list; it must come through unchanged.
    other.folder = "/srv/other";
    Registered project;
    project.uuid = p.id;
    project.folder = "/srv/plant";
    project.run_from = c.registered;
    std::vector<Registered> projects{other, project};

    testing::LogCapture log;
    // Changes run_from in the list it is given and returns the ids it switched.
    const std::vector<std::string> switched = finish_interrupted_rollbacks(p.data, projects);
    EXPECT_EQ(switched, c.switched ? std::vector<std::string>{p.id} : std::vector<std::string>{});
    EXPECT_EQ(projects[0], other);
    EXPECT_EQ(projects[1].run_from, c.switched ? RunFrom::last_good : c.registered);
    if (c.switched) {
      EXPECT_NE(log.get().find(std::string(" WARN ") + std::string(rollback_finished_text) + " project=" + p.id + "\n"),
                std::string::npos) << log.get();
      auto saved = read_projects_file(p.data);
      ASSERT_TRUE(saved);
      // The saved file holds the whole list, the untouched project included, not just the switched
      // one.
      EXPECT_EQ(*saved, projects);
    } else {
      EXPECT_EQ(log.get(), "");
      EXPECT_FALSE(fs::exists(p.data / projects_file_name)) << "nothing to save";
    }
  }
}

}  // namespace
}  // namespace kd::manager
