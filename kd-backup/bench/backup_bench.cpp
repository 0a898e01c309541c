// Benchmark: the folder part of a backup (512 MiB in 2,000 files) against tar, plain and encrypted
// (tar | openssl enc -aes-256-ctr -pbkdf2), each written to a file on the same disk and that file flushed
// (fsync; `sync FILE` for the peer). Each pair in turn, three samples a side, with wall time and the CPU
// time of this process for ours and of the peer's processes.
#include "kd/backup/backup_output.hpp"
#include "kd/backup/backup_writer.hpp"
#include "kd/backup/folder_part.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace kd::backup;

// Times writing the same project folder as a backup archive and as a tar file, once plain and once
// encrypted. Both benchmarks share one lazily built folder of random files and one output path, so
// each sample truncates and rewrites the previous result. Our side runs inside this process and
// the peer through a shell, which is why their CPU time comes from different counters. A side
// succeeds only when its archive is written and flushed.
constexpr std::size_t file_count = 2'000;
// Integer division gives 268,435 bytes a file, so the total is 536,870,000 bytes, just under 512
// MiB.
constexpr std::size_t file_size = 512ull * 1024 * 1024 / file_count;

// One folder for the whole run, removed at exit.
struct Fixture {
  fs::path root;
  fs::path project;
  fs::path out;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kd-backup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    project = root / "Bench";
    // Beside the project folder, not in it, so neither side packs its own output.
    out = root / "out";
    std::mt19937_64 random(7);
    std::string data(file_size, '\0');
    for (std::size_t i = 0; i < file_count; ++i) {
      // Fills whole 8-byte words only; with 268,435 bytes the last 3 stay zero.
      for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
        const std::uint64_t v = random();
        std::memcpy(data.data() + j, &v, 8);
      }
      // File 0 takes the project's name, matching `project.name` in folder_part. The others go
      // below "pages", one of the known folders a backup includes: file 41 becomes
      // pages/f01/file0041.bin.
      fs::path file = project / (i == 0 ? std::string("Bench.kdp") : fmt::format("pages/f{:02}/file{:04}.bin", i % 40, i));
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool folder_part(bool encrypted) {
  Fixture& f = fixture();
  kd::project::LoadedProject project;
  project.folder = f.project;
  project.name = "Bench";
  std::atomic<bool> stop{false};
  int fd = ::open(f.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  BufferedFileOutput output(fd);
  auto writer = BackupWriter::create(output, encrypted ? std::optional<std::string_view>("correct horse") : std::nullopt,
                                     BackupManifest{});
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().text().c_str());
    return false;
  }
  auto skipped = write_folder_part(**writer, project, stop);
  // finish() empties the output's buffer into the descriptor, so it has to come before the fsync,
  // which would otherwise miss the buffered tail.
  if (!skipped || !(*writer)->finish(*skipped)) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

void against(benchmark::State& state, bool encrypted, const std::string& peer_name, const std::string& command) {
  // Builds the files before the first sample, so creating them is not timed.
  fixture();
  auto ours = [&](kd::bench::Sample& s) {
    return kd::bench::measure(kd::bench::process_cpu_s, [&] { return folder_part(encrypted); }, s);
  };
  auto peer = [&](kd::bench::Sample& s) {
    // std::system waits for the shell, so the peer's CPU time can be read from finished children.
    return kd::bench::measure(kd::bench::children_cpu_s, [&] { return std::system(command.c_str()) == 0; }, s);
  };
  kd::bench::compare_once(state, {encrypted ? "folder part, encrypted" : "folder part, plain", ours}, {peer_name, peer});
  state.counters["MiB"] = static_cast<double>(file_count * file_size) / (1 << 20);
}

void BM_FolderPartPlainAgainstTar(benchmark::State& state) {
  Fixture& f = fixture();
  against(state, false, "tar -cf",
          fmt::format("tar -cf '{}' -C '{}' . && sync '{}'", f.out.string(), f.project.string(), f.out.string()));
}

void BM_FolderPartEncryptedAgainstTarOpenssl(benchmark::State& state) {
  Fixture& f = fixture();
  against(state, true, "tar -cf - | openssl enc -aes-256-ctr -pbkdf2",
          fmt::format("tar -cf - -C '{}' . | openssl enc -aes-256-ctr -pbkdf2 -pass pass:correct-horse -out '{}' "
                      "&& sync '{}'",
                      f.project.string(), f.out.string(), f.out.string()));
}

// One iteration, because the repeated samples are taken inside compare_once; the time is the one
// reported to the state, not the loop's own.
BENCHMARK(BM_FolderPartPlainAgainstTar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderPartEncryptedAgainstTarOpenssl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
