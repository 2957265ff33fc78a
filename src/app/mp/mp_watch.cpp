// produce --watch: the unattended station. Auto-start is on for the run, the
// hot-plug watcher refreshes the ports whenever a disk comes or goes, and
// each refresh starts the disks that arrived (Station::StartArrivals). This
// loop draws the table, ticks the elapsed time, prints each job's final line
// (or JSON object) as the job ends and counts it into the yield, and waits
// for Ctrl+C; then it stops every job as Stop All does and ends the run with
// the yield of every job of the run. With --report each job's row goes into
// the production log as the job ends. Nothing of a job is kept once its line
// is out: the run takes the same memory after a hundred thousand disks as
// after ten.
//
// With a simulation profile's arrivals (a shift without an operator), the
// loop is also the hand that takes the finished disks out and puts fresh
// ones in; the run then ends by itself once every disk of the shift has
// arrived, had its job and been taken out.

#include <chrono>
#include <list>

#include "app/mp/batch_run.h"
#include "app/mp/mp_run.h"
#include "engine/report/batch_yield.h"
#include "engine/report/job_summary.h"

namespace kvx::mp {
namespace {

// The ports that ran a job in this run (every job start records the arrival
// it ran on; 0 means none since the station started).
std::vector<int> PortsWithJobs(StationRuntime& rt) {
  std::vector<int> ports;
  const std::vector<PortSlotView> slots = rt.station().portSlots();
  for (int k = 0; k < kPortCount; ++k)
    if (slots[std::size_t(k)].jobArrival != 0) ports.push_back(k);
  return ports;
}

// The operator's hand in a simulated shift (the profile's arrivals): a disk
// whose job has ended is taken out once its port is free, and once the
// station has seen its socket empty (only then is the next disk a new
// arrival there) a fresh disk goes in, until the profile's count has
// arrived. Does nothing on real disks or without arrivals. Used by the
// watch loop's thread only.
class ShiftHand {
 public:
  explicit ShiftHand(StationRuntime& rt) : rt_(rt), disks_(rt.disks()) {}

  void jobEnded(const JobSummary& job) {
    if (stopped_ || !disks_.canReplug(job.devicePath)) return;
    pending_.push_back({job.slot, job.devicePath, false});
  }

  // Takes out and puts in what is due now. Then asks for a refresh, as the
  // Refresh button does: the station sees the change at once instead of at
  // the hot-plug watcher's next look, so a shift runs at the pace of its
  // jobs.
  void turn() {
    bool changed = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!it->out) {
        if (rt_.station().busy(it->port)) {
          ++it;
          continue;
        }
        disks_.takeOut(it->path);
        it->out = changed = true;
      }
      const PortSlotView slot = rt_.station().portSlot(it->port);
      const bool seenEmpty = !slot.present || slot.devicePath != it->path;
      if (!seenEmpty) {
        ++it;
        continue;
      }
      changed = disks_.putInFresh(it->path) || changed;
      it = pending_.erase(it);
    }
    if (changed) rt_.requestRefresh();
  }

  // After Ctrl+C: no disk comes or goes any more.
  void stop() {
    stopped_ = true;
    pending_.clear();
  }

  // The shift is over: every disk has arrived and been taken out again.
  bool shiftOver() const {
    return disks_.replugs() && !stopped_ && pending_.empty() && disks_.arrivalsDone();
  }

 private:
  struct Pending {
    int port;
    std::string path;
    bool out;  // taken out; waiting for the station to see the socket empty
  };
  StationRuntime& rt_;
  AttachedDisks& disks_;
  bool stopped_ = false;
  std::list<Pending> pending_;  // at most one per port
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

  ShiftHand hand(rt);
  std::fprintf(c.err, "kvx-mp: watching for disks; each one starts when it is identified; %s\n",
               rt.disks().replugs()
                   ? "the run ends when the simulated shift's disks are done or on Ctrl+C"
                   : "Ctrl+C ends the run");
  std::fflush(c.err);
  // Before the first job can start.
  JobEnds ended(rt);
  YieldCounter yield;
  rt.setAutoStart(true);
  // The first refresh comes by itself and starts the disks already there.
  rt.startHotplug();

  LiveView view(o, c);
  // Each ended job: its line (or JSON object, one a line) and its failure's
  // reason as it ends, then into the yield's counts, then gone.
  // With --report, their rows go into the production log at once.
  bool logWritten = true;
  const auto reportEnded = [&] {
    std::vector<JobSummary> rows;
    for (const EndedJob& e : ended.take()) {
      hand.jobEnded(e.summary);
      if (!e.ran) continue;
      view.above(c.out, o.json ? JobJsonLine(e.summary) : FinalLine(e.summary));
      if (const std::string why = FailureLine(e.summary); !why.empty()) view.above(c.err, why);
      yield.Add(e.summary);
      if (!o.reportFile.empty()) rows.push_back(e.summary);
    }
    if (!rows.empty() && !AppendRunLog(rt, o, c, rows)) logWritten = false;
    hand.turn();
  };
  RunUntilDone(
      rt, c, view, [&] { return PortsWithJobs(rt); },
      [&](bool stopping) { return (stopping || hand.shiftOver()) && !station.anyBusy(); },
      [&] {
        // No new job from here on: auto-start, the watcher and the shift's
        // hand first, then the operator's Stop All (answered OK) for the
        // jobs that run.
        hand.stop();
        rt.setAutoStart(false);
        rt.stopHotplug();
        station.StopAll();
      },
      reportEnded);
  // Every worker has run its job-end hook before its port was idle.
  reportEnded();
  rt.setAutoStart(false);
  rt.stopHotplug();

  // The batch's yield, with the same figures as the window's yield panel;
  // with --json, stdout carries only the JSON.
  const BatchYield y = yield.Yield(0, std::chrono::system_clock::now());
  std::FILE* yieldOut = o.json ? c.err : c.out;
  std::fprintf(yieldOut, "%s", YieldText(y, rt.language()).c_str());
  std::fflush(yieldOut);
  // The summary beside the production log counts every row the log holds.
  if (logWritten) WriteRunLogSummary(o, c);
  // Ctrl+C is how an unattended run ends, not a failure of its own.
  if (!logWritten) return kExitUsage;
  return y.failed == 0 ? kExitOk : kExitJobFailed;
}

}  // namespace kvx::mp
