// POST pair of a real Manager over real TLS: the code from the control socket, the client proof computed as
// an IDE does, the new key at work, wrong attempts, bad bodies, the pairing limiter and the body time limit.
#include "publish_manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kd::manager {
namespace {

using testing::client_proof;
using testing::HttpAnswer;
using testing::PublishManager;
using testing::pair_body;
using testing::test_nonce;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts a real Manager and pairs with it as an IDE would: fetch a code, compute the proof from
// code, certificate fingerprint and nonce, and post it over TLS. The code has to be fetched first,
// since the proof depends on it, and a code is good for one successful pairing. Afterwards the
// tests look at the answer, at keys.json, at the logs and at the status from the control socket.
// Requests are limited per address, so tests send from different loopback addresses to keep that
// limit apart from the count of wrong proofs.
constexpr std::string_view pairing_failed_body =
    R"({"error":"pairing_failed","message":"The pairing code is wrong, expired or already used, or the connection is not )"
    R"(to the server that shows the code"})";

// Asks the Manager anew on each call, so a test sees the pairing state as it is at that moment.
json status_data(const PublishManager& m) { return m.control({{"v", 1}, {"id", 2}, {"cmd", "publishStatus"}})["data"]; }

TEST(PairRoute, APairedKeyWorksAndTheSameRequestAgainFails) {
  PublishManager m;
  const std::string code = m.pairing_code();
  const std::string fp = m.fingerprint();
  const std::string nonce = test_nonce(1);
  const std::string body = pair_body(client_proof(code, fp, nonce), nonce);

  HttpAnswer paired = m.pair(body);
  ASSERT_EQ(paired.status, 200u) << paired.body;
  // Looks at the raw text because the parsed object sorts its keys: the list compared below proves
  // which keys there are, not the order they were sent in.
  EXPECT_EQ(paired.body.find(R"({"keyId":")"), 0u) << paired.body;
  json reply = json::parse(paired.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keyId", "scopes", "secret", "serverId", "serverName", "serverProof"}));
  const std::string key_id = reply["keyId"];
  const std::string secret = reply["secret"];
  EXPECT_EQ(reply["scopes"], json::array({"publish"}));
  // The server's proof also covers the new key id and the server id, so it is recomputed from the
  // values in this reply. A match shows that the answer came from a holder of the code and that
  // neither id was altered.
  EXPECT_EQ(reply["serverProof"], testing::server_proof(code, fp, nonce, key_id, reply["serverId"].get<std::string>()));

  HttpAnswer server = m.get("/server", "KdKey " + key_id + ":" + secret);
  EXPECT_EQ(server.status, 200u) << server.body;
  EXPECT_EQ(json::parse(server.body)["key"]["keyName"], "Studio");

  // The same bytes again. The first success used the code up, so even a right proof now gets the
  // general pairing failure.
  HttpAnswer again = m.pair(body);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(again.body, pairing_failed_body);

  // keys.json keeps the hash of the secret only; the names come from the request.
  json stored = json::parse(testing::read_file(m.data / "publish" / "keys.json"))["keys"][0];
  EXPECT_EQ(stored["keyId"], key_id);
  EXPECT_EQ(stored["secretSha256"], sha256_hex(secret));
  EXPECT_EQ(stored["machine"], "ws1");
  EXPECT_EQ(stored["user"], "ann");
  EXPECT_EQ(stored["revokedMs"], nullptr);

  auto audit = m.audit();
  // The GET above may have left a line as well, so the line is found by its path and not by
  // position. The empty default covers lines that have no path.
  auto pair_line = std::find_if(audit.begin(), audit.end(), [](const json& l) { return l.value("path", "") == "/kd-publish/v1/pair"; });
  ASSERT_NE(pair_line, audit.end());
  EXPECT_EQ((*pair_line)["keyId"], key_id);
  EXPECT_EQ((*pair_line)["keyName"], "Studio");
  EXPECT_EQ((*pair_line)["machine"], "ws1");
  EXPECT_EQ((*pair_line)["user"], "ann");
  EXPECT_EQ((*pair_line)["status"], 200);

  // The code shows up in no log: not in either form.
  const std::string log = m.log();
  const std::string audit_text = testing::read_file(m.data / "logs" / "publish-audit.log");
  for (const std::string& form : {code, testing::code_key(code)}) {
    EXPECT_EQ(log.find(form), std::string::npos);
    EXPECT_EQ(audit_text.find(form), std::string::npos);
  }
  EXPECT_NE(log.find(R"(INFO IDE paired for publishing key="Studio" machine="ws1")"), std::string::npos) << log;
}

TEST(PairRoute, FourWrongProofsStillPairButTheFifthCancelsTheCode) {
  PublishManager m;
  const std::string fp = m.fingerprint();
  const std::string wrong = std::string(64, 'a');
  const std::string nonce = test_nonce(2);

  // At most six requests leave from one address in this test, below the ten that are allowed, so a
  // 401 here comes from the proof or the code and not from the request limit.
  std::string code = m.pairing_code();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.pair(pair_body(wrong, nonce), "127.0.0.2").status, 401u);
  EXPECT_EQ(m.pair(pair_body(client_proof(code, fp, nonce), nonce), "127.0.0.2").status, 200u);

  // A fresh code starts with no wrong attempts. The fifth one cancels it, so the right proof that
  // follows is refused with the same body as a wrong one, and the caller cannot tell the two
  // apart.
  code = m.pairing_code();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.pair(pair_body(wrong, nonce), "127.0.0.3").status, 401u);
  HttpAnswer right = m.pair(pair_body(client_proof(code, fp, nonce), nonce), "127.0.0.3");
  EXPECT_EQ(right.status, 401u);
  EXPECT_EQ(right.body, pairing_failed_body);
  json status = status_data(m);
  // The cancellation time is kept after the code is gone, while the expiry becomes null because no
  // code is waiting any more.
  EXPECT_TRUE(status["pairingCancelledMs"].is_number()) << status;
  EXPECT_EQ(status["pairingExpiresMs"], nullptr);
  EXPECT_NE(m.log().find("WARN Publish pairing code cancelled after too many wrong attempts"), std::string::npos);

  // A new code clears the cancellation.
  (void)m.pairing_code();
  EXPECT_EQ(status_data(m)["pairingCancelledMs"], nullptr);
}

TEST(PairRoute, BadBodiesAreRefusedWithoutCountingAsWrongAttempts) {
  PublishManager m;
  const std::string code = m.pairing_code();
  const std::string fp = m.fingerprint();
  const std::string nonce = test_nonce(3);
  const std::string proof = client_proof(code, fp, nonce);
  // Starts from a valid body and sets a single key, so a refusal can only be due to that key.
  auto with = [&](const std::string& key, json value) {
    json body = json::parse(pair_body(proof, nonce));
    body[key] = std::move(value);
    return body.dump();
  };
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the nonce row, 43 base64 characters carry 258 bits, two more than 32 bytes need. A final B
  // sets one of those two, which would give the same bytes a second spelling.
  const std::vector<std::string> bodies = {
      with("extra", "x"),                              // a sixth key
      with("machine", 7),                              // a number
      with("proof", upper),                            // upper-case hex
      with("nonce", nonce.substr(0, 42) + "B"),        // spare bits set
      with("keyName", std::string(65, 'k')),           // 65 characters
      with("keyName", "Studio "),                      // a trailing space
      with("keyName", "Stu\u200Bdio"),                 // a zero-width space
      with("user", "ann\u202E"),                       // a right-to-left override
      with("machine", "Cafe\u0301"),                   // not NFC
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Nine bodies split five and four between two addresses, so neither comes near ten requests
    // and the answers stay 400.
    HttpAnswer a = m.pair(bodies[i], i < 5 ? "127.0.0.4" : "127.0.0.5");
    EXPECT_EQ(a.status, 400u) << bodies[i];
    EXPECT_EQ(a.body, R"({"error":"bad_request","message":"The request is not valid"})") << bodies[i];
  }
  // Sixty-four characters of any script are a good name.
  std::string name;
  // These 64 characters take 128 bytes in UTF-8, so the limit has to count characters. The letter
  // is in its composed form, which NFC keeps, unlike the Cafe row above.
  for (int i = 0; i < 64; ++i) name += "\u00E9";
  // The code is still the first one. Nine refused bodies are more than the five wrong attempts
  // that cancel a code, so this success shows that none of them was counted.
  HttpAnswer paired = m.pair(pair_body(proof, nonce, name), "127.0.0.6");
  EXPECT_EQ(paired.status, 200u) << paired.body;
}

TEST(PairRoute, TheEleventhRequestOfAnAddressIsRefusedBeforeItsBody) {
  PublishManager m;
  // A body that is refused still counts as a request here: ten of them use up what the address may
  // send.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.pair("{}", "127.0.0.7").status, 400u);
  testing::TlsOptions options;
  options.source = "127.0.0.7";
  testing::TlsClient client(m.port, options);
  ASSERT_TRUE(client.connect());
  // The head promises a body that never comes: the answer does not wait for it.
  ASSERT_TRUE(client.write_raw("POST /kd-publish/v1/pair HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
                               "content-length: 100\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  HttpAnswer limited = client.read_answer();
  EXPECT_EQ(limited.status, 429u);
  // Five seconds is well below the ten that the server waits for a body, so an answer within that
  // time was given on the head alone.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Another address is not limited.
  EXPECT_EQ(m.pair("{}", "127.0.0.8").status, 400u);
}

TEST(PairRoute, ABodyThatHasNotArrivedWithinTenSecondsTimesOut) {
  PublishManager m;
  testing::TlsClient client(m.port);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.write_raw("POST /kd-publish/v1/pair HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
                               "content-length: 10\r\n\r\n{"));
  auto started = std::chrono::steady_clock::now();
  HttpAnswer late = client.read_answer();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late.status, 400u);
  EXPECT_EQ(late.body, R"({"error":"bad_request","message":"The request body timed out"})");
  // The clock starts after the write, when the server may already be counting, so slightly less
  // than ten seconds is accepted. The upper bound leaves room for a slow machine.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 14s);
}

// With 256 keys the first revoked one makes room; with none revoked pairing is refused and the code is gone.
TEST(PairRoute, TheKeyListHoldsAtMost256Keys) {
  std::vector<KeyRecord> keys;
  // Ids run from 1 to 256 as 16 hex digits, so index 2 has the id ending in 03 and index 9 the one
  // ending in 0a. Those two are revoked.
  for (int i = 0; i < 256; ++i) {
    auto k = testing::make_key(fmt::format("{:016x}", i + 1)).record;
    if (i == 2 || i == 9) k.revoked_ms = 5;
    keys.push_back(k);
  }
  {
    PublishManager m(keys);
    const std::string nonce = test_nonce(4);
    std::string code = m.pairing_code();
    EXPECT_EQ(m.pair(pair_body(client_proof(code, m.fingerprint(), nonce), nonce)).status, 200u);
    json stored = json::parse(testing::read_file(m.data / "publish" / "keys.json"))["keys"];
    ASSERT_EQ(stored.size(), 256u);
    // The record at index 2 was dropped and the later ones moved down by one: index 2 now holds id
    // 4, and index 8 holds id 10, the second revoked key, which stays. With the new key the list
    // is back at 256.
    EXPECT_EQ(stored[2]["keyId"], fmt::format("{:016x}", 4));
    EXPECT_EQ(stored[8]["keyId"], fmt::format("{:016x}", 10));
    EXPECT_EQ(stored[8]["revokedMs"], 5);
  }
  for (auto& k : keys) k.revoked_ms.reset();
  PublishManager m(keys);
  const std::string nonce = test_nonce(5);
  const std::string code = m.pairing_code();
  const std::string body = pair_body(client_proof(code, m.fingerprint(), nonce), nonce);
  HttpAnswer full = m.pair(body);
  // The answer is 403 and not 401: the proof was accepted before the full list was noticed, which
  // is also why the code is spent.
  EXPECT_EQ(full.status, 403u);
  EXPECT_EQ(full.body, R"({"error":"forbidden","message":"The server has too many IDE keys; revoke unused keys in Kelvando Runtime Manager"})");
  EXPECT_EQ(m.pair(body).status, 401u);  // the code was used up
}

}  // namespace
}  // namespace kd::manager
