#pragma once
// The yield report: finished jobs by station, day and bin, and the failures
// by the step they failed at (the job's stage), from the shared database or
// from a station's CSV production log.

#include <cstdint>
#include <string>
#include <vector>

namespace kvx {

struct ReportFilter {
  std::string since;    // first day, YYYY-MM-DD; empty: all
  std::string station;  // one station's name (database) or folder (CSV); empty: all
};

// Jobs that agree in every field; `count` of them.
struct ReportGroup {
  std::string station;
  std::string day;  // YYYY-MM-DD
  int bin = 0;
  std::int32_t result = 0;  // 0: passed; else the failing step's result code
  // The step a failed job failed at (JobStageName); "unknown" when its
  // record names none (written before the stage was kept); empty after
  // success.
  std::string stage;
  std::string failure;  // one failure text of the group, as an example
  std::uint64_t count = 0;
};

// True for a well-formed YYYY-MM-DD.
bool ValidReportDay(const std::string& day);

// The groups of a CSV production log; false with the reason.
bool ReportGroupsFromCsv(const std::string& path, const ReportFilter& filter,
                         std::vector<ReportGroup>& groups, std::string& error);

// The report as text: a yield table (station, day, bin, jobs, passed,
// yield %) and a failure table (stage, jobs, example), the stages in the
// order a job runs them and "unknown" last, with a line that says what it
// holds.
std::string FormatYieldReport(const std::vector<ReportGroup>& groups);

}  // namespace kvx
