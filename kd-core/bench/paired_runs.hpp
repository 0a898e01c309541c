// Side-by-side measurement for the benchmarks: our side and its peer run in turn (ours, peer, ours, peer,
// ours, peer), each sample's wall time and the CPU time of the process doing the work taken, and every
// sample, both medians and both ratios printed and set as the benchmark's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kd::bench {

inline constexpr int samples_per_side = 3;

struct Sample {
  double wall_s = 0;
  double cpu_s = 0;
};

inline double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system time of this process, all its threads.
inline double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// User and system time of the calling thread.
inline double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of the children this process has waited for (and of theirs that they waited for).
inline double children_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// The threads of this process other than the calling one: a server in the benchmark process, while the
// calling thread is its client.
inline double other_threads_cpu_s() { return process_cpu_s() - thread_cpu_s(); }

// User and system time of another process from /proc/<pid>/stat; with `waited_children` also that of its
// children it has waited for (a server whose sessions are processes of their own). 0 when it is gone.
inline double pid_cpu_s(pid_t pid, bool waited_children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long sum = 0;
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i == 14 || i == 15 || (waited_children && (i == 16 || i == 17))) sum += std::stoull(field);
  return static_cast<double>(sum) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs `work` once and returns its wall time and what `cpu` counted over it. `work` returns false when it
// failed; the sample is then empty.
template <class Cpu, class Work>
bool measure(Cpu&& cpu, Work&& work, Sample& out) {
  const double cpu_before = cpu();
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return false;
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_s = cpu() - cpu_before;
  return true;
}

// One side of a comparison: its name and one sample of its work (false when the work failed).
struct Side {
  std::string name;
  std::function<bool(Sample&)> sample;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Compared {
  std::vector<Sample> ours, peer;
  Sample ours_median() const { return median_of(ours); }
  Sample peer_median() const { return median_of(peer); }

 private:
  static Sample median_of(const std::vector<Sample>& s) {
    std::vector<double> wall, cpu;
    for (const auto& x : s) wall.push_back(x.wall_s), cpu.push_back(x.cpu_s);
    return {median(wall), median(cpu)};
  }
};

// How a sample is shown: its time divided by `per` (the operations in one sample), in `unit` (a multiple
// of a second, e.g. 1e3 for ms).
struct Shown {
  double per = 1;
  double unit = 1e3;
  const char* unit_name = "ms";
};

// Runs the two sides in turn, `samples_per_side` each, ours first; prints every sample, both medians and
// the ratios (ours / peer) of wall and CPU time, and sets them as counters of `state` (`ours_`, `peer_`,
// `ratio`, `cpu_ratio`). False, with the benchmark skipped, when a sample failed.
inline bool compare(benchmark::State& state, const Side& ours, const Side& peer, Shown shown = {}) {
  Compared c;
  const std::string title = ours.name + " against " + peer.name;
  for (int i = 0; i < samples_per_side; ++i) {
    for (const Side* side : {&ours, &peer}) {
      Sample s;
      if (!side->sample(s)) {
        state.SkipWithError((side->name + " failed").c_str());
        return false;
      }
      (side == &ours ? c.ours : c.peer).push_back(s);
      std::fprintf(stderr, "%s, sample %d, %s: wall %.4g %s, cpu %.4g %s\n", title.c_str(), i + 1,
                   side->name.c_str(), s.wall_s / shown.per * shown.unit, shown.unit_name,
                   s.cpu_s / shown.per * shown.unit, shown.unit_name);
    }
  }
  const Sample o = c.ours_median(), p = c.peer_median();
  auto in_unit = [&](double s) { return s / shown.per * shown.unit; };
  const std::string u = shown.unit_name;
  state.counters["ours_" + u] = in_unit(o.wall_s);
  state.counters["ours_cpu_" + u] = in_unit(o.cpu_s);
  state.counters["peer_" + u] = in_unit(p.wall_s);
  state.counters["peer_cpu_" + u] = in_unit(p.cpu_s);
  if (p.wall_s > 0) state.counters["ratio"] = o.wall_s / p.wall_s;
  if (p.cpu_s > 0) state.counters["cpu_ratio"] = o.cpu_s / p.cpu_s;
  std::fprintf(stderr,
               "%s, medians: %s wall %.4g %s cpu %.4g %s | %s wall %.4g %s cpu %.4g %s | ratio %.3g, cpu ratio %.3g\n",
               title.c_str(), ours.name.c_str(), in_unit(o.wall_s), u.c_str(), in_unit(o.cpu_s), u.c_str(),
               peer.name.c_str(), in_unit(p.wall_s), u.c_str(), in_unit(p.cpu_s), u.c_str(),
               p.wall_s > 0 ? o.wall_s / p.wall_s : 0.0, p.cpu_s > 0 ? o.cpu_s / p.cpu_s : 0.0);
  return true;
}

// Runs the comparison as the benchmark's single iteration (register it with Iterations(1) and
// UseManualTime()); its time is our median wall time of one operation.
inline void compare_once(benchmark::State& state, const Side& ours, const Side& peer, Shown shown = {}) {
  for (auto _ : state) {
    if (!compare(state, ours, peer, shown)) return;
    state.SetIterationTime(state.counters["ours_" + std::string(shown.unit_name)] / shown.unit);
  }
}

// Adds one span of `work`, measured with `cpu`, to a sample made of many spans (what lies between them,
// such as preparing the next one, is left out).
template <class Cpu, class Work>
bool add_span(Cpu&& cpu, Sample& total, Work&& work) {
  Sample one;
  if (!measure(cpu, work, one)) return false;
  total.wall_s += one.wall_s;
  total.cpu_s += one.cpu_s;
  return true;
}

// A sample of `count` runs of `once` (false as soon as one fails), measured with `cpu`.
template <class Cpu>
std::function<bool(Sample&)> repeated(int count, Cpu cpu, std::function<bool()> once) {
  return [count, cpu, once = std::move(once)](Sample& s) {
    return measure(cpu, [&] {
      for (int i = 0; i < count; ++i)
        if (!once()) return false;
      return true;
    }, s);
  };
}

}  // namespace kd::bench
