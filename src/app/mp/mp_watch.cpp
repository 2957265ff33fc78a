// produce --watch: the unattended station. Auto-start is on for the run, the
// hot-plug watcher refreshes the ports whenever a disk comes or goes, and
// each refresh starts the disks that arrived (Station::StartArrivals). This
// loop only draws the table, ticks the elapsed time and waits for Ctrl+C;
// then it stops every job as Stop All does and ends the run as `produce`
// does: every job's final line and the yield of the run (and, with
// --report, one row per job in the production log).

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/mp/batch_run.h"
#include "app/mp/mp_run.h"
#include "engine/report/job_summary.h"

namespace kvx::mp {
namespace {

// The ports that ran a job in this run (every job start records the arrival
// it ran on; 0 means none since the station started).
std::vector<int> PortsWithJobs(StationRuntime& rt) {
  std::vector<int> ports;
  auto lock = rt.settingsLock();
  for (int k = 0; k < kPortCount; ++k)
    if (rt.station().record(k).JobArrival != 0) ports.push_back(k);
  return ports;
}

// Every job of the run, summarised on its worker as it ends: a port runs a
// job for each disk put into its socket, and a job's record is the next
// disk's once that one starts. Chained behind the runtime's own job-end
// hook while the run lasts; set and taken back while no job runs.
class JobsOfTheRun {
 public:
  explicit JobsOfTheRun(Station& station) : station_(station), previous_(station.hooks().jobEnded) {
    station.hooks().jobEnded = [this](int port, const FORMATINFO& rec, std::int32_t result) {
      if (previous_) previous_(port, rec, result);
      // A disk that could not even be opened had no job to count (its bar
      // stays idle), as on the window's yield panel.
      const PortState state = station_.display(port).snapshot().state;
      if (state != PortState::Passed && state != PortState::Failed) return;
      JobSummary job = SummarizePort(station_, port);
      std::lock_guard l(m_);
      jobs_.push_back(std::move(job));
    };
  }
  ~JobsOfTheRun() { station_.hooks().jobEnded = previous_; }
  JobsOfTheRun(const JobsOfTheRun&) = delete;
  JobsOfTheRun& operator=(const JobsOfTheRun&) = delete;

  // In the order they ended.
  std::vector<JobSummary> take() {
    std::lock_guard l(m_);
    return std::move(jobs_);
  }

 private:
  Station& station_;
  const std::function<void(int, const FORMATINFO&, std::int32_t)> previous_;
  std::mutex m_;
  std::vector<JobSummary> jobs_;
};

}  // namespace

int ProduceWatch(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (!o.exportDir.empty()) {
    std::fprintf(c.err, "kvx-mp: --export-dir is not available with --watch\n");
    return kExitUsage;
  }
  if (!CheckRunLog(o, c)) return kExitUsage;
  Station& station = rt.station();
  if (!ApplyScanLevel(rt, o, c)) return kExitUsage;

  std::fprintf(c.err, "kvx-mp: watching for disks; each one starts when it is identified; "
                      "Ctrl+C ends the run\n");
  std::fflush(c.err);
  // Before the first job can start.
  JobsOfTheRun ended(station);
  const auto batchStart = std::chrono::system_clock::now();
  rt.setAutoStart(true);
  // The first refresh comes by itself and starts the disks already there.
  rt.startHotplug();

  LiveView view(o, c);
  RunUntilDone(
      rt, c, view, [&] { return PortsWithJobs(rt); },
      [&](bool stopping) { return stopping && !station.anyBusy(); },
      [&] {
        // No new job from here on: auto-start and the watcher first, then
        // the operator's Stop All (answered OK) for the jobs that run.
        rt.setAutoStart(false);
        rt.stopHotplug();
        station.StopAll();
      });
  // Every worker has run its job-end hook before its port was idle.
  std::vector<JobSummary> jobs = ended.take();
  // In port order as `produce` lists them; a port's jobs in the order they ran.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobSummary& a, const JobSummary& b) { return a.slot < b.slot; });
  // Ctrl+C is how an unattended run ends, not a failure of its own.
  int status = ReportJobs(rt, o, c, view, jobs, batchStart);
  // The production log gets every job of the run at its end.
  if (!AppendRunLog(rt, o, c, jobs) && status == kExitOk) status = kExitUsage;
  return status;
}

}  // namespace kvx::mp
