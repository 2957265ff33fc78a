// In-process production benchmark: the station's own share of a production.
// For 1, 8, 32 and 64 simulated disks at the demo latency, three runs each:
// the wall time from Start All to the end of the last job against the
// slowest disk's modelled device time over the same jobs (min/median/max of
// the ratio); then the host CPU per command of latency-free productions of 64
// disks. It measures and prints; it judges nothing.
//   build/bench/kvx_production_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/port_records.h"
#include "runtime/station_runtime.h"
#include "sim/simulator.h"

namespace {

using namespace kvx;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU time of every thread in the process, so the station's worker threads are counted along with
// this one.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Outcome of one production: wall and cpu in seconds, slowestDevice as the largest per-disk
// increase in modelled device seconds, commands summed over all disks, and ok false when the
// runtime could not be created or any port ended with a nonzero result.
struct Run {
  double wall = 0, slowestDevice = 0, cpu = 0;
  std::uint64_t commands = 0;
  bool ok = false;
};

// One production of `disks` simulated disks in station folder `home`.
Run Produce(const fs::path& home, int disks, bool latencyFree) {
  RuntimeOptions o;
  o.home = home;
  o.simDisks = disks;
  o.localeId = kLocaleEnglishUs;
  FixedAnswerOperator op{true};
  std::string error;
  auto rt = StationRuntime::Create(o, op, error);
  Run r;
  if (!rt) {
    std::fprintf(stderr, "production bench: %s\n", error.c_str());
    return r;
  }
  sim::Simulator& sim = *SimulatorOf(*rt);
  // Only the P2 runs replace the latency model, with a default-constructed Latency.
  if (latencyFree) sim.setLatency(sim::Latency{});
  rt->refreshNow();
  // Baselines are read after refreshNow, so the figures cover only what follows StartAll.
  std::vector<double> before(std::size_t(sim.diskCount()));
  std::uint64_t commandsBefore = 0;
  for (int d = 0; d < sim.diskCount(); ++d) {
    before[std::size_t(d)] = sim.disk(d).deviceSeconds();
    commandsBefore += sim.disk(d).commandCount();
  }
  Station& station = rt->station();
  const double cpu0 = ProcessCpuSeconds();
  const auto start = Clock::now();
  station.StartAll();
  // jobsEnded is read before anyBusy, so a job that ends in between still changes the count
  // WaitForJobEnd waits on; the one-second deadline makes the loop check anyBusy again even if no
  // end is signalled.
  for (;;) {
    const std::uint64_t ended = station.jobsEnded();
    if (!station.anyBusy()) break;
    station.WaitForJobEnd(ended, Clock::now() + std::chrono::seconds(1));
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = ProcessCpuSeconds() - cpu0;
  r.ok = true;
  for (int d = 0; d < sim.diskCount(); ++d) {
    r.slowestDevice = std::max(r.slowestDevice, sim.disk(d).deviceSeconds() - before[std::size_t(d)]);
    r.commands += sim.disk(d).commandCount();
    if (PortRecords::Of(station, d).LastResult != 0) r.ok = false;
  }
  // The counters are cumulative per disk, so the baseline sum is taken off to leave only this
  // production's commands.
  r.commands -= commandsBefore;
  rt->shutdown();
  return r;
}

// Sorts a copy and prints min, median and max; with an even count the median is the upper middle
// value (4 values give index 2). The format must take three doubles and v must not be empty.
std::string Spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, format, v.front(), v[v.size() / 2], v.back());
  return buf;
}

std::string Load() {
  double l[3] = {0, 0, 0};
  // getloadavg returns how many of the three averages it filled; anything short of 3 is reported
  // as unknown.
  if (getloadavg(l, 3) != 3) return "load unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Clamped to at least 1, so a bad argument (atoi gives 0) still runs once and Spread never sees
  // an empty vector.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/kvx-production-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::printf("%s at the start\n", Load().c_str());
  std::printf("P1: Start All to the last job's end / slowest disk's device time, demo latency\n");
  std::printf("ports | wall s (min/median/max) | slowest device s | wall/device (min/median/max)\n");
  for (int disks : {1, 8, 32, 64}) {
    // All runs of one disk count share this station folder.
    const fs::path home = root / ("sim" + std::to_string(disks));
    fs::create_directories(home);
    std::vector<double> walls, devices, ratios;
    for (int i = 0; i < runs; ++i) {
      const Run r = Produce(home, disks, false);
      if (!r.ok) {
        std::fprintf(stderr, "production bench: a job of %d ports failed\n", disks);
        return 1;
      }
      walls.push_back(r.wall);
      devices.push_back(r.slowestDevice);
      // For example, a wall time of 2.1 s against 2.0 s of slowest-device time gives 1.05.
      ratios.push_back(r.wall / r.slowestDevice);
    }
    std::printf("%5d | %s | %s | %s  (%s)\n", disks, Spread(walls, "%.3f / %.3f / %.3f").c_str(),
                Spread(devices, "%.3f / %.3f / %.3f").c_str(),
                Spread(ratios, "%.4f / %.4f / %.4f").c_str(), Load().c_str());
  }
  std::vector<double> perCommand;
  std::uint64_t commands = 0;
  for (int i = 0; i < runs; ++i) {
    const fs::path home = root / "free64";
    fs::create_directories(home);
    const Run r = Produce(home, 64, true);
    if (!r.ok) return 1;
    commands = r.commands;
    // Microseconds of host CPU per command: 0.5 s over 100000 commands gives 5 us.
    perCommand.push_back(r.cpu / double(r.commands) * 1e6);
  }
  std::printf("P2: latency-free production of 64 disks, %llu commands: host CPU per command "
              "%s us  (%s)\n",
              static_cast<unsigned long long>(commands),
              Spread(perCommand, "%.2f / %.2f / %.2f").c_str(), Load().c_str());
  fs::remove_all(root);
  return 0;
}
