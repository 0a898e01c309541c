// The try-out's sample project opens, loads with every table it fills and no warning, and its pages check.
#include "kd/project/built_pages.hpp"
#include "kd/project/folder_open.hpp"

#include "project_fixture.hpp"
#include "sample_project.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

// Creates the sample project in a temporary folder, opens it, compares the loaded model with what
// the fixture put there, then runs the page check on the same opened project. Both ASSERT_TRUE
// steps must stay fatal: the lines after them dereference the results, and a failure prints the
// error text.
TEST(SampleProject, OpensLoadsAndItsPagesCheck) {
  fixture::TempDir tmp;
  auto opened = open_project_folder(fixture::make_sample_project(tmp.path()));
  ASSERT_TRUE(opened) << opened.error().text();
  const ProjectModel& model = opened->project;
  EXPECT_EQ(model.meta.project_uuid, fixture::sample_project_uuid);
  EXPECT_EQ(model.devices.size(), 1u);
  EXPECT_EQ(model.tags.size(), 3u);
  EXPECT_EQ(model.alarms.alarms.size(), 1u);
  EXPECT_EQ(model.trends.size(), 1u);
  EXPECT_EQ(model.languages.size(), 1u);
  EXPECT_EQ(model.screenCount, 1u);
  EXPECT_EQ(model.settings.httpPort, 8080);
  EXPECT_EQ(model.warnings, std::vector<Problem>{});

  auto pages = check_built_pages(*opened);
  ASSERT_TRUE(pages) << pages.error().user_message();
  EXPECT_EQ(pages->builderVersion, "sample");
  EXPECT_EQ(pages->tags.size(), 3u);
  // Fatal on a wrong count, because the next line indexes the first screen.
  ASSERT_EQ(pages->screens.size(), 1u);
  EXPECT_TRUE(pages->screens[0].start);
}

}  // namespace
}  // namespace kd::project
