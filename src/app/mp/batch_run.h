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
#include <mutex>
#include <string>
#include <vector>

#include "app/mp/mp_options.h"
#include "app/mp/run_context.h"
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
  // Prints `line` on `stream` above the view: on a terminal the view is
  // taken away first and drawn again below at its next redraw.
  void above(std::FILE* stream, const std::string& line);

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
// When Ctrl+C comes, `onInterrupt` is called once. `eachTurn`, when given,
// is called at every turn of the loop (at least every 50 ms and whenever a
// job has ended) before `done` is asked. Returns whether Ctrl+C came.
bool RunUntilDone(StationRuntime& runtime, const RunContext& context, LiveView& view,
                  const std::function<std::vector<int>()>& ports,
                  const std::function<bool(bool interrupted)>& done,
                  const std::function<void()>& onInterrupt,
                  const std::function<void()>& eachTurn = {});

// One job of the run as it ended.
struct EndedJob {
  // Read on the job's worker as it ended: its summary, marked removed when
  // its disk was no longer attached (NoteRemoval), with a simulated disk's
  // device time and commands.
  JobSummary summary;
  // The disk was opened and the job's steps ran; false for a disk that could
  // not even be opened (no job to count: its bar stays idle, as on the
  // window's yield panel).
  bool ran = false;
};

// The jobs of a run as they end: chained behind the runtime's job-end hook
// while it lives; made and dropped while no job runs. Holds only the jobs
// that ended since the last take().
class JobEnds {
 public:
  explicit JobEnds(StationRuntime& runtime);
  ~JobEnds();
  JobEnds(const JobEnds&) = delete;
  JobEnds& operator=(const JobEnds&) = delete;

  // The jobs that ended since the last take, in the order they ended.
  std::vector<EndedJob> take();

 private:
  StationRuntime& runtime_;
  const decltype(StationHooks::jobEnded) previous_;
  std::mutex m_;
  std::vector<EndedJob> ended_;
};

// A job's final line: "Port-1   Port-1-1.1      sim:0       blue    Finished. ...".
std::string FinalLine(const JobSummary& job);

// The line of one port: "Port-1   Port-1-1.1      sim:0   <text>".
std::string PortListLine(int slot, const std::string& key, const std::string& path,
                         const std::string& text);
// A job's JSON object on one line (the fields of the --json array).
std::string JobJsonLine(const JobSummary& job);
// "kvx-mp: Port-3  Port-1-1.3: <reason>" for a failed job with a reason;
// empty otherwise.
std::string FailureLine(const JobSummary& job);

// The end of a run over its ended jobs: the simulated disks' device figures
// are added, then every job's final line (on a terminal the view's last
// redraw shows them) or, with --json, the JSON array on stdout; each failed
// job's reason on stderr; the batch's yield (stdout, with --json stderr).
// kExitOk when every job passed, else kExitJobFailed.
int ReportJobs(StationRuntime& runtime, const MpOptions& options, const RunContext& context,
               const LiveView& view, std::vector<JobSummary>& jobs);

}  // namespace kvx::mp
