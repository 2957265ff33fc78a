#pragma once
// What `produce` and `produce --watch` share: the run's scan level, the live
// view of the ports while the jobs run (where it goes and how often it is
// redrawn), the loop that ticks the jobs' time and waits for their ends and
// for Ctrl+C, and the end of a run: every job's final line (or the JSON),
// the failing steps' reasons and the batch's yield (engine/report/
// batch_yield).

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/mp/mp_run.h"
#include "app/mp/terminal_progress.h"
#include "engine/report/job_summary.h"

namespace kvx::mp {

// --scan-level: picks the level for the jobs of this run. False, said on
// stderr, when the settings offer no such level.
bool ApplyScanLevel(StationRuntime& runtime, const MpOptions& options, const RunContext& context);

// The live view goes where the final lines go; with --json stdout carries
// only the JSON, so the view is drawn on a terminal's stderr or not at all.
class LiveView {
 public:
  LiveView(const MpOptions& options, const RunContext& context);
  // The view's stream is a terminal: redrawn in place, and its last redraw
  // already shows the final lines.
  bool terminal() const { return terminal_; }
  bool shown() const { return shown_; }
  std::chrono::milliseconds period() const { return period_; }
  void draw(const std::vector<PortLine>& lines);
  void finish();

 private:
  bool shown_;
  bool terminal_;
  std::chrono::milliseconds period_;
  TerminalProgress progress_;
};

// The ports' lines of the view, read under the station's control lock (a
// refresh may attach a disk to one of them meanwhile).
std::vector<PortLine> LinesOf(StationRuntime& runtime, const std::vector<int>& ports);

// Ticks the running jobs' time every second and redraws the view of
// `ports()` until `done(interrupted)` holds, then draws it a last time.
// When Ctrl+C comes, `onInterrupt` is called once. Returns whether Ctrl+C
// came.
bool RunUntilDone(StationRuntime& runtime, const RunContext& context, LiveView& view,
                  const std::function<std::vector<int>()>& ports,
                  const std::function<bool(bool interrupted)>& done,
                  const std::function<void()>& onInterrupt);

// The end of a run over its ended jobs: the simulated disks' device figures
// are added, then every job's final line (on a terminal the view's last
// redraw shows them) or, with --json, the JSON array on stdout; each failed
// job's reason on stderr; the batch's yield (stdout, with --json stderr).
// kExitOk when every job passed, else kExitJobFailed.
int ReportJobs(StationRuntime& runtime, const MpOptions& options, const RunContext& context,
               const LiveView& view, std::vector<JobSummary>& jobs,
               std::chrono::system_clock::time_point batchStart);

}  // namespace kvx::mp
