// Benchmark of the publish open scan: 50,000 manifest entries over a folder of 100,000 files. With a cold
// hash cache the scan lists and examines all 100,000 files and hashes the 50,000 of the manifest; its peer
// does the same work: `find -printf '%s %T@ %p'` over the folder, then `sha256sum` of the same 50,000 files,
// in as many processes at once as the scan has hashing threads.
// With a warm cache nothing is hashed, against the `find -printf` alone. Each pair runs in turn on the same
// folder, three samples a side, with wall and CPU time.
#include "kd/unique_fd.hpp"
#include "publish/staging/hash_cache.hpp"
#include "publish/staging/open_scan.hpp"
#include "publish/staging/scan_hashing.hpp"
#include "versions/folder_build.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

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
  fs::path manifest_list;  // the manifest's paths, one a line, for the peer's sha256sum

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
    manifest_list = base / "manifest.txt";
    std::ofstream list(manifest_list);
    for (const auto& entry : manifest) list << entry.path << '\n';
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

bool scan_once(FileHashCache& cache) {
  BenchFolder& f = folder();
  UniqueFd fd(::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScanInputs in{fd.get(), "Bench", &f.manifest, "KDP_bench", &cache};
  auto scan = scan_project_folder(in);
  if (!scan) std::fprintf(stderr, "%s\n", scan.error().text().c_str());
  benchmark::DoNotOptimize(scan);
  return scan.has_value();
}

// The peer's work as a sample: the commands run by the shell, their CPU time that of the children.
std::function<bool(kd::bench::Sample&)> peer(std::string command) {
  return [command = std::move(command)](kd::bench::Sample& s) {
    return kd::bench::measure(kd::bench::children_cpu_s, [&] { return std::system(command.c_str()) == 0; }, s);
  };
}

std::string find_printf() { return fmt::format("find '{}' -type f -printf '%s %T@ %p\\n' > /dev/null", folder().root.string()); }

void BM_OpenScanCold(benchmark::State& state) {
  auto ours = [](kd::bench::Sample& s) {
    FileHashCache cache;
    return kd::bench::measure(kd::bench::process_cpu_s, [&] { return scan_once(cache); }, s);
  };
  // As many sha256sum processes at once as the scan has hashing threads, each given an equal share.
  const std::size_t workers = scan_hash_threads();
  const std::string hashes =
      fmt::format("cd '{}' && xargs -d '\\n' -a '{}' -P {} -n {} sha256sum > /dev/null", folder().root.string(),
                  folder().manifest_list.string(), workers, (folder().manifest.size() + workers - 1) / workers);
  kd::bench::compare_once(state, {"open scan, cold cache", ours}, {"find -printf, sha256sum of the manifest's files",
                                                                  peer(find_printf() + " && " + hashes)});
}

void BM_OpenScanWarm(benchmark::State& state) {
  FileHashCache cache;
  if (!scan_once(cache)) return state.SkipWithError("the scan failed");
  auto ours = [&](kd::bench::Sample& s) {
    return kd::bench::measure(kd::bench::process_cpu_s, [&] { return scan_once(cache); }, s);
  };
  kd::bench::compare_once(state, {"open scan, warm cache", ours}, {"find -printf", peer(find_printf())});
}

BENCHMARK(BM_OpenScanCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenScanWarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The folder is made before the first measurement.
int main(int argc, char** argv) {
  folder();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
