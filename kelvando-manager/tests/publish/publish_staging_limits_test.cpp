// The limits of stagings over real TLS against a real Manager: the control socket and the status routes
// answer while a commit copies a large content, an upload that stalls or crawls is refused and leaves
// nothing behind, and bad requests to the staging routes leave no file or staging.
#include "../control/control_client.hpp"

#include "kd/sha256_stream.hpp"
#include "staging_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::HttpAnswer;
using testing::StagingManager;
using testing::TlsClient;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = testing::http;

// One project for each test, so that the one-staging-per-project rule of one never meets another's.
enum Project { copying = 0, stalled = 1, crawling = 2, bad_input = 3 };

class PublishStagingLimitsTest : public ::testing::Test {
 public:  // for the helpers below the fixture
  static void SetUpTestSuite() {
    server = new StagingManager({{"KDP_20000000_0000_4000_8000_000000000001", "Forge"},
                                 {"KDP_20000000_0000_4000_8000_000000000002", "Kiln"},
                                 {"KDP_20000000_0000_4000_8000_000000000003", "Vat"},
                                 {"KDP_20000000_0000_4000_8000_000000000004", "Loom"}});
    server->start();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // Opens a publish of the folder as it is plus one new file of `bytes`; the staging id.
  static std::string open_with_new_file(Project p, const std::string& path, const std::string& bytes) {
    json manifest = server->folder_manifest(p);
    manifest.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    HttpAnswer opened = server->open(p, StagingManager::publish_body(manifest));
    EXPECT_EQ(opened.status, 201u) << opened.body;
    if (opened.status != 201u) return {};
    EXPECT_EQ(json::parse(opened.body)["need"], json::array({path}));
    return json::parse(opened.body)["stagingId"];
  }
  static std::vector<std::string> staging_folders() {
    std::vector<std::string> out;
    if (!fs::exists(server->staging_root())) return out;
    for (const auto& e : fs::directory_iterator(server->staging_root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline StagingManager* server = nullptr;
};

// The lower-case hex SHA-256 of `size` zero bytes.
std::string zeros_sha256(std::uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  Sha256Stream sha;
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    sha.add(std::string_view(zeros.data(), n));
    left -= n;
  }
  return sha.finish_hex();
}

// A content of 1 GiB that the folder holds under a path the new version drops and the manifest names under
// another: the commit copies all of it into the staging (read, hashed, written, synced). Meanwhile the
// control socket and the status routes answer. The folder file is sparse, so that only the copy takes disk.
TEST_F(PublishStagingLimitsTest, TheControlSocketAndTheStatusRoutesAnswerWhileACommitCopies) {
  constexpr std::uint64_t content_size = std::uint64_t{1} << 30;
  const std::string content_sha256 = zeros_sha256(content_size);
  json manifest = server->folder_manifest(copying);
  manifest.push_back({{"path", "pages/new-place.bin"}, {"size", content_size}, {"sha256", content_sha256}});
  const fs::path old_place = server->folder_of(copying) / "pages" / "old-place.bin";
  {
    int fd = ::open(old_place.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content_size)), 0);
    ::close(fd);
  }
  testing::TlsOptions patient;
  patient.io_limit_seconds = 240;
  HttpAnswer opened;
  {
    TlsClient c(server->port, patient);
    ASSERT_TRUE(c.connect());
    opened = c.request(http::verb::post, "/kd-publish/v1/projects/" + server->id(copying) + "/publish",
                       {{"Authorization", server->key_a.authorization()}, {"content-type", "application/json"}},
                       StagingManager::publish_body(manifest));
  }
  ASSERT_EQ(opened.status, 201u) << opened.body;
  ASSERT_EQ(json::parse(opened.body)["need"], json::array());
  const std::string staging = json::parse(opened.body)["stagingId"];

  std::atomic<bool> committed{false};
  HttpAnswer commit;
  std::thread committer([&] {
    TlsClient c(server->port, patient);
    if (c.connect())
      commit = c.request(http::verb::post, "/kd-publish/v1/staging/" + staging + "/commit",
                         {{"Authorization", server->key_a.authorization()}, {"content-type", "application/json"}}, "");
    committed = true;
  });
  // The copy has begun once its part file is there.
  auto copying_now = [&] {
    for (const auto& name : server->object_names(staging))
      if (name.ends_with(".part")) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return copying_now() || committed; }, std::chrono::seconds(120)));
  EXPECT_FALSE(committed) << "the copy ended before it was seen";

  testing::ControlClient control(server->socket().string());
  auto list = control.request(R"({"v":1,"id":1,"cmd":"list"})");
  ASSERT_TRUE(list);
  EXPECT_EQ(json::parse(*list)["ok"], true) << *list;
  EXPECT_FALSE(committed) << "control list";

  HttpAnswer status = server->call(http::verb::get, "/server", "", nullptr, "");
  EXPECT_EQ(status.status, 200u) << status.body;
  EXPECT_FALSE(committed) << "GET server";

  HttpAnswer projects = server->call(http::verb::get, "/projects", "", nullptr, "");
  EXPECT_EQ(projects.status, 200u) << projects.body;
  EXPECT_NE(projects.body.find(staging), std::string::npos) << projects.body;
  EXPECT_FALSE(committed) << "GET projects";

  committer.join();
  ASSERT_EQ(commit.status, 200u) << commit.body;
  json summary = json::parse(commit.body);
  EXPECT_EQ(summary["added"], json::array({"pages/new-place.bin"}));
  EXPECT_EQ(summary["removed"], json::array({"pages/old-place.bin"}));
  EXPECT_EQ(server->object_names(staging), std::vector<std::string>{content_sha256});
  EXPECT_EQ(server->cancel(staging).status, 204u);
  fs::remove(old_place);
}

// An upload whose body stops coming, or comes too slowly: `feed` sends the body after the head, the answer
// is the refusal, nothing of it stays in objects, and the same file uploads afterwards.
void expect_refused_then_stored(Project p, const std::string& message,
                                const std::function<void(TlsClient&, const std::string& bytes)>& feed) {
  const std::string bytes(65536, 'k');
  const std::string query = "path=images%2Fslow.bin";
  const std::string staging = PublishStagingLimitsTest::open_with_new_file(p, "images/slow.bin", bytes);
  ASSERT_FALSE(staging.empty());
  testing::TlsOptions patient;
  patient.io_limit_seconds = 240;
  TlsClient c(PublishStagingLimitsTest::server->port, patient);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.write_raw(PublishStagingLimitsTest::server->raw_head("PUT", "/staging/" + staging + "/file?" + query,
                                                                     "application/octet-stream", bytes.size())));
  feed(c, bytes);
  HttpAnswer refused = c.read_answer();
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.body, json({{"error", "bad_request"}, {"message", message}}).dump());
  c.close();
  EXPECT_TRUE(eventually([&] { return PublishStagingLimitsTest::server->object_names(staging).empty(); }));

  HttpAnswer stored = PublishStagingLimitsTest::server->upload(staging, query, bytes);
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, R"({"remaining":0})");
  EXPECT_EQ(PublishStagingLimitsTest::server->object_names(staging), std::vector<std::string>{sha256_hex(bytes)});
  EXPECT_EQ(PublishStagingLimitsTest::server->cancel(staging).status, 204u);
}

// A piece of the body that does not come within 60 s ends the upload.
TEST_F(PublishStagingLimitsTest, AnUploadWhoseBodyStallsTimesOut) {
  expect_refused_then_stored(stalled, "The upload timed out", [](TlsClient& c, const std::string& bytes) {
    ASSERT_TRUE(c.write_raw(bytes.substr(0, 1000)));
  });
}

// Pieces that each come within the piece limit but bring far less than 8,192 bytes a second: the first
// piece after two minutes ends the upload.
TEST_F(PublishStagingLimitsTest, AnUploadThatCrawlsIsTooSlow) {
  expect_refused_then_stored(crawling, "The upload is too slow", [](TlsClient& c, const std::string& bytes) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(41));
      ASSERT_TRUE(c.write_raw(bytes.substr(i, 1)));
    }
  });
}

// Requests that name the staging wrongly, carry a broken query or a body cut short or too long: each is
// refused with its status, and no part file, object or staging stays behind; the staging still takes its file.
TEST_F(PublishStagingLimitsTest, BadRequestsLeaveNoFileNorStaging) {
  const std::string png = "\x89PNG bytes of the bad input test";
  // The stagings of the tests before this one are gone (their folders go in the background).
  ASSERT_TRUE(eventually([] { return staging_folders().empty(); }));
  {
    // An open whose body is cut short.
    const std::string body = StagingManager::publish_body(server->folder_manifest(bad_input));
    TlsClient cut(server->port);
    ASSERT_TRUE(cut.connect());
    ASSERT_TRUE(cut.write_raw(server->raw_head("POST", "/projects/" + server->id(bad_input) + "/publish",
                                               "application/json", body.size()) +
                              body.substr(0, body.size() / 2)));
    cut.close();
  }
  HttpAnswer too_long = server->open(bad_input, std::string(16777217, ' '));
  EXPECT_EQ(too_long.status, 413u) << too_long.body;
  EXPECT_EQ(staging_folders(), std::vector<std::string>{});

  const std::string staging = open_with_new_file(bad_input, "images/b.png", png);
  ASSERT_FALSE(staging.empty());
  std::string upper = staging;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    http::verb method;
    std::string path;
    std::string body;
    unsigned status;
  } cases[] = {
      {http::verb::post, "/staging/" + upper + "/commit", "", 404},
      {http::verb::post, "/staging/" + upper + "/apply", "", 404},
      {http::verb::delete_, "/staging/" + upper, "", 404},
      {http::verb::post, "/staging/" + staging + "/commit?x=1", "", 400},
      {http::verb::put, "/staging/" + staging + "/file?path=images%2F%C0%AF", png, 400},      // overlong form
      {http::verb::put, "/staging/" + staging + "/file?path=images%2F%ED%A0%80.png", png, 400},  // a surrogate
      {http::verb::put, "/staging/" + staging + "/file?path=images%2Fb.png%C3", png, 400},   // cut in a character
      {http::verb::put, "/staging/" + staging + "/file?path=images%2Fb.png&path=images%2Fb.png", png, 400},
      {http::verb::put, "/staging/" + staging + "/file?path", png, 400},
      {http::verb::put, "/staging/" + staging + "/file", png, 400},
      {http::verb::post, "/staging/" + staging + "/commit", std::string(65537, ' '), 413},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server->call(c.method, c.path, c.body, nullptr,
                                c.method == http::verb::put ? "application/octet-stream" : "application/json");
    EXPECT_EQ(a.status, c.status) << c.path;
  }
  {
    // A commit and an upload whose bodies are cut short.
    TlsClient cut_commit(server->port);
    ASSERT_TRUE(cut_commit.connect());
    ASSERT_TRUE(cut_commit.write_raw(server->raw_head("POST", "/staging/" + staging + "/commit", "application/json", 100) +
                                     "{}"));
    cut_commit.close();
    TlsClient cut_upload(server->port);
    ASSERT_TRUE(cut_upload.connect());
    ASSERT_TRUE(cut_upload.write_raw(server->raw_head("PUT", "/staging/" + staging + "/file?path=images%2Fb.png",
                                                      "application/octet-stream", png.size()) +
                                     png.substr(0, 5)));
    cut_upload.close();
  }
  EXPECT_TRUE(eventually([&] { return server->object_names(staging).empty(); }));
  EXPECT_EQ(staging_folders(), std::vector<std::string>{staging});

  HttpAnswer stored = server->upload(staging, "path=images%2Fb.png", png);
  EXPECT_EQ(stored.body, R"({"remaining":0})");
  HttpAnswer committed = server->commit(staging);
  EXPECT_EQ(committed.status, 200u) << committed.body;
  EXPECT_EQ(server->cancel(staging).status, 204u);
}

}  // namespace
}  // namespace kd::manager
