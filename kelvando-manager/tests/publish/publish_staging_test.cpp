// Opening a publish, uploading and committing, over real TLS against a real Manager: the open's checks and
// its reply, the session rules between keys, the upload's checks byte for byte, the commit summary, the
// scan's refusal of links and FIFOs, the hash cache against rewritten files, and the sweep at start-up.
#include "staging_manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::HttpAnswer;
using testing::read_file;
using testing::TestDir;
using testing::TlsClient;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = testing::http;

// One project for each test, so that the one-staging-per-project rule of one never meets another's.
constexpr std::string_view ids[] = {
    "KDP_10000000_0000_4000_8000_000000000001", "KDP_10000000_0000_4000_8000_000000000002",
    "KDP_10000000_0000_4000_8000_000000000003", "KDP_10000000_0000_4000_8000_000000000004",
    "KDP_10000000_0000_4000_8000_000000000005", "KDP_10000000_0000_4000_8000_000000000006",
    "KDP_10000000_0000_4000_8000_000000000007", "KDP_10000000_0000_4000_8000_000000000008",
    "KDP_10000000_0000_4000_8000_000000000009",
};
// Runs parallel to ids: project i has the id ids[i] and the name names[i], and its project file is
// that name with .kdp, as in Plant.kdp for 0. The tests pick their project by this index, so a new
// entry goes at the end of both arrays.
constexpr const char* names[] = {"Plant", "Yard", "Mill", "Dock", "Silo", "Pier", "Quay", "Barn", "Shed"};

// One Manager serves the whole suite, and changes to a project's folder outlast the test that
// makes them. Tests that open a staging therefore cancel it at their end, which keeps the project
// free for another test of the same index, as with 1 and 3.
class PublishStagingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<testing::StagingManager::Project> projects;
    // The loop counts ids but also reads names, so names must have at least as many entries or the
    // read runs past its end.
    for (std::size_t i = 0; i < std::size(ids); ++i) projects.push_back({std::string(ids[i]), names[i]});
    server = new testing::StagingManager(std::move(projects));
    // Plants a staging folder that no open has made. TheStagingRootIsClearedAtStart looks for it
    // later and would prove nothing without it.
    server->start([](const fs::path& data) { fs::create_directories(data / "publish" / "staging" / "left-over" / "objects"); });
    // Points into the object that server owns, so it is valid only until TearDownTestSuite deletes
    // that object. The port and the keys are copies.
    dir = &server->dir;
    port = server->port;
    key_a = server->key_a;
    key_b = server->key_b;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static fs::path folder_of(int i) { return server->folder_of(i); }
  static fs::path staging_root() { return server->staging_root(); }
  static json folder_manifest(int i) { return server->folder_manifest(i); }
  // A base_seq of 0 matches the current seq that the open replies report for these projects, so
  // tests that are not about versions can leave it out.
  static std::string publish_body(const json& manifest, std::uint64_t base_seq = 0, bool force = false) {
    return testing::StagingManager::publish_body(manifest, base_seq, force);
  }
  // Default arguments are evaluated at each call, so key_a is read after SetUpTestSuite has filled
  // it, not when the class is defined.
  HttpAnswer call(http::verb method, const std::string& path, const std::string& body = "",
                  const testing::TestKey& key = key_a, const std::string& type = "application/json") {
    return server->call(method, path, body, &key, type);
  }
  HttpAnswer open(int i, const std::string& body, const testing::TestKey& key = key_a) { return server->open(i, body, &key); }
  HttpAnswer upload(const std::string& staging, const std::string& query, const std::string& bytes) {
    return server->upload(staging, query, bytes);
  }
  HttpAnswer commit(const std::string& staging) { return server->commit(staging); }
  HttpAnswer cancel(const std::string& staging, const testing::TestKey& key = key_a) { return server->cancel(staging, &key); }
  static std::vector<std::string> object_names(const std::string& staging) { return server->object_names(staging); }

  static inline testing::StagingManager* server = nullptr;
  static inline TestDir* dir = nullptr;
  static inline std::uint16_t port = 0;
  static inline testing::TestKey key_a, key_b;
};

TEST_F(PublishStagingTest, TheStagingRootIsClearedAtStart) {
  EXPECT_FALSE(fs::exists(staging_root() / "left-over"));
}

// The manifest describes the folder exactly, so the open asks for no file and the commit counts
// its entries as unchanged.
TEST_F(PublishStagingTest, TheFolderAsItIsNeedsNothingAndCommitsUnchanged) {
  json manifest = folder_manifest(0);
  HttpAnswer opened = open(0, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  json reply = json::parse(opened.body);
  EXPECT_EQ(reply["need"], json::array());
  EXPECT_EQ(reply["needBytes"], 0);
  EXPECT_EQ(reply["current"]["seq"], 0);
  // Checks the length of the text and not the time it names.
  EXPECT_EQ(reply["expiresAt"].get<std::string>().size(), 24u);
  // Looks at the raw text, because parsing would lose the order of the keys. A position of 0 means
  // that the reply begins with current.
  EXPECT_EQ(opened.body.find(R"({"current":{)"), 0u);
  std::string staging = reply["stagingId"];
  EXPECT_TRUE(fs::is_directory(staging_root() / staging / "objects"));

  HttpAnswer committed = commit(staging);
  ASSERT_EQ(committed.status, 200u) << committed.body;
  json summary = json::parse(committed.body);
  EXPECT_EQ(summary["counts"], (json{{"added", 0}, {"changed", 0}, {"removed", 0}, {"unchanged", manifest.size()}}));
  EXPECT_EQ(summary["build"]["projectUuid"], ids[0]);
  EXPECT_EQ(summary["build"]["kdpName"], "Plant.kdp");
  EXPECT_EQ(summary["stagingId"], staging);
  EXPECT_EQ(summary["note"], nullptr);
  // A committed staging answers its stored reply again.
  EXPECT_EQ(commit(staging).body, committed.body);
  // The one byte sent is not the content of Plant.kdp either, yet the answer is 409 and not the
  // 422 of a mismatch: the committed state decides before the bytes do.
  EXPECT_EQ(upload(staging, "path=Plant.kdp", "x").status, 409u);

  // The order matters. The other key gets the same 404 as for a staging that does not exist, the
  // 204 after it shows that this attempt removed nothing, and the last 404 shows that the staging
  // is gone for its owner too.
  EXPECT_EQ(cancel(staging, key_b).status, 404u);
  EXPECT_EQ(cancel(staging).status, 204u);
  EXPECT_EQ(cancel(staging).status, 404u);
  // The folder may outlast the 204 for a moment, so the test waits for it to go instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return !fs::exists(staging_root() / staging); }));
}

TEST_F(PublishStagingTest, TheOpenChecksNameBodyAndList) {
  json other = folder_manifest(1);
  // Changes the path of the project file's entry and nothing else, so the name is the one ground
  // for the refusal.
  for (auto& e : other)
    if (e["path"] == "Yard.kdp") e["path"] = "Other.kdp";
  HttpAnswer mismatch = open(1, publish_body(other));
  EXPECT_EQ(mismatch.status, 422u);
  EXPECT_EQ(json::parse(mismatch.body)["message"], "The project file must be named Yard.kdp on this server");

  // An empty list lacks both required files. These problems belong to no entry, hence the index -1
  // and the null path.
  HttpAnswer empty = open(1, publish_body(json::array()));
  EXPECT_EQ(empty.status, 422u);
  EXPECT_EQ(json::parse(empty.body)["problems"],
            json::parse(R"([{"code":"kdp_missing","index":-1,"path":null},{"code":"build_missing","index":-1,"path":null}])"));

  // The list is as empty as above, but this body does not come from publish_body and gets 400
  // instead of 422: the form of the body is judged before the list in it.
  EXPECT_EQ(open(1, R"({"baseSeq":0,"manifest":[]})").status, 400u);
  // Body and key are those of a normal open, so the 415 can come only from the content type.
  EXPECT_EQ(call(http::verb::post, "/projects/" + std::string(ids[1]) + "/publish", publish_body(folder_manifest(1)),
                 key_a, "text/plain")
                .status,
            415u);
}

// A name longer than the file system takes (255 bytes) is refused at the open, as the problem of its entry,
// before anything is uploaded; one of exactly 255 bytes is taken.
TEST_F(PublishStagingTest, ANameOfMoreThan255BytesIsRefusedAtTheOpen) {
  // Each é takes two bytes in UTF-8, so the name has 200 characters but 400 bytes. A limit counted
  // in characters would let it through.
  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\xC3\xA9";
  json manifest = folder_manifest(1);
  // Taken before the push, so it is the position the new entry will have and the index the problem
  // must report.
  const std::size_t index = manifest.size();
  manifest.push_back({{"path", "pages/" + e_acute}, {"size", 1}, {"sha256", std::string(64, 'a')}});
  HttpAnswer refused = open(1, publish_body(manifest));
  ASSERT_EQ(refused.status, 422u) << refused.body;
  // Compares the whole text, so the wording, the key order and the absence of further problems are
  // all fixed here. A changed message in the Manager must be changed here too.
  EXPECT_EQ(refused.body, json({{"error", "manifest_invalid"},
                                {"message", "The file list is not valid"},
                                {"problems",
                                 {{{"code", "path_too_long"},
                                   {"index", index},
                                   {"message", "A file or folder name may be at most 255 bytes long (in UTF-8)"},
                                   {"path", "pages/" + e_acute}}}}})
                              .dump());

  // 250 bytes are 125 whole two-byte characters, so the cut splits none. With the 4 bytes of .png
  // and the 1 of the last letter the name has exactly 255. The folder part pages/ does not count
  // towards it.
  manifest.back()["path"] = "pages/" + e_acute.substr(0, 250) + ".png" + "a";
  HttpAnswer taken = open(1, publish_body(manifest));
  ASSERT_EQ(taken.status, 201u) << taken.body;
  // The digest of 64 letters a matches no file in the folder, so the new entry is needed.
  EXPECT_EQ(json::parse(taken.body)["need"], json::array({manifest.back()["path"]}));
  EXPECT_EQ(cancel(json::parse(taken.body)["stagingId"]).status, 204u);
}

TEST_F(PublishStagingTest, VersionsAndSessionsOfTwoKeys) {
  json manifest = folder_manifest(2);
  // The project stands at seq 0 and the request claims to build on 5. The conflict reply carries
  // the current seq, from which a client can start again.
  HttpAnswer stale = open(2, publish_body(manifest, 5));
  ASSERT_EQ(stale.status, 409u);
  json conflict = json::parse(stale.body);
  EXPECT_EQ(conflict["error"], "version_conflict");
  EXPECT_EQ(conflict["current"]["seq"], 0);

  // The same wrong base is taken once force is set.
  HttpAnswer forced = open(2, publish_body(manifest, 5, true));
  ASSERT_EQ(forced.status, 201u) << forced.body;
  std::string first = json::parse(forced.body)["stagingId"];

  // The base is right this time, so the 409 comes from the open staging of the first key, whose
  // name the reply gives as holder.
  HttpAnswer busy = open(2, publish_body(manifest), key_b);
  ASSERT_EQ(busy.status, 409u);
  EXPECT_EQ(json::parse(busy.body)["holder"], (json{{"keyName", "A"}}));

  // The key that holds the project may open again. This gives a new staging and ends the earlier
  // one, which the 404 for an upload to first confirms.
  HttpAnswer again = open(2, publish_body(manifest));
  ASSERT_EQ(again.status, 201u);
  std::string second = json::parse(again.body)["stagingId"];
  EXPECT_NE(first, second);
  EXPECT_EQ(upload(first, "path=Mill.kdp", "x").status, 404u);
  EXPECT_EQ(cancel(second).status, 204u);
}

// Goes from a broken query to a path outside the list, then to wrong bytes, and checks after the
// refusals that no object was stored. The staging survives them and takes the right file at the
// end.
TEST_F(PublishStagingTest, UploadsAreCheckedByteForByte) {
  json manifest = folder_manifest(3);
  const std::string png = "\x89PNG new image bytes";
  manifest.push_back({{"path", "images/a b.png"}, {"size", png.size()}, {"sha256", sha256_hex(png)}});
  HttpAnswer opened = open(3, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  json reply = json::parse(opened.body);
  EXPECT_EQ(reply["need"], json::array({"images/a b.png"}));
  EXPECT_EQ(reply["needBytes"], png.size());
  std::string staging = reply["stagingId"];

  // The first four queries fail on their form: %zz is not hex, %4 is cut off, x is an extra
  // parameter, and %FF decodes to a byte that is not valid UTF-8. The fifth decodes well, but its
  // capital A names no listed path. The last two name the right file, one with a byte too many and
  // one with the right length but other bytes.
  struct Case {
    std::string query;
    std::string bytes;
    unsigned status;
    const char* error;
  } cases[] = {
      {"path=images%zz", png, 400, "bad_request"},
      {"path=images%4", png, 400, "bad_request"},
      {"path=images%2Fa%20b.png&x=1", png, 400, "bad_request"},
      {"path=images%2Fa%FF.png", png, 400, "bad_request"},
      {"path=images%2FA%20b.png", png, 422, "file_not_expected"},
      {"path=images%2Fa%20b.png", png + "!", 422, "file_mismatch"},
      {"path=images%2Fa%20b.png", std::string(png.size(), 'x'), 422, "file_mismatch"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = upload(staging, c.query, c.bytes);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(json::parse(a.body)["error"], c.error) << c.query;
  }
  // A wrong length and a wrong digest share the error file_mismatch, so the message is what shows
  // that the length was the ground here.
  EXPECT_EQ(json::parse(upload(staging, "path=images%2Fa%20b.png", png + "!").body)["message"],
            "Content-Length does not match the size in the file list");
  EXPECT_TRUE(object_names(staging).empty());
  std::string upper = staging;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(upload(upper, "path=images%2Fa%20b.png", png).status, 404u);

  // Without a Content-Length.
  TlsClient raw(port);
  ASSERT_TRUE(raw.connect());
  // The head is written by hand so that it can leave out Content-Length. Connection: close asks
  // the server to end the connection after its answer, which lets the read to the end finish.
  ASSERT_TRUE(raw.write_raw("PUT /kd-publish/v1/staging/" + staging + "/file?path=images%2Fa%20b.png HTTP/1.1\r\n"
                            "Host: x\r\nAuthorization: " + key_a.authorization() +
                            "\r\ncontent-type: application/octet-stream\r\nConnection: close\r\n\r\n"));
  std::string answer = raw.read_to_end();
  EXPECT_NE(answer.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(answer.find("Content-Length is required"), std::string::npos);

  // A body cut short leaves no part file.
  TlsClient cut(port);
  ASSERT_TRUE(cut.connect());
  // Announces the full size but sends four bytes, then closes, so the server meets the end of the
  // connection in the middle of the body.
  ASSERT_TRUE(cut.write_raw("PUT /kd-publish/v1/staging/" + staging + "/file?path=images%2Fa%20b.png HTTP/1.1\r\n"
                            "Host: x\r\nAuthorization: " + key_a.authorization() +
                            "\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(png.size()) + "\r\n\r\n" + png.substr(0, 4)));
  cut.close();

  HttpAnswer stored = upload(staging, "path=images%2Fa%20b.png", png);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, R"({"remaining":0})");
  // The new upload follows the cut one without a wait, so remains of the cut one may still be
  // there for a moment. In the end there must be exactly one object, named by the SHA-256 of its
  // content.
  EXPECT_TRUE(eventually([&] { return object_names(staging) == std::vector<std::string>{sha256_hex(png)}; }));

  HttpAnswer committed = commit(staging);
  ASSERT_EQ(committed.status, 200u) << committed.body;
  json summary = json::parse(committed.body);
  EXPECT_EQ(summary["added"], json::array({"images/a b.png"}));
  EXPECT_EQ(summary["counts"]["added"], 1);
  EXPECT_EQ(cancel(staging).status, 204u);
}

// A body of several write buffers and a part one: the bytes are stored whole and in order, and a failure in
// the middle of one (a wrong last byte, a body cut short while a buffer is being written) leaves no file.
TEST_F(PublishStagingTest, ALargeUploadIsStoredWholeOrNotAtAll) {
  // 3,670,139 bytes: three whole MiB, half a MiB and 123 bytes, so that the end falls on no round
  // boundary.
  std::string big(3 * 1048576 + 524288 + 123, '\0');
  // Keeps bits 13 to 20 of the product: index 0 gives 0 and index 1 gives 187. The multiplier is
  // odd, so the pattern repeats only after 2 MiB, and two neighbouring runs of 1 MiB always
  // differ. Exchanging them would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  json manifest = folder_manifest(8);
  manifest.push_back({{"path", "images/big.bin"}, {"size", big.size()}, {"sha256", sha256_hex(big)}});
  HttpAnswer opened = open(8, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  std::string staging = json::parse(opened.body)["stagingId"];
  const std::string query = "path=images%2Fbig.bin";

  std::string wrong_end = big;
  // Flips the lowest bit of the last byte. The length still matches, so the fault shows only in
  // the digest, once the whole body has been read.
  wrong_end.back() = static_cast<char>(wrong_end.back() ^ 1);
  HttpAnswer refused = upload(staging, query, wrong_end);
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(json::parse(refused.body)["error"], "file_mismatch");
  EXPECT_TRUE(eventually([&] { return object_names(staging).empty(); }));

  TlsClient cut(port);
  ASSERT_TRUE(cut.connect());
  // Sends 2,101,248 of the announced 3,670,139 bytes, which is 4,096 past the second MiB, and then
  // closes.
  ASSERT_TRUE(cut.write_raw("PUT /kd-publish/v1/staging/" + staging + "/file?" + query + " HTTP/1.1\r\n"
                            "Host: x\r\nAuthorization: " + key_a.authorization() +
                            "\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 2 * 1048576 + 4096)));
  cut.close();
  EXPECT_TRUE(eventually([&] { return object_names(staging).empty(); }));

  HttpAnswer stored = upload(staging, query, big);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, R"({"remaining":0})");
  EXPECT_EQ(object_names(staging), std::vector<std::string>{sha256_hex(big)});
  // Reads the object back from disk, since its name alone would not prove that the bytes under it
  // are right.
  EXPECT_EQ(read_file(staging_root() / staging / "objects" / sha256_hex(big)), big);
  EXPECT_EQ(cancel(staging).status, 204u);
}

// Covers the Expect header both ways: an upload that may go on gets a 100 before its body, and one
// that is refused gets its final status at once.
TEST_F(PublishStagingTest, AnUploadThatWaitsForLeaveGetsAContinueFirst) {
  json manifest = folder_manifest(3);
  const std::string bytes = "bytes sent only after the interim answer";
  manifest.push_back({{"path", "images/late.bin"}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
  HttpAnswer opened = open(3, publish_body(manifest, 0, true));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  std::string staging = json::parse(opened.body)["stagingId"];

  TlsClient c(port);
  ASSERT_TRUE(c.connect());
  // Sends the head alone. The body must stay back until the 100 has been read, or the test would
  // not show that the server answers before it has the body.
  ASSERT_TRUE(c.write_raw("PUT /kd-publish/v1/staging/" + staging + "/file?path=images%2Flate.bin HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nAuthorization: " + key_a.authorization() +
                          "\r\ncontent-type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(bytes.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_answer().status, 100u);
  ASSERT_TRUE(c.write_raw(bytes));
  // The second answer on the same connection is the final one; the 100 before it was only interim.
  HttpAnswer stored = c.read_answer();
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(json::parse(stored.body)["remaining"], 0);

  // Refused before its body: no interim answer, the refusal itself.
  TlsClient refused(port);
  ASSERT_TRUE(refused.connect());
  // The path is not in the manifest. The three announced bytes are never sent, so a server that
  // waited for them would not give the 422 that must be the first answer.
  ASSERT_TRUE(refused.write_raw("PUT /kd-publish/v1/staging/" + staging + "/file?path=images%2Fnone.bin HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nAuthorization: " + key_a.authorization() +
                                "\r\ncontent-type: application/octet-stream\r\nContent-Length: 3\r\n"
                                "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(refused.read_answer().status, 422u);
  EXPECT_EQ(cancel(staging).status, 204u);
}

// Guards against a cached hash that is trusted because size and modification time look the same.
// The first open reads the folder in its old state, and the second must notice the rewritten file.
TEST_F(PublishStagingTest, AFileRewrittenAtItsSizeWithItsTimePutBackIsNeeded) {
  json manifest = folder_manifest(4);
  HttpAnswer first = open(4, publish_body(manifest));
  ASSERT_EQ(first.status, 201u);
  EXPECT_EQ(json::parse(first.body)["need"], json::array());
  ASSERT_EQ(cancel(json::parse(first.body)["stagingId"]).status, 204u);

  fs::path tags = folder_of(4) / "pages" / "tags.json";
  struct stat before {};
  ASSERT_EQ(::stat(tags.c_str(), &before), 0);
  std::string bytes = read_file(tags);
  // As many spaces as the file had bytes, so the size gives nothing away.
  std::string rewritten(bytes.size(), ' ');
  testing::write_file(tags, rewritten);
  // Access time first, then modification time, the order utimensat expects. The inode's change
  // time cannot be put back this way: the write and this call both move it on, so it still tells
  // the two states apart.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, tags.c_str(), times, 0), 0);

  HttpAnswer second = open(4, publish_body(manifest));
  ASSERT_EQ(second.status, 201u);
  // The manifest still names the old content, which the folder no longer holds, so the file must
  // be uploaded.
  EXPECT_EQ(json::parse(second.body)["need"], json::array({"pages/tags.json"}));
  ASSERT_EQ(cancel(json::parse(second.body)["stagingId"]).status, 204u);
}

TEST_F(PublishStagingTest, AFifoAndALinkedFolderAreNeverOpenedNorRemoved) {
  // Taken before the FIFO and the link are made, so neither is in the new version. A scan that
  // counted them as files would report them as removed.
  json manifest = folder_manifest(5);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a scan
  // that opened it this way would hang.
  ASSERT_EQ(::mkfifo((folder_of(5) / "pages" / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir->path / "elsewhere");
  testing::write_file(dir->path / "elsewhere" / "x.png", "x");
  // Needs a project folder without images, since the call throws if the name exists. Were the link
  // followed, x.png would turn up as images/x.png among the removed files.
  fs::create_directory_symlink(dir->path / "elsewhere", folder_of(5) / "images");

  HttpAnswer opened = open(5, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  std::string staging = json::parse(opened.body)["stagingId"];
  HttpAnswer committed = commit(staging);
  ASSERT_EQ(committed.status, 200u) << committed.body;
  EXPECT_EQ(json::parse(committed.body)["removed"], json::array());
  EXPECT_EQ(cancel(staging).status, 204u);
}

TEST_F(PublishStagingTest, ACommitCopiesMovedContentAndAsksForWhatIsMissing) {
  json manifest = folder_manifest(6);
  // A content the folder holds under a path the new version drops, and one it does not hold at all.
  const std::string moved = "content that moves from one path to another";
  const std::string png = "a new image";
  manifest.push_back({{"path", "images/new.png"}, {"size", png.size()}, {"sha256", sha256_hex(png)}});
  manifest.push_back({{"path", "pages/moved.json"}, {"size", moved.size()}, {"sha256", sha256_hex(moved)}});
  // Written after the manifest was taken, so this path is missing from the new version and counts
  // as removed, while its content is listed under pages/moved.json.
  testing::write_file(folder_of(6) / "pages" / "old-place.json", moved);
  HttpAnswer opened = open(6, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  // Only the image is asked for. The moved content is found in the folder by its digest, although
  // it lies under another path.
  EXPECT_EQ(json::parse(opened.body)["need"], json::array({"images/new.png"}));
  std::string staging = json::parse(opened.body)["stagingId"];

  HttpAnswer incomplete = commit(staging);
  ASSERT_EQ(incomplete.status, 409u) << incomplete.body;
  EXPECT_EQ(json::parse(incomplete.body)["error"], "staging_incomplete");
  EXPECT_EQ(json::parse(incomplete.body)["need"], json::array({"images/new.png"}));
  // The refused commit has already copied the moved content into the staging, and the copy stays
  // there for the next attempt.
  EXPECT_EQ(object_names(staging), std::vector<std::string>{sha256_hex(moved)});

  // The slash is sent as it is here and not as %2F; both forms name the same path.
  ASSERT_EQ(upload(staging, "path=images/new.png", png).body, R"({"remaining":0})");
  HttpAnswer committed = commit(staging);
  ASSERT_EQ(committed.status, 200u) << committed.body;
  json summary = json::parse(committed.body);
  // A moved file is not reported as a move: its new path is among the added files and its old one
  // among the removed.
  EXPECT_EQ(summary["added"], json::array({"images/new.png", "pages/moved.json"}));
  EXPECT_EQ(summary["removed"], json::array({"pages/old-place.json"}));
  EXPECT_EQ(cancel(staging).status, 204u);
}

TEST_F(PublishStagingTest, ACommitChecksTheBuildRecordAndTheProjectFile) {
  json manifest = folder_manifest(7);
  // Well-formed JSON with the right project id, but 00 cannot be the SHA-256 of the project file,
  // which is the one thing wrong with it.
  const std::string wrong_build = R"({"kdpSha256":"00","projectUuid":")" + std::string(ids[7]) + "\"}";
  for (auto& e : manifest)
    if (e["path"] == "pages/build.json") e = {{"path", "pages/build.json"}, {"size", wrong_build.size()}, {"sha256", sha256_hex(wrong_build)}};
  HttpAnswer opened = open(7, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  std::string staging = json::parse(opened.body)["stagingId"];
  // The upload succeeds because the bytes match the size and digest in the manifest. What the
  // record says is judged at the commit.
  ASSERT_EQ(upload(staging, "path=pages/build.json", wrong_build).status, 200u);
  HttpAnswer invalid = commit(staging);
  EXPECT_EQ(invalid.status, 422u);
  EXPECT_EQ(json::parse(invalid.body)["error"], "build_invalid");
  EXPECT_EQ(cancel(staging).status, 204u);

  // The project file of another project under this project's name.
  fs::path other = testing::make_built_project(dir->path / "others", "Barn", ids[0]);
  const std::string foreign = read_file(other / "Barn.kdp");
  // Taken afresh from the folder, which drops the wrong build entry of the first half, so the
  // project file is now the only entry that differs.
  manifest = folder_manifest(7);
  for (auto& e : manifest)
    if (e["path"] == "Barn.kdp") e = {{"path", "Barn.kdp"}, {"size", foreign.size()}, {"sha256", sha256_hex(foreign)}};
  opened = open(7, publish_body(manifest));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  staging = json::parse(opened.body)["stagingId"];
  // Name, size and digest all fit the manifest, so the upload passes. The commit must look inside
  // the file to find that it carries the id of project 0 and not of project 7.
  ASSERT_EQ(upload(staging, "path=Barn.kdp", foreign).status, 200u);
  HttpAnswer mismatch = commit(staging);
  EXPECT_EQ(mismatch.status, 422u);
  EXPECT_EQ(json::parse(mismatch.body)["error"], "project_mismatch");
  EXPECT_EQ(cancel(staging).status, 204u);
}

}  // namespace
}  // namespace kd::manager
