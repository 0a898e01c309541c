// The JSON bodies of the publish, apply, rollback and pair routes over real TLS: a key given twice in an
// object counts with its later value, and the other rules of each body still hold.
#include "publish_manager.hpp"
#include "staging_manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kd::manager {
namespace {

using testing::HttpAnswer;
using nlohmann::json;
namespace http = testing::http;

// The one project the server is built with, and the id in every project path below.
constexpr std::string_view project_id = "KDP_20000000_0000_4000_8000_000000000001";

TEST(RepeatedBodyKeys, TheLaterValueCountsInEveryBody) {
  // One Manager serves all the cases, so they run in order against the same project and each sees
  // what the earlier ones left.
  testing::StagingManager server({{std::string(project_id), "Plant"}});
  server.start();
  const std::string project = "/projects/" + std::string(project_id);
  const std::string files = server.folder_manifest(0).dump();
  const std::string unknown_staging = "/staging/0123456789abcdef0123456789abcdef/apply";

  // Pairing: the code of the running Manager, the proof an IDE makes with it.
  testing::ControlClient control(server.socket().string());
  // The pairing code comes from the running Manager over its control socket, not from the TLS
  // port.
  auto code_reply = control.request(R"({"v":1,"id":1,"cmd":"publishPairingCode"})");
  ASSERT_TRUE(code_reply);
  const std::string code = json::parse(*code_reply)["data"]["code"];
  // The proof covers the certificate, so the fingerprint is the SHA-256 of the DER file in the
  // data folder of this very Manager.
  const std::string fingerprint = sha256_hex(testing::read_file(server.dir.path / "data" / "publish" / "tls-cert.der"));
  const std::string nonce = testing::test_nonce(1);
  const std::string proof = testing::client_proof(code, fingerprint, nonce);
  // The bodies are put together as text because a json object holds a key once and could not carry
  // two proofs.
  auto pair_body_with = [&](const std::string& first_proof, const std::string& last_proof) {
    return R"({"proof":")" + first_proof + R"(","nonce":")" + nonce +
           R"(","keyName":"Studio","machine":"ws1","user":"ann","proof":")" + last_proof + R"("})";
  };

  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string error;  // empty for a success
  };
  // Swapped rows show which value is judged: baseSeq 0 then "0" gives 400, "0" then 0 gives 201.
  // In the third row baseSeq ends as 7 and force as true, which gives 201; the fourth has the same
  // 7 without force and gives 409. For the unknown staging, 404 means the body was accepted and
  // only the id failed, while 400 shows the body is judged first. The row ending in '\0' needs a
  // std::string, since a plain literal would stop at that byte. The malformed pair request comes
  // first, so the 200 after it also shows that the code and nonce were not used up.
  const std::vector<Case> cases{
      {project + "/publish", R"({"baseSeq":0,"force":false,"manifest":)" + files + R"(,"baseSeq":"0"})", 400, "bad_request"},
      {project + "/publish", R"({"baseSeq":"0","force":false,"manifest":)" + files + R"(,"baseSeq":0})", 201, ""},
      {project + "/publish", R"({"baseSeq":0,"force":false,"manifest":[],"manifest":)" + files + R"(,"force":true,"baseSeq":7})",
       201, ""},
      {project + "/publish", R"({"baseSeq":0,"force":false,"manifest":)" + files + R"(,"baseSeq":7})", 409, "version_conflict"},
      {unknown_staging, R"({"force":false,"force":"yes"})", 400, "bad_request"},
      {unknown_staging, R"({"force":"yes","force":false})", 404, "staging_not_found"},
      {unknown_staging, R"({"force":true,"force":false,"extra":1})", 400, "bad_request"},
      {project + "/rollback", R"({"baseSeq":0,"baseSeq":-1})", 400, "bad_request"},
      {project + "/rollback", R"({"baseSeq":-1,"force":1,"baseSeq":0,"force":false})", 409, "no_rollback"},
      {project + "/rollback", R"({"baseSeq":0,"baseSeq":0,"other":0})", 400, "bad_request"},
      {project + "/rollback", std::string(R"({"baseSeq":0,"baseSeq":0})") + '\0', 400, "bad_request"},
      {"/pair", pair_body_with(proof, "not a proof"), 400, "bad_request"},
      {"/pair", pair_body_with("not a proof", proof), 200, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer a = c.path == "/pair" ? server.call(http::verb::post, c.path, c.body, nullptr, "application/json")
                                     : server.call(http::verb::post, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " -> " << a.body;
    // A success has no error to compare. For a refusal, a missing "error" reads as an empty text
    // and fails the comparison instead of throwing.
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(a.body).value("error", ""), c.error) << c.path << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace kd::manager
