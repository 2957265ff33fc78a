/*
 * Reads a station's CSV production log into groups of jobs that agree on station, day, bin, result
 * and stage, and turns such groups into the text of the yield report. ReportGroupsFromCsv finds
 * the columns by name from the header record, then reads each following record with the small CSV
 * reader. It skips rows the filter leaves out and stops with a reason at the first row that is not
 * a job row. FormatYieldReport takes groups from this reader or from elsewhere and sums them
 * twice: by station, day and bin for yield, and by stage for failures.
 */
#include "engine/report/yield_report.h"

#include "core/station_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <tuple>

#include "core/job_stage.h"

namespace kvx {
namespace {

// One CSV record (quoted fields may hold commas, quotes and line breaks);
// false at the end of the input.
bool ReadCsvRecord(std::istream& in, std::vector<std::string>& fields) {
  // The caller reuses one vector across records, so the previous record's fields go first.
  fields.clear();
  std::string field;
  bool quoted = false, any = false;
  char c;
  // A quote starts quoted mode anywhere in a field. Inside it, a doubled quote is one literal
  // quote and a single quote ends the mode, so "a,""b""" reads as a,"b". Commas and line breaks
  // inside quotes stay in the field.
  while (in.get(c)) {
    any = true;
    if (quoted) {
      if (c == '"') {
        if (in.peek() == '"') {
          field += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      // An unquoted newline ends the record; an unquoted carriage return is dropped, so CRLF logs
      // read like LF ones.
      break;
    } else if (c != '\r') {
      field += c;
    }
  }
  // The record ends either at a newline or at the end of the input. A last line without a newline
  // still counts as a record, and a blank line gives one empty field.
  if (!any) return false;
  fields.push_back(std::move(field));
  return true;
}

// The whole text must be a number: for "12x", strtoll stops at x, so end does not point at the
// terminator and the parse fails.
bool ParseInt(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0';
}

// A zero whole gives "0.0" rather than a division by zero; 2 of 3 gives "66.7".
std::string Percent(std::uint64_t part, std::uint64_t whole) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return buf;
}

}  // namespace

bool ValidReportDay(const std::string& d) {
  // The digits are checked before stoi runs, so stoi always gets two digits here.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[std::size_t(i)] < '0' || d[std::size_t(i)] > '9') return false;
  const int month = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool ReportGroupsFromCsv(const std::string& path, const ReportFilter& filter,
                         std::vector<ReportGroup>& groups, std::string& error) {
  // Never through a link, never from a pipe (the read would wait for ever).
  const OpenedFile log = OpenFileForReading(path);
  if (!log) {
    error = log.message;
    return false;
  }
  FdReadBuffer buffer(log.fd.get());
  std::istream in(&buffer);
  std::vector<std::string> header, row;
  if (!ReadCsvRecord(in, header)) {
    error = path + " is empty";
    return false;
  }
  // Columns by name, so a log with more columns reads the same.
  std::map<std::string, std::size_t> column;
  // If a column name appears twice, the later position wins.
  for (std::size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
  for (const char* name : {"timestamp", "station", "result", "bin"})
    if (!column.count(name)) {
      error = path + " is not a production log (no column " + name + ")";
      return false;
    }
  // A log from before the stage column has no stage for any row.
  const bool hasStage = column.count("stage") > 0;
  std::map<std::tuple<std::string, std::string, int, std::int32_t, std::string>, ReportGroup>
      byKey;
  // Counts records, with the header as 1, so a quoted field holding line breaks still advances it
  // by one.
  std::size_t line = 1;
  while (ReadCsvRecord(in, row)) {
    ++line;
    if (row.size() == 1 && row[0].empty()) continue;  // a blank line
    // Rows with more fields than the header are accepted; only shorter ones fail.
    if (row.size() < header.size()) {
      error = path + " record " + std::to_string(line) + " has " + std::to_string(row.size()) +
              " fields, the header " + std::to_string(header.size());
      return false;
    }
    const std::string& stamp = row[column["timestamp"]];
    long long result = 0, bin = 0;
    // The day is the first ten characters of the timestamp; 2026-12-13T02:00:00+0100 gives
    // 2026-12-13.
    if (stamp.size() < 10 || !ValidReportDay(stamp.substr(0, 10)) ||
        !ParseInt(row[column["result"]], result) || !ParseInt(row[column["bin"]], bin)) {
      error = path + " record " + std::to_string(line) + " is not a job row";
      return false;
    }
    const std::string day = stamp.substr(0, 10);
    const std::string& station = row[column["station"]];
    // A string comparison is enough, because YYYY-MM-DD sorts in date order.
    if (!filter.since.empty() && day < filter.since) continue;
    if (!filter.station.empty() && station != filter.station) continue;
    std::string stage;
    // Passed jobs keep an empty stage, so all the passes of one station, day and bin fall into one
    // group.
    if (result != 0) {
      if (hasStage) stage = row[column["stage"]];
      if (stage.empty()) stage = std::string(JobStageName(JobStage::Unknown));
    }
    ReportGroup& g = byKey[{station, day, int(bin), std::int32_t(result), stage}];
    // The first row of a group gives its example text, taken from failure if that column exists,
    // else from final_text.
    if (g.count == 0) {
      g.station = station;
      g.day = day;
      g.bin = int(bin);
      g.result = std::int32_t(result);
      g.stage = stage;
      if (column.count("failure")) g.failure = row[column["failure"]];
      else if (column.count("final_text")) g.failure = row[column["final_text"]];
    }
    ++g.count;
  }
  // The groups come out in key order and are appended; whatever the vector already held stays.
  for (auto& [key, g] : byKey) groups.push_back(std::move(g));
  return true;
}

std::string FormatYieldReport(const std::vector<ReportGroup>& groups) {
  struct Yield {
    std::uint64_t jobs = 0, passed = 0;
  };
  std::map<std::tuple<std::string, std::string, int>, Yield> yield;
  struct Failure {
    std::uint64_t jobs = 0;
    std::string example;
  };
  std::map<std::string, Failure> failures;  // by stage
  std::uint64_t total = 0, passed = 0;
  // Several groups fold into one yield row: (S, d, bin 1, result 0, 5 jobs) and (S, d, bin 1,
  // result 7, 2 jobs) give 7 jobs, 5 passed, 71.4.
  for (const ReportGroup& g : groups) {
    Yield& y = yield[{g.station, g.day, g.bin}];
    y.jobs += g.count;
    total += g.count;
    if (g.result == 0) {
      y.passed += g.count;
      passed += g.count;
    } else {
      // A failed group from another source may carry no stage; it is counted under unknown.
      Failure& f = failures[g.stage.empty() ? std::string(JobStageName(JobStage::Unknown))
                                            : g.stage];
      f.jobs += g.count;
      // Keeps the first non-empty failure text, in the order the groups are given.
      if (f.example.empty()) f.example = g.failure;
    }
  }
  std::string out = "Yield by station, day and bin\n";
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-10s %4s %8s %8s %7s\n", "station", "day", "bin", "jobs",
                "passed", "yield%");
  out += line;
  for (const auto& [key, y] : yield) {
    const auto& [station, day, bin] = key;
    std::snprintf(line, sizeof line, "%-24s %-10s %4d %8llu %8llu %7s\n", station.c_str(),
                  day.c_str(), bin, static_cast<unsigned long long>(y.jobs),
                  static_cast<unsigned long long>(y.passed), Percent(y.passed, y.jobs).c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, "%-24s %-10s %4s %8llu %8llu %7s\n", "all", "", "",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(passed),
                Percent(passed, total).c_str());
  out += line;
  out += "\nFailures by stage (the step the job failed at)\n";
  if (failures.empty()) {
    out += "none\n";
    return out;
  }
  std::snprintf(line, sizeof line, "%-16s %8s  %s\n", "stage", "jobs", "example");
  out += line;
  // The steps in the order a job runs them, then any other name.
  std::vector<std::string> order;
  // The enum's stage names in enum order come first, then any other name in alphabetical order,
  // and unknown last.
  for (int i = 0; i < kJobStageCount; ++i) order.emplace_back(JobStageName(JobStage(i)));
  const std::string unknown(JobStageName(JobStage::Unknown));
  for (const auto& [stage, f] : failures)
    if (std::find(order.begin(), order.end(), stage) == order.end() && stage != unknown)
      order.push_back(stage);
  order.push_back(unknown);
  for (const std::string& stage : order) {
    const auto it = failures.find(stage);
    if (it == failures.end()) continue;
    std::snprintf(line, sizeof line, "%-16s %8llu  %s\n", stage.c_str(),
                  static_cast<unsigned long long>(it->second.jobs),
                  it->second.example.substr(0, 200).c_str());
    out += line;
  }
  if (failures.count(unknown))
    out += "(unknown: failed jobs whose record names no stage, written before the stage was "
           "kept; they are not split by result code)\n";
  return out;
}

}  // namespace kvx
