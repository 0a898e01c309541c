// The publish API of a real Manager process over real TLS: the TLS settings, the reply headers and bodies,
// the order of the router's checks, the key failure limit, the audit lines, the connection rules and the
// project routes.
#include "../control/fixture_project.hpp"
#include "manager_process.hpp"
#include "publish/state/publish_files.hpp"
#include "publish_fixture.hpp"
#include "publish_manager.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::HttpAnswer;
using testing::ManagerProcess;
using testing::read_file;
using testing::TestDir;
using testing::TlsClient;
using testing::TlsOptions;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace http = testing::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The project open to publishing. The other id belongs to a project that the Manager also knows
// but whose record does not allow publishing, so the two kinds of refusal can be told apart.
constexpr std::string_view allowed_id = kd::project::fixture::test_project_uuid;
constexpr std::string_view closed_id = "KDP_1f8fad5b_d9cb_469f_a165_70867728950e";
constexpr std::string_view unauthorized_body =
    R"({"error":"unauthorized","message":"The server does not accept this IDE key; pair with the server again"})";

// One Manager for the whole suite; each test talks from a loopback address of its own, so that the
// per-address limits of one test never meet another's.
class PublishListenerTest : public ::testing::Test {
 protected:
  // Writes the whole data folder first and starts the Manager only then, so the keys, settings,
  // projects and log are in place when it reads them. The tests share this state and must not
  // change it in ways that others would notice.
  static void SetUpTestSuite() {
    dir = new TestDir();
    fs::path data = dir->path / "data";
    fs::create_directories(data / "publish");
    good = testing::make_key("00000000000000a1");
    revoked = testing::make_key("00000000000000a2");
    revoked.record.revoked_ms = 1;
    // The quotes in the name make the replies show their escaping, and the two scopes make this
    // key's description differ from the first one's in more than the id.
    second = testing::make_key("00000000000000a3", "Second \"IDE\"", {"logs", "publish"});
    testing::write_file(data / "publish" / "keys.json",
                        testing::keys_json_text({good.record, revoked.record, second.record}));
    // Port 1 is only a filler: the listener is reached on the port given by --publish-port, which
    // takes the place of the one in the settings.
    testing::write_file(data / "publish" / "settings.json", R"({"enabled":true,"port":1})");

    auto allowed = testing::make_built_project(dir->path / "projects", "plant", allowed_id);
    auto closed = testing::make_built_project(dir->path / "projects", "yard", closed_id);
    // The second project simply has no publish member, and that counts as not allowed.
    json projects{{"version", 1},
                  {"projects",
                   {{{"uuid", allowed_id}, {"folder", allowed.string()}, {"autoStart", false}, {"publish", true}},
                    {{"uuid", closed_id}, {"folder", closed.string()}, {"autoStart", false}}}}};
    testing::write_file(data / "projects.json", projects.dump());
    fs::create_directories(data / std::string(allowed_id) / "logs");
    std::ofstream log(data / std::string(allowed_id) / "logs" / "runtime.log");
    // With the two lines that follow, the log has 252 lines, more than the 200 a request gets by
    // default. The tab and the 5000 characters test how a line is cleaned and cut.
    for (int i = 0; i < 250; ++i) log << "line " << i << "\n";
    log << "tab\there\n" << std::string(5000, 'w') << "\n";
    // Closing flushes the stream, so the complete log is on disk before the Manager starts.
    log.close();

    port = testing::free_port();
    // Both the socket and the data folder lie in the test's own directory, so runs side by side do
    // not meet. /bin/true stands in for the runtime, as no test here needs a running project.
    manager = new ManagerProcess({"console", "--data-dir", data.string(), "--pipe", (dir->path / "m.sock").string(),
                                  "--runtime", "/bin/true", "--publish-port", std::to_string(port), "--publish-loopback"},
                                 dir->path / "stderr.txt");
    // The tests connect right away, so the set-up waits for the log line that tells the port is
    // open.
    ASSERT_TRUE(eventually([] { return manager_log().find("Publish listener started") != std::string::npos; }))
        << read_file(dir->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    // The Manager must end before its folder is deleted, and an exit code other than 0 fails the
    // suite even when every test has passed.
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(), 0) << read_file(dir->path / "stderr.txt");
    delete manager;
    delete dir;
  }

  static std::string manager_log() { return read_file(dir->path / "data" / "logs" / "manager.log"); }
  // Filters the shared audit log by client address, which is how a test finds its own lines among
  // those of the others. Every line must be complete JSON, since a broken one makes the parse
  // throw.
  static std::vector<json> audit_lines(std::string_view ip) {
    std::vector<json> lines;
    std::ifstream in(dir->path / "data" / "logs" / "publish-audit.log");
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line);
      if (v.value("ip", "") == ip) lines.push_back(std::move(v));
    }
    return lines;
  }
  static TlsOptions from(const std::string& source) {
    TlsOptions options;
    options.source = source;
    return options;
  }
  static TlsClient client(const std::string& source) { return TlsClient(port, from(source)); }
  // The default argument is evaluated at each call, so it sees the key that the set-up has filled
  // in by then.
  static Headers keyed(const testing::TestKey& key = good) { return {{"Authorization", key.authorization()}}; }
  static std::string api(const std::string& path) { return "/kd-publish/v1" + path; }

  // Static, because the test framework builds a new fixture object for each test while the Manager
  // and its folder must outlive them all.
  static inline TestDir* dir = nullptr;
  static inline ManagerProcess* manager = nullptr;
  static inline std::uint16_t port = 0;
  static inline testing::TestKey good, revoked, second;
};

TEST_F(PublishListenerTest, SpeaksTls12And13WithHttp11Only) {
  TlsOptions old;
  old.min_version = TLS1_VERSION;
  old.max_version = TLS1_1_VERSION;
  // TLS libraries may refuse these old versions on the client's side by default. Lowering the
  // client's own limit lets the offer go out, so that the refusal comes from the server.
  old.lowest_security = true;
  TlsClient legacy(port, old);
  // The TCP connection has to succeed, so the failure that follows is clearly one of the handshake
  // and not of an unreachable port.
  ASSERT_TRUE(legacy.connect_tcp());
  EXPECT_FALSE(legacy.handshake());

  TlsOptions modern;
  modern.min_version = TLS1_3_VERSION;
  modern.alpn = "http/1.1";
  TlsClient current(port, modern);
  ASSERT_TRUE(current.connect());
  EXPECT_EQ(current.alpn_selected(), "http/1.1");
  EXPECT_EQ(current.protocol(), "TLSv1.3");

  TlsOptions twelve;
  twelve.max_version = TLS1_2_VERSION;
  TlsClient older(port, twelve);
  ASSERT_TRUE(older.connect());
  EXPECT_EQ(older.protocol(), "TLSv1.2");

  TlsOptions other_protocol;
  // A client that offers only h2 shares no protocol with the server. The handshake fails instead
  // of going on without an agreed protocol.
  other_protocol.alpn = "h2";
  TlsClient h2(port, other_protocol);
  ASSERT_TRUE(h2.connect_tcp());
  EXPECT_FALSE(h2.handshake());
}

// Connections are served by the connection threads in turn, each with a TLS configuration of its own: a
// session made on one connection resumes on each of the next ones, whichever thread they land on.
TEST_F(PublishListenerTest, ASessionResumesOnTheConnectionsThatFollow) {
  auto first = client("127.0.0.22");
  ASSERT_TRUE(first.connect());
  // The request comes before the session is taken because TLS 1.3 sends its tickets after the
  // handshake, and the client only sees them once it reads.
  ASSERT_EQ(first.get(api("/server"), keyed()).status, 200u);
  auto session = first.session();
  ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));
  first.close();
  // Several connections follow one another so that more than one thread gets its turn. If each
  // thread kept its own ticket keys, some of them could not resume this session.
  for (int n = 0; n < 6; ++n) {
    auto next = client("127.0.0.22");
    next.offer_session(session);
    ASSERT_TRUE(next.connect()) << n;
    // The first connection was number 1, so the loop's n = 0 is connection 2.
    EXPECT_TRUE(next.resumed()) << "connection " << n + 2;
    EXPECT_EQ(next.get(api("/server"), keyed()).status, 200u);
  }
}

TEST_F(PublishListenerTest, ServerDescriptionHasItsKeysAndHeadersInOrder) {
  auto c = client("127.0.0.1");
  ASSERT_TRUE(c.connect());
  HttpAnswer a = c.get(api("/server"), keyed());
  ASSERT_EQ(a.status, 200u);
  std::vector<std::string> names;
  for (const auto& [name, value] : a.headers) names.push_back(name);
  // Compares the complete list, so an added, missing or moved header fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options", "content-length", "date"}));
  EXPECT_EQ(a.headers[0].second, "application/json; charset=utf-8");
  EXPECT_EQ(a.headers[1].second, "no-store");
  EXPECT_EQ(a.headers[2].second, "nosniff");
  EXPECT_EQ(a.headers[3].second, std::to_string(a.body.size()));
  // The date changes from run to run, so only its ending is compared.
  EXPECT_EQ(a.headers[4].second.substr(a.headers[4].second.size() - 4), " GMT");
  // The set-up writes no server.json, so this id is one the Manager made itself; the reply must
  // carry the same one as the file.
  std::string server_id = *parse_server_file(read_file(dir->path / "data" / "publish" / "server.json"));
  // Compares only the start of the body, up to the server's name, because that name and what
  // follows depend on the machine.
  EXPECT_EQ(a.body.rfind(R"({"apiVersion":1,"capabilities":["publish","rollback","logs"],"key":{"keyId":"00000000000000a1",)"
                         R"("keyName":"Test IDE","scopes":["publish"]},"managerVersion":"2.0.6","serverId":")" +
                             server_id + R"(","serverName":")",
                         0),
            0u)
      << a.body;

  // The same connection serves the next request.
  HttpAnswer unkeyed = c.get(api("/server"));
  EXPECT_EQ(unkeyed.status, 401u);
  EXPECT_EQ(unkeyed.body, unauthorized_body);
}

// The description's text is made once and sent again: keys taking turns on one connection (one connection
// thread) each get their own key object, and the rest of the text is the same for both.
TEST_F(PublishListenerTest, ServerDescriptionOfEachKeyOnOneConnection) {
  auto c = client("127.0.0.21");
  ASSERT_TRUE(c.connect());
  const std::string good_key = R"("key":{"keyId":"00000000000000a1","keyName":"Test IDE","scopes":["publish"]})";
  const std::string second_key = R"("key":{"keyId":"00000000000000a3","keyName":"Second \"IDE\"","scopes":["logs","publish"]})";
  std::vector<std::string> bodies;
  // The keys alternate so that each reply follows one for the other key. A text kept for the wrong
  // key would show in the third or fourth body.
  for (const testing::TestKey* key : {&good, &second, &good, &second}) {
    HttpAnswer a = c.get(api("/server"), keyed(*key));
    ASSERT_EQ(a.status, 200u) << a.body;
    // The key objects differ in length, so a content-length kept from the other key's reply would
    // be wrong here.
    EXPECT_EQ(a.headers[3].second, std::to_string(a.body.size()));
    bodies.push_back(a.body);
  }
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(bodies[1], bodies[3]);
  // Both must be ASSERTs: the cuts below use the found positions, and replacing at npos would
  // throw.
  ASSERT_NE(bodies[0].find(good_key), std::string::npos) << bodies[0];
  ASSERT_NE(bodies[1].find(second_key), std::string::npos) << bodies[1];
  std::string first = bodies[0], other = bodies[1];
  first.replace(first.find(good_key), good_key.size(), "");
  other.replace(other.find(second_key), second_key.size(), "");
  EXPECT_EQ(first, other);
}

// Many cases break two rules at once, and the expected code tells which check comes first. A
// foreign path with an Origin gives 403 and not 404; GET on an ill-formed staging id gives 405,
// while POST on it gives 404 even without a key. A query is judged before the id and the key, and
// a key is asked for only when all else is in order.
TEST_F(PublishListenerTest, ChecksOriginPathMethodQueryIdAndKeyInThatOrder) {
  std::string project = api("/projects/" + std::string(allowed_id));
  struct Case {
    http::verb method;
    std::string target;
    Headers headers;
    unsigned status;
    std::string error;
  };
  Headers with_origin = keyed();
  with_origin.emplace_back("Origin", "x");
  std::vector<Case> cases{
      {http::verb::get, api("/server"), with_origin, 403, "forbidden"},
      {http::verb::get, "/elsewhere", with_origin, 403, "forbidden"},
      {http::verb::get, api("/pair"), {}, 405, "method_not_allowed"},
      {http::verb::post, api("/server"), keyed(), 405, "method_not_allowed"},
      {http::verb::head, api("/server"), keyed(), 405, "method_not_allowed"},
      {http::verb::get, api("/Server"), keyed(), 404, "not_found"},
      {http::verb::get, api("/server/"), keyed(), 404, "not_found"},
      {http::verb::get, api("//server"), keyed(), 404, "not_found"},
      {http::verb::get, "/kd-publish/v1", keyed(), 404, "not_found"},
      {http::verb::get, "/kd-publish/v1server", keyed(), 404, "not_found"},
      {http::verb::get, api("/server?"), keyed(), 400, "bad_request"},
      {http::verb::get, api("/projects/KDP_x/logs"), {}, 404, "project_not_found"},
      {http::verb::get, api("/staging/0123456789ABCDEF0123456789abcdef/commit"), {}, 405, "method_not_allowed"},
      {http::verb::post, api("/staging/0123456789ABCDEF0123456789abcdef/commit"), {}, 404, "staging_not_found"},
      {http::verb::get, project + "/logs?lines=0", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?lines=050", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?lines=501", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?lines=+5", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?lines=5&lines=6", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?tail=5", keyed(), 400, "bad_request"},
      {http::verb::get, project + "/logs?lines=5", {}, 401, "unauthorized"},
      {http::verb::get, api("/server"), keyed(revoked), 401, "key_revoked"},
      // Pairing needs no key; a body without a content type is refused.
      {http::verb::post, api("/pair"), {}, 415, "unsupported_media_type"},
      {http::verb::delete_, api("/staging/0123456789abcdef0123456789abcdef"), keyed(), 404, "staging_not_found"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so that a reply that ends its connection cannot affect the
    // next one. The client is destroyed at the end of each round, which keeps the number open from
    // this address low.
    auto tls = client("127.0.0.10");
    ASSERT_TRUE(tls.connect());
    // HEAD needs its own call because the reply announces a content-length with no body behind it,
    // and a plain read would wait for those bytes.
    HttpAnswer a = c.method == http::verb::head ? tls.head(c.target, c.headers) : tls.request(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.method == http::verb::head) continue;
    EXPECT_EQ(json::parse(a.body).value("error", ""), c.error) << c.target << " " << a.body;
  }
}

// HEAD is no method of any route: the same status and headers as the GET refusal would have, and not a byte
// of body, so that the next request on the connection is read and answered as it was sent.
TEST_F(PublishListenerTest, AnswersHeadWithoutBody) {
  struct Case {
    std::string target;
    Headers headers;
    unsigned status;
    std::string error;
  };
  std::vector<Case> cases{
      {api("/server"), keyed(), 405, "method_not_allowed"},
      {api("/pair"), {}, 405, "method_not_allowed"},
      {api("/nothing"), keyed(), 404, "not_found"},
  };
  // All HEAD requests share this connection. The comparison requests use others, so nothing but
  // HEAD and the GET after it passes here.
  auto c = client("127.0.0.20");
  ASSERT_TRUE(c.connect());
  for (const Case& k : cases) {
    HttpAnswer head = c.head(k.target, k.headers);
    ASSERT_EQ(head.status, k.status) << k.target;
    // The refusal a GET-like method gets, for its names and its content-length.
    auto other = client("127.0.0.20");
    ASSERT_TRUE(other.connect());
    // OPTIONS is refused in the same way but with its body, which gives the headers to compare
    // with, content-length included.
    HttpAnswer full = other.request(http::verb::options, k.target, k.headers);
    ASSERT_EQ(full.status, k.status) << k.target;
    EXPECT_EQ(json::parse(full.body).value("error", ""), k.error) << k.target;
    ASSERT_EQ(head.headers.size(), full.headers.size()) << k.target;
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
      EXPECT_EQ(head.headers[i].first, full.headers[i].first) << k.target;
      // The two replies may fall into different seconds, so the date is compared by name only.
      if (head.headers[i].first != "date") EXPECT_EQ(head.headers[i].second, full.headers[i].second) << k.target;
    }
    // Had the HEAD reply sent any body, those bytes would be read as the start of this answer and
    // the status would not parse as 200.
    HttpAnswer next = c.get(api("/server"), keyed());
    EXPECT_EQ(next.status, 200u) << "after HEAD " << k.target;
    EXPECT_EQ(json::parse(next.body).value("managerVersion", ""), "2.0.6");
  }
}

TEST_F(PublishListenerTest, TwentyWrongSecretsRefuseEvenTheRightKey) {
  auto c = client("127.0.0.11");
  ASSERT_TRUE(c.connect());
  // Keeps the known key id and changes only the secret, so each try fails on the secret and not on
  // an unknown id.
  testing::TestKey wrong = good;
  for (int i = 0; i < 20; ++i) {
    wrong.secret = testing::random_secret();
    ASSERT_EQ(c.get(api("/server"), keyed(wrong)).status, 401u);
  }
  // The twenty failures themselves still get 401. The next request is refused with 429 before its
  // correct secret can help, so even the owner has to wait.
  HttpAnswer limited = c.get(api("/server"), keyed());
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":"rate_limited","message":"Too many requests; try again in a minute"})");
  // The same key works from another address at the same moment, so the failures are counted
  // against the address and do not lock the key.
  auto other = client("127.0.0.12");
  ASSERT_TRUE(other.connect());
  EXPECT_EQ(other.get(api("/server"), keyed()).status, 200u);
}

TEST_F(PublishListenerTest, AuditsKeyedRequestsAlwaysAndOthersThirtyAMinute) {
  auto c = client("127.0.0.13");
  ASSERT_TRUE(c.connect());
  // None of these has a key, so only the first 30 of the 35 are audited. The query must not reach
  // the log, as it may hold something private.
  for (int i = 0; i < 35; ++i) ASSERT_EQ(c.get(api("/nothing?secret=1")).status, 404u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.get(api("/projects"), keyed()).status, 200u);
  auto lines = audit_lines("127.0.0.13");
  // 30 lines without a key and 3 with one: the keyed requests are logged although this address has
  // already used up its share.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0].dump().substr(0, 1), "{");
  EXPECT_EQ(lines[0]["path"], api("/nothing"));
  EXPECT_EQ(lines[0]["status"], 404);
  EXPECT_EQ(lines[0]["error"], "not_found");
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[32]["keyId"], "00000000000000a1");
  EXPECT_EQ(lines[32]["keyName"], "Test IDE");
  EXPECT_FALSE(lines[32].contains("error"));
  // The form is 2026-05-04T07:08:09.010Z: always 24 characters, with milliseconds and in UTC.
  std::string time = lines[32]["time"];
  EXPECT_EQ(time.size(), 24u);
  EXPECT_EQ(time.back(), 'Z');
}

TEST_F(PublishListenerTest, AuditsALongOrBrokenPathAsItsFirst300Characters) {
  auto c = client("127.0.0.14");
  ASSERT_TRUE(c.connect());
  std::string long_path = api("/") + std::string(1000, 'p');
  ASSERT_EQ(c.get(long_path).status, 404u);
  // The percent escapes stay as they were sent, while each raw byte that is not UTF-8 becomes one
  // replacement character. This keeps the line valid JSON whatever the client sends.
  ASSERT_EQ(c.get(api("/%C3%28\xff\xfe")).status, 404u);
  auto lines = audit_lines("127.0.0.14");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["path"], long_path.substr(0, 300));
  EXPECT_EQ(lines[1]["path"], api("/%C3%28\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST_F(PublishListenerTest, AnUnreadBodyEndsTheConnectionAfterItsReply) {
  auto c = client("127.0.0.15");
  ASSERT_TRUE(c.connect());
  std::string body(100 * 1024, 'b');
  // A complete request with a valid key, so the server would answer it with 200 if it ever took
  // these bytes for a request.
  std::string smuggled = "GET /kd-publish/v1/server HTTP/1.1\r\nHost: x\r\nAuthorization: " + good.authorization() + "\r\n\r\n";
  std::string first = "POST /kd-publish/v1/projects/" + std::string(allowed_id) +
                      "/publish HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size() + smuggled.size()) + "\r\n\r\n";
  // The pipelined request rides inside the refused request's unread body, and again after it.
  ASSERT_TRUE(c.write_raw(first + smuggled + body.substr(smuggled.size()) + smuggled + smuggled));
  std::string answer = c.read_to_end();
  // Without a key the request is refused from its head alone, and its body is left unread. Closing
  // the connection is then the only way not to mistake the rest for new requests.
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 200);
  // The search starts behind the first status line, so any hit is a second reply.
  EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "a second reply came";
  EXPECT_NE(answer.find("connection: close"), std::string::npos);
}

// A Transfer-Encoding other than one final chunked leaves the end of the body unknown: the request is refused
// before its body is read (501 for a coding the server does not know, else 400), audited as any refused
// request, and the connection ends; the request that rides in its body is never answered nor audited.
TEST_F(PublishListenerTest, ATransferCodingOtherThanOneFinalChunkedIsRefusedAndEndsTheConnection) {
  const std::string smuggled = "GET /kd-publish/v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string version;
    std::vector<std::string> codings;  // one Transfer-Encoding line each
    unsigned status;
    std::string error;
  };
  // A coding the server does not know gives 501 wherever it stands. Known codings in a wrong
  // order, chunked twice, chunked with parameters, an empty list or chunked under HTTP/1.0 give
  // 400. Two header lines count as one list, and letter case does not matter.
  const std::vector<Case> cases{
      {"1.1", {"xchunked"}, 501, "not_implemented"},
      {"1.1", {"identity"}, 501, "not_implemented"},
      {"1.1", {"gzip, xchunked, chunked"}, 501, "not_implemented"},
      {"1.1", {"chunked, identity"}, 400, "bad_request"},
      {"1.1", {"chunked, chunked"}, 400, "bad_request"},
      {"1.1", {"gzip"}, 400, "bad_request"},
      {"1.1", {"GZIP, Chunked"}, 400, "bad_request"},
      {"1.1", {"gzip", "chunked"}, 400, "bad_request"},
      {"1.1", {"chunked;x=1"}, 400, "bad_request"},
      {"1.1", {"chunked x"}, 400, "bad_request"},
      {"1.1", {","}, 400, "bad_request"},
      {"1.0", {"chunked"}, 400, "bad_request"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string source = "127.0.2." + std::to_string(i + 1);
    std::string head = "POST /kd-publish/v1/pair HTTP/" + c.version + "\r\nHost: x\r\nContent-Type: application/json\r\n";
    for (const auto& coding : c.codings) head += "Transfer-Encoding: " + coding + "\r\n";
    // The chunk size is written in hex: the request has 49 bytes, so the chunk starts with 31.
    std::string body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    auto tls = client(source);
    ASSERT_TRUE(tls.connect());
    // The body as the chunked coding would carry it, then the same request as a next one.
    ASSERT_TRUE(tls.write_raw(head + "\r\n" + smuggled + body + smuggled));
    std::string answer = tls.read_to_end();
    const std::string label = c.version + " " + fmt::format("{}", fmt::join(c.codings, " | "));
    EXPECT_EQ(answer.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << label << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << label << ": a second reply came";
    EXPECT_NE(answer.find("connection: close"), std::string::npos) << label;
    EXPECT_NE(answer.find(R"({"error":")" + c.error + R"(",)"), std::string::npos) << label << ": " << answer;
    auto lines = audit_lines(source);
    // Exactly one line: the refused request is logged, and none of the copies sent after its head
    // is.
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_EQ(lines[0]["path"], "/kd-publish/v1/pair") << label;
    EXPECT_EQ(lines[0]["status"], c.status) << label;
    EXPECT_EQ(lines[0]["error"], c.error) << label;
  }
  // One final chunked is read as such, and the next request on the connection is served.
  auto tls = client("127.0.2.100");
  ASSERT_TRUE(tls.connect());
  // The chunk holds the 2 bytes of an empty object, which is read to its end and refused as a
  // pairing request with 400. The request behind it is then found at the right place and gets its
  // own 404.
  ASSERT_TRUE(tls.write_raw("POST /kd-publish/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled));
  EXPECT_EQ(tls.read_answer().status, 400u);
  EXPECT_EQ(tls.read_answer().status, 404u);
  EXPECT_EQ(audit_lines("127.0.2.100").size(), 2u);
}

TEST_F(PublishListenerTest, AHeadBeyond64KiBIsRefusedWithoutAnAuditLine) {
  auto c = client("127.0.0.16");
  ASSERT_TRUE(c.connect());
  // The header value alone has 70000 bytes, more than the 65536 allowed, so the head never becomes
  // a complete request. There is no method or path to log, hence no audit line.
  ASSERT_TRUE(c.write_raw("GET /kd-publish/v1/server HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n"));
  std::string answer = c.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
  EXPECT_TRUE(audit_lines("127.0.0.16").empty());
}

TEST_F(PublishListenerTest, ListsTheProjectsOpenToPublishingAndTheirLogs) {
  auto c = client("127.0.0.17");
  ASSERT_TRUE(c.connect());
  HttpAnswer list = c.get(api("/projects"), keyed());
  ASSERT_EQ(list.status, 200u);
  json projects = json::parse(list.body)["projects"];
  // Two projects are registered, and the closed one is left out of the list altogether.
  ASSERT_EQ(projects.size(), 1u);
  const json& p = projects[0];
  EXPECT_EQ(p["projectUuid"], allowed_id);
  EXPECT_EQ(p["status"], "stopped");
  EXPECT_EQ(p["runFrom"], "folder");
  EXPECT_EQ(p["staging"], nullptr);
  EXPECT_EQ(p["canRollback"], false);
  EXPECT_EQ(p["version"]["kind"], "initial");
  EXPECT_EQ(p["version"]["seq"], 0);
  EXPECT_EQ(p["version"]["kdpSha256"].get<std::string>().size(), 64u);
  // Fixes the order of the members in the text, which the parsed value above cannot show.
  EXPECT_EQ(list.body.find(R"({"projects":[{"canRollback":false,"message":)"), 0u) << list.body;
  // The set-up did not write this file, so the Manager has made the version record of the project
  // by the time it has listed it.
  EXPECT_TRUE(fs::exists(dir->path / "data" / std::string(allowed_id) / "publish-version.json"));

  std::string logs = api("/projects/" + std::string(allowed_id) + "/logs");
  json lines = json::parse(c.get(logs, keyed()).body)["lines"];
  // Without a lines parameter the reply holds the last 200 of the 252 lines. The tab has become a
  // space, and the line of 5000 characters is cut to 4096.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[198], "tab here");
  EXPECT_EQ(lines[199], std::string(4096, 'w'));
  lines = json::parse(c.get(logs + "?lines=3", keyed()).body)["lines"];
  EXPECT_EQ(lines, json::array({"line 249", "tab here", std::string(4096, 'w')}));

  // A project that exists but is closed gives 403 with advice on what to change, while an unknown
  // id of the right form gives 404.
  HttpAnswer closed = c.get(api("/projects/" + std::string(closed_id) + "/logs"), keyed());
  EXPECT_EQ(closed.status, 403u);
  EXPECT_EQ(json::parse(closed.body)["message"],
            "Publishing to this project is not allowed on the server; allow it in Kelvando Runtime Manager");
  HttpAnswer unknown = c.get(api("/projects/KDP_00000000_0000_0000_0000_000000000000/logs"), keyed());
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(json::parse(unknown.body)["error"], "project_not_found");
}

TEST_F(PublishListenerTest, AdmitsEightConnectionsPerAddress) {
  std::vector<std::unique_ptr<TlsClient>> open;
  // The clients are kept in the vector, since a destroyed one would close its connection and free
  // its place.
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<TlsClient>(port, from("127.0.0.18")));
    ASSERT_TRUE(open.back()->connect()) << i;
  }
  TlsClient ninth = client("127.0.0.18");
  // The system accepts the TCP connection before the Manager can count it, so the refusal shows
  // only in the handshake.
  ASSERT_TRUE(ninth.connect_tcp());
  EXPECT_FALSE(ninth.handshake());
  TlsClient elsewhere = client("127.0.0.19");
  EXPECT_TRUE(elsewhere.connect());
  open.front()->close();
  // The server learns of the closed connection a little later, so the test tries again until the
  // place is free. Each failed attempt is closed when the lambda returns and takes up no place.
  EXPECT_TRUE(eventually([&] {
    TlsClient again = client("127.0.0.18");
    return again.connect();
  }));
}

// A Manager of its own: its port is held by another listener.
TEST(PublishListenerStart, APortInUseOnlyWarns) {
  TestDir dir;
  fs::create_directories(dir / "data" / "publish");
  testing::write_file(dir / "data" / "publish" / "settings.json", R"({"enabled":true,"port":8446})");
  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port, and the acceptor holds it until the test
  // ends, so the Manager cannot get it.
  testing::tcp::acceptor holder(io, testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = holder.local_endpoint().port();
  ManagerProcess manager({"console", "--data-dir", (dir / "data").string(), "--pipe", (dir / "m.sock").string(), "--runtime",
                          "/bin/true", "--publish-port", std::to_string(port), "--publish-loopback"},
                         dir / "stderr.txt");
  std::string expected = "WARN Cannot start the publish listener on port " + std::to_string(port) + ": Port " +
                         std::to_string(port) + " is in use";
  EXPECT_TRUE(eventually([&] { return read_file(dir / "data" / "logs" / "manager.log").find(expected) != std::string::npos; }))
      << read_file(dir / "data" / "logs" / "manager.log");
  manager.send(SIGTERM);
  // The Manager goes on running without the listener and still ends normally when it is told to.
  EXPECT_EQ(manager.wait(), 0);
}

// A Manager of its own, stopped while connections are open in every state: idle after a request, in the
// middle of their handshake, closing by the client at that moment. The shut-down drains them and ends
// cleanly whatever is left.
TEST(PublishListenerStop, ShutsDownCleanlyWithConnectionsOpen) {
  TestDir dir;
  fs::create_directories(dir / "data" / "publish");
  testing::TestKey key = testing::make_key("00000000000000b1");
  testing::write_file(dir / "data" / "publish" / "keys.json", testing::keys_json_text({key.record}));
  testing::write_file(dir / "data" / "publish" / "settings.json", R"({"enabled":true,"port":1})");
  std::uint16_t port = testing::free_port();
  ManagerProcess manager({"console", "--data-dir", (dir / "data").string(), "--pipe", (dir / "m.sock").string(), "--runtime",
                          "/bin/true", "--publish-port", std::to_string(port), "--publish-loopback"},
                         dir / "stderr.txt");
  ASSERT_TRUE(eventually([&] {
    return read_file(dir / "data" / "logs" / "manager.log").find("Publish listener started") != std::string::npos;
  })) << read_file(dir / "stderr.txt");
  std::vector<std::unique_ptr<TlsClient>> idle, handshaking;
  for (int i = 0; i < 16; ++i) {
    TlsOptions options;
    // Four addresses share the 16 idle and 16 handshaking connections, 8 for each, which is just
    // the number admitted per address. With fewer addresses some would be refused before the stop.
    options.source = "127.0.1." + std::to_string(1 + i % 4);
    idle.push_back(std::make_unique<TlsClient>(port, options));
    ASSERT_TRUE(idle.back()->connect()) << i;
    EXPECT_EQ(idle.back()->get("/kd-publish/v1/server", {{"Authorization", key.authorization()}}).status, 200u);
    handshaking.push_back(std::make_unique<TlsClient>(port, options));
    // Only the TCP part is done, so the server is left waiting for the first bytes of a handshake.
    EXPECT_TRUE(handshaking.back()->connect_tcp()) << i;
  }
  // Half of them go away just as the stop comes.
  for (std::size_t i = 0; i < idle.size(); i += 2) {
    idle[i]->close();
    handshaking[i]->close();
  }
  // Sent right after the closes, so the server handles the clients' closing and its own stop at
  // the same time.
  manager.send(SIGTERM);
  // None is left open behind the Manager.
  for (std::size_t i = 1; i < idle.size(); i += 2) EXPECT_TRUE(idle[i]->closed_by_server());
  EXPECT_EQ(manager.wait(), 0) << read_file(dir / "stderr.txt");
}

// A stop while a request waits for its body: at the drain limit the connection is dropped, and the request,
// abandoned, gets neither a reply nor an audit line (its key passed, so it would be audited otherwise).
TEST(PublishListenerStop, ARequestDroppedAtTheDrainLimitGetsNoReplyAndNoAuditLine) {
  testing::TestKey key = testing::make_key("00000000000000c1");
  testing::PublishManager m({key.record});
  TlsOptions patient;
  // The client's own time limit has to be longer than the drain of at least 25 seconds, or its
  // read would give up before the server closes.
  patient.io_limit_seconds = 60;
  TlsClient c(m.port, patient);
  ASSERT_TRUE(c.connect());
  const std::string path = "/kd-publish/v1/projects/" + std::string(allowed_id) + "/rollback";
  // The Expect header makes the server answer 100 when it is about to read the body. That reply
  // tells the test that the request has passed its checks and is waiting, with no need to sleep.
  ASSERT_TRUE(c.write_raw("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + key.authorization() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
  // The route reads the body now; a part of it comes, the rest never.
  ASSERT_EQ(c.read_answer().status, 100u);
  // Ten of the 100 announced bytes, so the body stays incomplete and the request cannot finish.
  ASSERT_TRUE(c.write_raw(R"({"baseSeq")"));
  // Switching publishing off stops the listener while the Manager goes on running. The answer
  // comes at once and does not wait for the drain.
  EXPECT_EQ(m.control({{"v", 1}, {"id", 1}, {"cmd", "publishEnable"}, {"enabled", false}})["ok"], true);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_to_end(), "");
  // The lower bound shows that the server gave the request its time to finish and did not cut it
  // off at the stop.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 25s) << "closed before the drain limit";
  // The Manager is stopped before the audit log is read, so a line written late would still be
  // found.
  m.stop();
  for (const json& line : m.audit()) EXPECT_NE(line.value("path", ""), path) << line;
}

}  // namespace
}  // namespace kd::manager
