// produce --watch: the unattended station. Auto-start is on for the run, the
// hot-plug watcher refreshes the ports whenever a disk comes or goes, and
// each refresh starts the disks that arrived (Station::StartArrivals). This
// loop only draws the table, ticks the elapsed time and waits for Ctrl+C;
// then it stops every job as Stop All does and prints the final line of
// every port that ran a job, and the yield of the run.

#include <algorithm>
#include <chrono>
#include <cinttypes>

#include "app/mp/mp_run.h"
#include "app/mp/terminal_progress.h"
#include "engine/report/job_summary.h"

namespace kvx::mp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

// The ports that ran a job in this run (every job start records the arrival
// it ran on; 0 means none since the station started).
std::vector<int> PortsWithJobs(StationRuntime& rt) {
  std::vector<int> ports;
  auto lock = rt.settingsLock();
  for (int k = 0; k < kPortCount; ++k)
    if (rt.station().record(k).JobArrival != 0) ports.push_back(k);
  return ports;
}

std::vector<PortLine> LinesOf(Station& station, const std::vector<int>& ports) {
  std::vector<PortLine> lines;
  for (int k : ports) lines.push_back({k, station.record(k).PortKey, station.display(k).snapshot()});
  return lines;
}

}  // namespace

int ProduceWatch(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (!o.reportFile.empty() || !o.exportDir.empty()) {
    std::fprintf(c.err, "kvx-mp: --report and --export-dir are not available with --watch\n");
    return kExitUsage;
  }
  Station& station = rt.station();
  if (o.scanLevel) {
    auto lock = rt.settingsLock();
    const int levels = rt.settings().form().levelCount;
    if (*o.scanLevel >= levels) {
      std::fprintf(c.err, "kvx-mp: scan level %d is not offered (0..%d)\n", *o.scanLevel,
                   levels - 1);
      return kExitUsage;
    }
    rt.settings().ScanLevelChanged(*o.scanLevel);
  }

  std::fprintf(c.err, "kvx-mp: watching for disks; each one starts when it is identified; "
                      "Ctrl+C ends the run\n");
  std::fflush(c.err);
  rt.setAutoStart(true);
  // The first refresh comes by itself and starts the disks already there.
  rt.startHotplug();

  const bool showProgress = !o.json || c.errIsTerminal;
  std::FILE* progressOut = o.json ? c.err : c.out;
  const bool terminal = o.json ? c.errIsTerminal : c.outIsTerminal;
  TerminalProgress progress(progressOut, terminal);
  const auto period = std::chrono::milliseconds(terminal ? c.terminalPeriodMs : c.plainPeriodMs);

  bool stopping = false;
  auto nextTick = Clock::now() + std::chrono::seconds(1);
  auto nextDraw = Clock::now();
  for (;;) {
    const std::uint64_t ended = station.jobsEnded();
    if (!stopping && c.interrupt && c.interrupt->load() != 0) {
      // No new job from here on: auto-start and the watcher first, then the
      // operator's Stop All (answered OK) for the jobs that run.
      rt.setAutoStart(false);
      rt.stopHotplug();
      station.StopAll();
      stopping = true;
    }
    if (stopping && !station.anyBusy()) break;
    const auto now = Clock::now();
    if (now >= nextTick) {
      station.Tick();
      nextTick += std::chrono::seconds(1);
    }
    if (showProgress && now >= nextDraw) {
      progress.draw(LinesOf(station, PortsWithJobs(rt)));
      nextDraw = now + period;
    }
    auto wake = std::min(nextTick, Clock::now() + kInterruptCheck);
    if (showProgress) wake = std::min(wake, nextDraw);
    station.WaitForJobEnd(ended, wake);
  }
  const std::vector<int> ports = PortsWithJobs(rt);
  if (showProgress) {
    progress.draw(LinesOf(station, ports));
    progress.finish();
  }
  if (o.json) {
    std::vector<JobSummary> jobs;
    for (int k : ports) jobs.push_back(SummarizePort(station, k));
    std::fprintf(c.out, "%s\n", JobsToJson(jobs).c_str());
  } else if (!terminal) {
    for (const PortLine& line : LinesOf(station, ports))
      std::fprintf(c.out, "%s\n", RenderPortLine(line).c_str());
  }
  std::fflush(c.out);

  const SessionYield y = rt.lastResults().yield();
  const double percent = y.total() ? 100.0 * y.passed / y.total() : 0.0;
  // Beside the final lines; with --json stdout carries only the JSON.
  std::FILE* yieldOut = o.json ? c.err : c.out;
  std::fprintf(yieldOut, "yield: %d passed, %d failed of %d jobs (%.1f %%)\n", y.passed, y.failed,
               y.total(), percent);
  std::fflush(yieldOut);
  // Ctrl+C is how an unattended run ends, not a failure of its own.
  return y.failed == 0 ? kExitOk : kExitJobFailed;
}

}  // namespace kvx::mp
