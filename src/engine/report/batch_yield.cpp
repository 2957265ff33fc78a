/*
 * Builds a batch's yield: passed jobs per bin, failed jobs per step, and a disks-per-hour rate
 * taken over the span from the earliest job start to the latest job end, or to "now" while jobs
 * still run. ComputeYield does this once from a list of ended jobs. YieldCounter does it a job at
 * a time through Reset and Add, and adds the running count only when Yield is read. Both share
 * Count, SetRate and BatchWorkingTime. The result is rendered as localized text or as JSON written
 * beside the log. LogYield rebuilds the same yield from a CSV log, finding its columns by their
 * header names.
 */
#include "engine/report/batch_yield.h"

#include "core/station_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kvx {

using SysClock = std::chrono::system_clock;

// Only code 0 is a pass; every nonzero code, whatever it means, counts as a failure.
bool JobPassed(const JobSummary& job) { return job.result == 0; }

namespace {

// Failed-step names in the order a job runs the steps, then any other.
std::vector<std::pair<std::string, int>> StagesInJobOrder(const BatchYield& y) {
  std::vector<std::pair<std::string, int>> out;
  // Works on a copy so the erases leave `y` intact; names left over, such as LogYield's "unknown",
  // follow in the map's alphabetical order.
  std::map<std::string, int> rest = y.failedPerStage;
  for (int i = 0; i < kJobStageCount; ++i) {
    const std::string name(JobStageName(JobStage(i)));
    if (auto it = rest.find(name); it != rest.end()) {
      out.emplace_back(*it);
      rest.erase(it);
    }
  }
  for (const auto& kv : rest) out.emplace_back(kv);
  return out;
}

// `ended` jobs of the batch over its working time.
void SetRate(BatchYield& y, std::size_t ended, const BatchWorkingTime& time, bool running,
             SysClock::time_point now) {
  // No ended jobs, or no measurable span, leaves disksPerHour unset rather than 0. Example: 12
  // jobs over 1800 s give 12 * 3600 / 1800 = 24.
  if (ended == 0) return;
  if (const auto seconds = time.Seconds(running, now)) y.disksPerHour = double(ended) * 3600.0 / *seconds;
}

// One ended job into the counts.
void Count(BatchYield& y, const JobSummary& j) {
  if (JobPassed(j)) {
    ++y.passed;
    // Bin 0 is kept as a key too; YieldText shows it as "no bin".
    ++y.passedPerBin[j.bin];
  } else {
    ++y.failed;
    ++y.failedPerStage[std::string(JobStageName(j.stage))];
  }
}

}  // namespace

void BatchWorkingTime::Add(SysClock::time_point started, SysClock::time_point ended) {
  // A zero time_point means "no time recorded" and is skipped, so rows without times never stretch
  // or shrink the span.
  if (started != SysClock::time_point{} && (first_ == SysClock::time_point{} || started < first_))
    first_ = started;
  if (ended != SysClock::time_point{} && ended > last_) last_ = ended;
}

std::optional<double> BatchWorkingTime::Seconds(bool running, SysClock::time_point now) const {
  // Without any start time there is nothing to measure from.
  if (first_ == SysClock::time_point{}) return std::nullopt;
  // With nothing running the batch ended at its last job's end, and the
  // time since is idle time, not work.
  if (!running && (last_ == SysClock::time_point{} || last_ < first_)) return std::nullopt;
  const SysClock::time_point end = running ? now : last_;
  // The 1-second floor keeps SetRate's division finite; a 0.2 s batch of one job is rated 3600 per
  // hour.
  return std::max(1.0, std::chrono::duration<double>(end - first_).count());
}

BatchYield ComputeYield(const std::vector<JobSummary>& ended, int running, SysClock::time_point now) {
  BatchYield y;
  // A negative running count is clamped to 0.
  y.running = std::max(0, running);
  BatchWorkingTime time;
  for (const JobSummary& j : ended) {
    Count(y, j);
    time.Add(j.started, j.ended);
  }
  // Started counts ended jobs plus running ones, so it never falls below either.
  y.started = y.passed + y.failed + y.running;
  SetRate(y, ended.size(), time, y.running > 0, now);
  return y;
}

// Clears both counts and times; the following Adds start a new batch.
void YieldCounter::Reset() {
  time_ = {};
  counts_ = {};
}

void YieldCounter::Add(const JobSummary& job) {
  Count(counts_, job);
  time_.Add(job.started, job.ended);
}

BatchYield YieldCounter::Yield(int running, SysClock::time_point now) const {
  BatchYield y = counts_;
  y.running = std::max(0, running);
  y.started = y.passed + y.failed + y.running;
  // Every job added to the counter has ended, so passed + failed is the ended count.
  SetRate(y, std::size_t(y.passed + y.failed), time_, y.running > 0, now);
  return y;
}

namespace {

// The summary's words; the numbers go between them. The Chinese texts use
// the yield panel's terms. English names the steps as the CSV does,
// Chinese by their titles.
constexpr BuiltInText kStarted{"Yield: started ", "良率：已开始 ", "良率：已開始 "};
constexpr BuiltInText kPassed{", passed ", "，合格 ", "，合格 "};
constexpr BuiltInText kFailed{", failed ", "，失败 ", "，失敗 "};
constexpr BuiltInText kRunning{", running ", "，运行中 ", "，執行中 "};
constexpr BuiltInText kRateBefore{" (", "（合格率 ", "（合格率 "};
constexpr BuiltInText kRateAfter{"% passed)", "%）", "%）"};
constexpr BuiltInText kPerBin{"Passed per bin:", "各Bin合格数：", "各Bin合格數："};
constexpr BuiltInText kNoBin{"no bin", "无档位", "無檔位"};
constexpr BuiltInText kPerStep{"Failed per step:", "各步骤失败数：", "各步驟失敗數："};
constexpr BuiltInText kPerHour{"Disks per hour: ", "每小时片数：", "每小時片數："};

}  // namespace

std::string YieldText(const BatchYield& y, Language language) {
  const auto say = [language](const BuiltInText& t) { return t.in(language); };
  std::ostringstream out;
  out << say(kStarted) << y.started << say(kPassed) << y.passed << say(kFailed) << y.failed;
  if (y.running) out << say(kRunning) << y.running;
  // This holds only when at least one job has ended, so the divisor is never zero. Example: 3
  // passed and 1 failed give "75.0".
  if (y.started > y.running) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.1f",
                  100.0 * y.passed / double(y.passed + y.failed));
    out << say(kRateBefore) << pct << say(kRateAfter);
  }
  out << "\n";
  if (!y.passedPerBin.empty()) {
    out << say(kPerBin);
    for (const auto& [bin, n] : y.passedPerBin)
      out << "  " << (bin ? "BIN-" + std::to_string(bin) : std::string(say(kNoBin))) << " " << n;
    out << "\n";
  }
  if (!y.failedPerStage.empty()) {
    out << say(kPerStep);
    // English prints the stored step name, while other languages map the name back to a step and
    // print that step's title.
    for (const auto& [stage, n] : StagesInJobOrder(y))
      out << "  "
          << (language == Language::English
                  ? stage
                  : std::string(JobStageTitle(JobStageFromName(stage), language)))
          << " " << n;
    out << "\n";
  }
  if (y.disksPerHour) {
    char rate[32];
    // The rate is rounded to whole disks.
    std::snprintf(rate, sizeof rate, "%.0f", *y.disksPerHour);
    out << say(kPerHour) << rate << "\n";
  }
  return out.str();
}

std::string YieldToJson(const BatchYield& y) {
  nlohmann::json bins = nlohmann::json::object();
  // JSON object keys must be strings, so bin numbers are converted.
  for (const auto& [bin, n] : y.passedPerBin) bins[std::to_string(bin)] = n;
  nlohmann::json stages = nlohmann::json::object();
  for (const auto& [stage, n] : StagesInJobOrder(y)) stages[stage] = n;
  nlohmann::json j = {{"started", y.started},     {"passed", y.passed},
                      {"failed", y.failed},       {"running", y.running},
                      {"passed_per_bin", bins},   {"failed_per_stage", stages},
                      {"disks_per_hour", nullptr}};
  if (y.disksPerHour) j["disks_per_hour"] = *y.disksPerHour;
  return j.dump(2);
}

std::string YieldFileFor(const std::string& logPath) {
  const auto slash = logPath.rfind('/');
  const auto dot = logPath.rfind('.');
  // A dot only marks an extension when it lies after the last slash and isn't that component's
  // first character. "/logs/run.csv" gives "/logs/run.yield.json", "/logs/.hidden" gives
  // "/logs/.hidden.yield.json", and "a.b/log" gives "a.b/log.yield.json".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? logPath.substr(0, dot) : logPath) + ".yield.json";
}

// Returns an empty string on success, otherwise "path: step: message" for the step that failed.
std::string WriteYieldFile(const std::string& path, const BatchYield& y) {
  const std::string text = YieldToJson(y) + "\n";
  const FileStep r = ReplaceFileBytes(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (r.error) return path + ": " + r.step + ": " + r.error.message();
  return {};
}

namespace {

// Splits CSV text into records of fields (quoted fields may hold commas,
// quotes and line breaks).
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `any` records that the current record has content even when its last field is empty, so "a,"
  // yields two fields while a blank line yields no record.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote; `"x,""y"""` reads as the single field
      // x,"y".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one line break.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<long long> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // The whole string must be a decimal number: trailing characters or an out-of-range value (errno
  // set by strtoll) give nullopt.
  if (errno || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

// Returns an empty string on success, otherwise the error text. On an error `out` is left
// untouched.
std::string LogYield(const std::string& logPath, BatchYield& out) {
  // Never through a link, never from a pipe.
  const OpenedFile log = OpenFileForReading(logPath);
  if (!log) return log.message;
  FdReadBuffer buffer(log.fd.get());
  const std::string text{std::istreambuf_iterator<char>(&buffer), std::istreambuf_iterator<char>()};
  // A read that stops early is reported, not counted as a short log.
  if (buffer.failed()) return logPath + ": the log could not be read to its end";
  const auto rows = ParseCsv(text);
  // An empty log is a valid, empty batch.
  if (rows.empty()) {
    out = BatchYield{};
    return {};
  }
  const auto& header = rows.front();
  auto column = [&](const char* name) -> int {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : int(it - header.begin());
  };
  const int result = column("result"), bin = column("bin"), stage = column("stage"),
            start = column("job_start"), end = column("job_end");
  // Only the result column is required. A missing bin column gives bin 0, a missing stage column
  // gives "unknown", and missing time columns give no rate.
  if (result < 0) return logPath + ": no result column in the header";
  auto field = [](const std::vector<std::string>& row, int i) -> std::string {
    return i >= 0 && std::size_t(i) < row.size() ? row[std::size_t(i)] : std::string();
  };
  std::vector<JobSummary> jobs;
  std::map<std::size_t, std::string> stageOf;  // failed rows' step names
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    JobSummary j;
    const auto code = Number(field(row, result));
    // Rows are numbered from 1 with the header as row 1, so the first data record is row 2.
    if (!code) return logPath + ": row " + std::to_string(r + 1) + " has no result code";
    j.result = std::int32_t(*code);
    j.bin = int(Number(field(row, bin)).value_or(0));
    // Keyed by the job's index in `jobs`, each failed row keeps its own step name.
    if (j.result != 0) stageOf[jobs.size()] = field(row, stage).empty() ? "unknown" : field(row, stage);
    // Rows without a time (older logs) leave it unset: no rate from them.
    j.started = ParseLocalTimeText(field(row, start)).value_or(SysClock::time_point{});
    j.ended = ParseLocalTimeText(field(row, end)).value_or(SysClock::time_point{});
    jobs.push_back(j);
  }
  // Every row has ended: nothing runs, so the rate never reaches "now".
  out = ComputeYield(jobs, 0, SysClock::time_point{});
  // Step names from the rows as written (older rows name none).
  out.failedPerStage.clear();
  for (const auto& [index, name] : stageOf) ++out.failedPerStage[name];
  return {};
}

}  // namespace kvx
