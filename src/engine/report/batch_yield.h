#pragma once
// The yield of a batch: how many disks were started, passed and failed, how
// the good ones spread over the capacity bins, at which production step the
// bad ones failed, and how many disks an hour the station turns out. The
// window's yield panel, the end of a kvx-mp run and the summary file beside
// the production log all show these figures, computed here from the jobs'
// summaries.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/job_stage.h"
#include "engine/report/job_summary.h"

namespace kvx {

struct BatchYield {
  int started = 0;  // passed + failed + running
  int passed = 0;
  int failed = 0;
  int running = 0;
  // Passed disks per capacity bin (1-based; 0 = the disk matched no bin).
  std::map<int, int> passedPerBin;
  // Failed disks per production step, by the step's name (JobStageName;
  // "unknown" for log rows that name no step).
  std::map<std::string, int> failedPerStage;
  // Ended disks (passed or failed) per hour of the batch's working time
  // (BatchWorkingTime); empty while no disk has ended or that time is unknown.
  std::optional<double> disksPerHour;
};

// The time a batch's jobs worked: from the earliest start among them to the
// latest end, or to "now" while a job still runs. A batch that has ended
// keeps its rate however long the station then stands idle, and the time
// before the first job (a window left open, a batch begun early) does not
// dilute it. The window, kvx-mp and the summary beside the production log
// all measure the rate over this one time.
class BatchWorkingTime {
 public:
  // One job of the batch; an unset time (a log row without it) is skipped.
  void Add(std::chrono::system_clock::time_point started,
           std::chrono::system_clock::time_point ended);
  // The working time in seconds, at least one (a batch shorter than a second
  // counts as a second, so the rate stays finite). Ends at `now` while
  // `running`, else at the latest end. Empty when no start is known, or when
  // nothing runs and no end at or after the first start is known.
  std::optional<double> Seconds(bool running, std::chrono::system_clock::time_point now) const;

 private:
  std::chrono::system_clock::time_point first_{}, last_{};
};

// A passed job: ended with result 0.
bool JobPassed(const JobSummary& job);

// The figures of `ended` (jobs that have ended) with `running` jobs still
// going; the rate is over the ended jobs' working time (BatchWorkingTime),
// which reaches `now` only while a job runs.
BatchYield ComputeYield(const std::vector<JobSummary>& ended, int running,
                        std::chrono::system_clock::time_point now);

// Counts the ended jobs of one batch as they end; Reset begins a new batch.
// Keeps the figures, never the jobs, so a batch of any length takes the same
// memory. Not thread-safe: one owner (the window thread, kvx-mp's main loop)
// feeds it.
class YieldCounter {
 public:
  void Reset();
  void Add(const JobSummary& job);
  // The same figures as ComputeYield over the jobs added since Reset.
  BatchYield Yield(int running, std::chrono::system_clock::time_point now) const;

 private:
  BatchWorkingTime time_;
  BatchYield counts_;  // passed, failed and their spreads; no running, no rate
};

// Several lines in the station's language: "Yield: started 64, passed 60,
// failed 3, running 1 (95.2% passed)", the bins, the failing steps, the
// rate. For the end of a kvx-mp run.
std::string YieldText(const BatchYield& y, Language language = Language::English);

// The same figures as a JSON object (field names as in the summary file).
std::string YieldToJson(const BatchYield& y);

// Writes `y` as JSON to `path` (replacing it), through a temporary file so
// a reader never sees half of it. Empty string on success, else the reason.
std::string WriteYieldFile(const std::string& path, const BatchYield& y);

// The summary file beside a production log: "log.csv" -> "log.yield.json".
std::string YieldFileFor(const std::string& logPath);

// The yield of every row of a production log (the file as
// AppendProductionLog writes it), for the summary file beside it: its counts
// are the log's rows, its rate over their working time (nothing runs).
// Empty string on success, else the reason.
std::string LogYield(const std::string& logPath, BatchYield& out);

}  // namespace kvx
