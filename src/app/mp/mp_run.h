#pragma once
// The commands of the terminal station over one StationRuntime. main() parses
// the command line, installs the Ctrl+C handler and calls RunCommand; tests
// call the same functions with their own streams and sequences.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/mp/mp_options.h"
#include "app/mp/run_context.h"
#include "engine/report/job_summary.h"
#include "runtime/station_runtime.h"

namespace kvx::mp {

// Answers "Stop it?" and "Stop all?" with OK (nobody is there to ask; Ctrl+C
// is the operator's answer) and prints notices and warnings on `err`.
class TerminalOperator final : public Operator {
 public:
  explicit TerminalOperator(std::FILE* err) : err_(err) {}
  bool confirm(const OperatorMessage&) override { return true; }
  void inform(const OperatorMessage& notice) override;

 private:
  std::FILE* err_;
};

int RunCommand(const MpOptions& options, const RunContext& context);

// The commands, on a runtime that is already built.
int ListPorts(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
int Produce(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
// produce --watch (mp_watch.cpp).
int ProduceWatch(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
int ConfigCommand(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
int FlashTypesCommand(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
int CodeTypesCommand(StationRuntime& runtime, const MpOptions& options, const RunContext& context);
// Needs no runtime: reads the database or a CSV log.
int ReportCommand(const MpOptions& options, const RunContext& context);
// The line's database of report and serve: --db, else Url= in the [Database]
// section of the station folder's ini; none when neither names one.
std::optional<std::string> LineDatabaseUrl(const MpOptions& options, const RunContext& context);
// The line's view over HTTP (serve_command.cpp over src/web); runs until Ctrl+C.
int ServeCommand(const MpOptions& options, const RunContext& context);

// The production log (--report): CheckRunLog before any job starts (false
// after saying why), AppendRunLog with ended jobs' rows (false when the log
// could not be written), WriteRunLogSummary at the run's end: the yield
// summary beside the log, over every row the log holds.
bool CheckRunLog(const MpOptions& options, const RunContext& context);
bool AppendRunLog(StationRuntime& runtime, const MpOptions& options, const RunContext& context,
                  const std::vector<JobSummary>& jobs);
void WriteRunLogSummary(const MpOptions& options, const RunContext& context);

}  // namespace kvx::mp
