// Benchmark of pairing and of the publish status: POST pair on a fresh TLS connection against GET server on a
// fresh connection plus one durable write of a keys.json of the same size, and publishStatus with 256 keys
// against hello on the same control socket. Each pair in turn, three samples a side, with wall and CPU time
// (the whole process for the pairing, whose client and write run here too; the server's threads for the
// round trips).
#include "bench_control_server.hpp"
#include "publish/keys/key_record.hpp"
#include "publish/server/listener.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "publish/routes/pairing_service.hpp"
#include "publish/control/publish_control.hpp"
#include "kd/control/control_reply.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/tls_client.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/folder_build.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kd;
using namespace kd::manager;
namespace fs = std::filesystem;
using kd::manager::bench::connect_to;
using kd::manager::bench::round_trip;
namespace bench = kd::manager::bench;
namespace http = kd::manager::testing::http;

constexpr std::string_view bench_secret = "BenchBenchBenchBenchBenchBenchBenchBenchBeA";
constexpr std::string_view bench_key_id = "00000000000be4c1";
constexpr std::string_view nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

KeyRecord bench_key(std::string key_id, std::string_view secret) {
  KeyRecord key;
  key.key_id = std::move(key_id);
  key.key_name = "Benchmark";
  key.machine = "bench";
  key.user = "bench";
  key.scopes = {std::string(publish_scope)};
  key.secret_sha256 = sha256_hex(secret);
  key.created_ms = 1700000000000;
  return key;
}

// The publish service with a listener on loopback beside the control server, over a Supervisor without
// projects; the key list holds the benchmark key and `more_keys` others.
struct Server {
  std::uint16_t port = testing::free_port();
  bench::ControlServer control;
  std::shared_ptr<PublishState>& publish = control.publish;
  std::string& socket = control.socket;

  explicit Server(int more_keys) : control(0, [this, more_keys](bench::ControlServer& s) { return start(s, more_keys); }) {}

  std::shared_ptr<PublishState> start(bench::ControlServer& s, int more_keys) const {
    auto loaded = publish_load_state(PublishLoadInputs{s.supervisor, port, true, s.shutdown.second});
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      std::abort();
    }
    std::shared_ptr<PublishState> state = std::move(*loaded);
    {
      auto held = state->lock();
      held->keys.push_back(bench_key(std::string(bench_key_id), bench_secret));
      for (int i = 0; i < more_keys; ++i) held->keys.push_back(bench_key(fmt::format("{:016x}", i + 1), "other"));
    }
    if (!start_publish_listener(state, port)) std::abort();
    return state;
  }
};

// Each pairing address asks at most ten times a minute.
std::string source_address(std::int64_t request) {
  std::int64_t n = request / 10;
  return fmt::format("127.{}.{}.{}", 1 + (n / 62500) % 250, (n / 250) % 250, 1 + n % 250);
}

constexpr int pairings_per_sample = 50;
constexpr int round_trips_per_sample = 2000;

// keys.json with two keys as pairing writes it: a temporary file written and flushed, renamed over the
// file, and the folder flushed.
bool durable_write(const fs::path& dir, const std::string& text) {
  const fs::path temp = dir / "keys.json.tmp", target = dir / "keys.json";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    return false;
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) return false;
  int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) return false;
  ::close(folder);
  return true;
}

void BM_PairAgainstGetServerAndWrite(benchmark::State& state) {
  Server server(0);
  std::int64_t request = 0;
  auto pairings = [&](kd::bench::Sample& sample) {
    for (int i = 0; i < pairings_per_sample; ++i) {
      auto code = create_pairing_code(*server.publish);
      if (!code) return false;
      auto proof = pairing_hmac_hex(code->code.view(), *format_pair_message(server.publish->fingerprint, nonce));
      std::string body = nlohmann::json{{"proof", *proof}, {"nonce", nonce}, {"keyName", "Studio"}, {"machine", "ws1"},
                                        {"user", "ann"}}.dump();
      {
        auto held = server.publish->lock();
        if (held->keys.size() > 1) held->keys.resize(1);
      }
      testing::TlsOptions options;
      options.source = source_address(request++);
      testing::TlsClient client(server.port, options);
      if (!kd::bench::add_span(kd::bench::process_cpu_s, sample, [&] {
            return client.connect() &&
                   client.request(http::verb::post, "/kd-publish/v1/pair", {{"content-type", "application/json"}}, body)
                           .status == 200;
          }))
        return false;
    }
    return true;
  };
  char tmpl[] = "/tmp/kd-pairing-bench-write-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string text = *keys_file_text({bench_key(std::string(bench_key_id), bench_secret), bench_key("0000000000000001", "x")});
  const std::string authorization = fmt::format("KdKey {}:{}", bench_key_id, bench_secret);
  auto get_and_write = [&](kd::bench::Sample& sample) {
    for (int i = 0; i < pairings_per_sample; ++i) {
      testing::TlsClient client(server.port);
      if (!kd::bench::add_span(kd::bench::process_cpu_s, sample, [&] {
            return client.connect() && client.get("/kd-publish/v1/server", {{"Authorization", authorization}}).status == 200 &&
                   durable_write(dir, text);
          }))
        return false;
    }
    return true;
  };
  kd::bench::compare_once(state, {"POST pair", pairings}, {"GET server and a durable keys.json write", get_and_write},
                          {pairings_per_sample, 1e6, "us"});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_PublishStatusAgainstHello(benchmark::State& state) {
  Server server(255);
  int fd = connect_to(server.socket);
  std::string buffer;
  auto trips = [&](std::string line) {
    return kd::bench::repeated(round_trips_per_sample, kd::bench::other_threads_cpu_s, [&, line] {
      round_trip(fd, line, buffer);
      return true;
    });
  };
  round_trip(fd, "{\"v\":1,\"id\":1,\"cmd\":\"publishStatus\"}\n", buffer);
  state.counters["reply_bytes"] = static_cast<double>(buffer.size());
  kd::bench::compare_once(state, {"publishStatus, 256 keys", trips("{\"v\":1,\"id\":1,\"cmd\":\"publishStatus\"}\n")},
                          {"hello", trips("{\"v\":1,\"id\":1,\"cmd\":\"hello\"}\n")},
                          {round_trips_per_sample, 1e6, "us"});
  ::close(fd);
}

// The reply of publishStatus alone, built and encoded without the socket.
void BM_PublishStatusReplyOnly(benchmark::State& state) {
  Server server(255);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PublishStatus status = publish_status_snapshot(*server.publish);
    auto t1 = std::chrono::steady_clock::now();
    std::string text = status.to_text();
    auto t2 = std::chrono::steady_clock::now();
    std::string line = kd::control::encode_reply_line(kd::control::ok_reply_text(1, std::move(text)));
    auto t3 = std::chrono::steady_clock::now();
    state.counters["snapshot_us"] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.counters["text_us"] = std::chrono::duration<double, std::micro>(t2 - t1).count();
    state.counters["encode_us"] = std::chrono::duration<double, std::micro>(t3 - t2).count();
    benchmark::DoNotOptimize(line);
  }
}

BENCHMARK(BM_PairAgainstGetServerAndWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishStatusAgainstHello)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishStatusReplyOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
