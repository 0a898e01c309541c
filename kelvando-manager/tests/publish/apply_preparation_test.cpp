// The preparation of an apply: the plan of a complete committed staging (the folder's own project file
// name, objects as sources, the apply folders, the previous seq), and each refusal before anything is
// written: a folder no longer allowed, a project file of another project, a manifest entry without a
// source, a file to write without an object.
#include "publish/jobs/apply_preparation.hpp"

#include "control/fixture_project.hpp"
#include "kd/win/links.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/staging/staging_table.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"
#include "versions/folder_build.hpp"
#include "versions/record.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

// Runs prepare_apply against a real project folder and a supervisor in a temporary directory. The
// fixture registers the project and fills a committed staging by hand, so no upload or commit has
// to run first. Each test then changes the staging data, the folder or the registration and calls
// prepare(). That call works from the current state every time, so one test can go through several
// outcomes in a row.
constexpr std::string_view project_id = kd::project::fixture::test_project_uuid;
constexpr std::string_view other_project_id = "KDP_1e2f3a4b_5c6d_4e7f_8a9b_0c1d2e3f4a5b";
// A made-up object name. No object file is stored in the staging folder, and the plan still comes
// out, so the preparation goes by the uploaded set and not by the files on disk.
const std::string kdp_object(64, 'a');
const std::string page_text = "a page of the new version\n";
// The real hash of the text, so that the page later written into the folder truly has the content
// the manifest names.
const std::string page_object = sha256_hex(page_text);

class ApplyPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project task returns at once: the tests need the registration, not a running project.
    auto idle = [](std::string, std::shared_ptr<Supervisor>, std::shared_ptr<CommandChannel>) -> awaitable<void> {
      co_return;
    };
    supervisor = Supervisor::create(SupervisorConfig{dir.path / "data", "/usr/bin/true", false, true, blocking},
                                    pool.get_executor(), idle);
    state.supervisor = supervisor;
    // The folder must exist before the next line, which opens it to read its identity.
    folder = testing::make_built_project(dir.path / "projects", "Plant", project_id);
    // The publish root is the identity of the folder itself; a different text here is what makes
    // the last test end in "forbidden".
    register_project(win::open_folder_with_identity(folder)->identity);

    fs::path staging_folder = dir.path / "data" / "publish" / "staging" / std::string(32, 'c');
    fs::create_directories(staging_folder / "objects");
    PublishRequest request;
    // The project file is called Old.kdp here but Plant.kdp in the folder, so the plan has to
    // translate the name. pages/kept.txt is in the manifest without being written, to show that
    // such an entry needs a source as well.
    request.manifest = {{"Old.kdp", 10, kdp_object}, {"pages/a.txt", page_text.size(), page_object}, {"pages/kept.txt", 5, std::string(64, 'd')}};
    StagingIdentity identity{std::string(32, 'c'), std::string(project_id), "key1", "IDE", staging_folder, 1};
    staging = std::make_shared<Staging>(pool.get_executor(), identity, request, FolderScan{});
    staging->with_data([&](StagingData& d) {
      d.state = StagingState::committed;
      d.uploaded = {kdp_object, page_object, std::string(64, 'd')};
      // The numbers are positions in the manifest: 0 is Old.kdp and 1 is pages/a.txt.
      d.write_list = {0, 1};
      d.remove_list = {"old/gone.txt"};
    });
  }
  // The staging and the supervisor were given executors of the pool, so they are let go before the
  // pools are joined. state holds a second reference to the supervisor, which is why both have to
  // be reset.
  void TearDown() override {
    staging.reset();
    state.supervisor.reset();
    supervisor.reset();
    pool.join();
    blocking.join();
  }

  // Can be called again for the same project: the last test does so to replace the root that SetUp
  // registered.
  void register_project(std::optional<std::string> publish_root) {
    Registered r;
    r.uuid = std::string(project_id);
    r.folder = folder.string();
    r.publish = true;
    r.publish_root = std::move(publish_root);
    supervisor->start_project_task(r);
  }
  Result<ApplyPlan, ApiError> prepare() { return prepare_apply(state, staging, folder, "Plant"); }

  // Declared first and therefore destroyed last, so the directory outlives the members that use
  // paths in it.
  testing::TestDir dir;
  asio::thread_pool pool{2}, blocking{1};
  std::shared_ptr<Supervisor> supervisor;
  PublishState state;
  fs::path folder;
  std::shared_ptr<Staging> staging;
};

TEST_F(ApplyPreparationTest, ACompleteStagingGivesThePlanWithTheFoldersOwnProjectFileName) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().code();
  EXPECT_EQ(plan->uuid, project_id);
  EXPECT_EQ(plan->root, fs::canonical(folder));
  EXPECT_EQ(plan->root_id, win::open_folder_with_identity(folder)->identity);
  EXPECT_FALSE(plan->prev_seq) << "no version record yet";
  EXPECT_EQ(plan->objects_dir, staging->objects_folder());
  EXPECT_EQ(plan->apply_dir, dir.path / "data" / "publish" / "apply" / std::string(project_id));
  EXPECT_EQ(plan->undo_dir, plan->apply_dir / "undo");
  EXPECT_EQ(plan->project_dir, supervisor->state_dir(project_id).path());
  ASSERT_EQ(plan->copies.size(), 2u) << "only the write list is copied";
  // The manifest's Old.kdp takes the name the project file already has in the folder, while its
  // object and size stay those of the manifest.
  EXPECT_EQ(plan->copies[0].target, "Plant.kdp");
  EXPECT_TRUE(plan->copies[0].is_project_file);
  EXPECT_EQ(plan->copies[0].object, kdp_object);
  EXPECT_EQ(plan->copies[0].size, 10u);
  EXPECT_EQ(plan->copies[1].size, page_text.size());
  EXPECT_EQ(plan->copies[1].target, "pages/a.txt");
  EXPECT_FALSE(plan->copies[1].is_project_file);
  EXPECT_EQ(plan->removals, std::vector<std::string>{"old/gone.txt"});

  // The first record gets number 0, so an optional holding 0 must stay distinct from the empty one
  // seen before any record exists.
  ASSERT_TRUE(ensure_version_record_locked(supervisor->state_dir(project_id), kdp_object, std::nullopt));
  plan = prepare();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->prev_seq, std::optional<std::uint64_t>(0));
}

TEST_F(ApplyPreparationTest, ARefusalNamesWhatIsMissing) {
  // Every entry without an object or an unchanged folder file is named.
  staging->with_data([](StagingData& d) { d.uploaded.clear(); });
  auto plan = prepare();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code(), "staging_incomplete");
  EXPECT_EQ(plan.error().message(),
            std::optional<std::string>("The project folder on the server changed after the commit; upload the files and commit again"));
  EXPECT_EQ(plan.error().extras().at("need"), nlohmann::json::array({"Old.kdp", "pages/a.txt", "pages/kept.txt"}));

  // A file to write that only the folder holds is no source for the apply.
  fs::create_directories(folder / "pages");
  std::ofstream(folder / "pages" / "a.txt", std::ios::binary) << page_text;
  // The scan entry carries the stamp of the file as it now is on disk, so the page counts as
  // unchanged in the folder.
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "pages" / "a.txt").c_str(), &st), 0);
  staging->with_data([&](StagingData& d) {
    // The page's object is missing from this set. Its folder copy satisfies the check of the whole
    // manifest, but the page is on the write list, and that needs an uploaded object.
    d.uploaded = {kdp_object, std::string(64, 'd')};
    d.scan.files["pages/a.txt"] = ScannedFile{"pages/a.txt", page_object, stamp_of(st), false};
  });
  plan = prepare();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code(), "staging_incomplete");
  // Both refusals share one code, so the message is what tells which of the two checks refused.
  EXPECT_EQ(plan.error().message(), std::optional<std::string>("Some files are missing on the server"));
  EXPECT_EQ(plan.error().extras().at("need"), nlohmann::json::array({"pages/a.txt"}));
}

TEST_F(ApplyPreparationTest, AProjectFileOfAnotherProjectIsRefusedAndAnUnreadableOneIsNotCompared) {
  fs::path other = testing::make_built_project(dir.path / "others", "Barn", other_project_id);
  // The file keeps the name Plant.kdp but now carries the other project's id, while the
  // registration and the staging still name project_id.
  fs::copy_file(other / "Barn.kdp", folder / "Plant.kdp", fs::copy_options::overwrite_existing);
  auto plan = prepare();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code(), "project_mismatch");
  EXPECT_EQ(plan.error().message(), std::optional<std::string>("The project file on the server belongs to another project"));

  // No id can be read from this text, so there is nothing to compare and the mismatch check does
  // not refuse.
  std::ofstream(folder / "Plant.kdp", std::ios::trunc) << "not a project file";
  EXPECT_TRUE(prepare()) << "a damaged project file is left to the apply";
  fs::remove(folder / "Plant.kdp");
  EXPECT_TRUE(prepare()) << "a folder without a project file";
}

TEST_F(ApplyPreparationTest, AFolderNoLongerAllowedIsForbidden) {
  register_project(std::string("another folder"));
  auto plan = prepare();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code(), "forbidden");
}

}  // namespace
}  // namespace kd::manager
