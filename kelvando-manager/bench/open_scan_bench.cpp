// Benchmark of the publish open scan: 50,000 manifest entries over a folder of 100,000 files, with a cold
// hash cache against `find -type f -exec sha256sum` and with a warm one against `find -printf '%s %T@ %p'`,
// both peers measured in the same run on the same folder.
#include "kd/unique_fd.hpp"
#include "publish/hash_cache.hpp"
#include "publish/open_scan.hpp"
#include "versions/folder_build.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kd;
using namespace kd::manager;
namespace fs = std::filesystem;

constexpr int folder_count = 100;
constexpr int files_per_folder = 1000;  // 100,000 files in all with the project file (the scan's most)
constexpr std::size_t file_bytes = 4096;

struct BenchFolder {
  fs::path base;
  fs::path root;
  std::vector<ManifestEntry> manifest;

  BenchFolder() {
    char tmpl[] = "/tmp/kd-open-scan-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base / "Bench";
    fs::create_directories(root);
    std::ofstream(root / "Bench.kdp") << "project";
    std::string bytes(file_bytes, 'x');
    for (int f = 0; f < folder_count; ++f) {
      fs::path folder = root / "pages" / fmt::format("d{:03}", f);
      fs::create_directories(folder);
      for (int i = 0; i < files_per_folder - (f == folder_count - 1 ? 1 : 0); ++i) {
        std::string content = bytes;
        std::string tag = fmt::format("{}/{}", f, i);
        content.replace(0, tag.size(), tag);
        std::string rel = fmt::format("pages/d{:03}/f{:04}.bin", f, i);
        std::ofstream(root / rel, std::ios::binary) << content;
        if (i % 2 == 0) manifest.push_back({rel, content.size(), sha256_hex(content)});
      }
    }
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

BenchFolder& folder() {
  static BenchFolder f;
  return f;
}

void scan_once(FileHashCache& cache, benchmark::State& state) {
  BenchFolder& f = folder();
  UniqueFd fd(::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScanInputs in{fd.get(), "Bench", &f.manifest, "KDP_bench", &cache};
  auto scan = scan_project_folder(in);
  if (!scan) state.SkipWithError(scan.error().text().c_str());
  benchmark::DoNotOptimize(scan);
}

void run_peer(const std::string& command, benchmark::State& state) {
  if (std::system(command.c_str()) != 0) state.SkipWithError("the peer command failed");
}

void BM_OpenScanCold(benchmark::State& state) {
  for (auto _ : state) {
    FileHashCache cache;
    scan_once(cache, state);
  }
}

void BM_PeerFindSha256sum(benchmark::State& state) {
  const std::string command = fmt::format("find '{}' -type f -exec sha256sum {{}} + > /dev/null", folder().root.string());
  for (auto _ : state) run_peer(command, state);
}

void BM_OpenScanWarm(benchmark::State& state) {
  FileHashCache cache;
  scan_once(cache, state);
  for (auto _ : state) scan_once(cache, state);
}

void BM_PeerFindPrintf(benchmark::State& state) {
  const std::string command = fmt::format("find '{}' -printf '%s %T@ %p\\n' > /dev/null", folder().root.string());
  for (auto _ : state) run_peer(command, state);
}

BENCHMARK(BM_OpenScanCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerFindSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerFindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The folder is made before the first measurement.
int main(int argc, char** argv) {
  folder();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
