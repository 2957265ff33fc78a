/*
 * Implements the station-local backend, which takes serial numbers from one configured counter and
 * stores job records as rows of the CSV production log. The base storeJobs turns recordJobs'
 * single answer into a per-record outcome. Helpers make job ids and time stamps, and convert a
 * JobRecord to and from the single JSON line that a queue file holds.
 */
#include "engine/report/production_backend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/report/job_json.h"

namespace kvx {

LocalProductionBackend::LocalProductionBackend(std::function<SerialTake()> advance,
                                               std::string logPath, std::string stationFolder)
    : advance_(std::move(advance)),
      logPath_(std::move(logPath)),
      stationFolder_(std::move(stationFolder)) {}

SerialTake LocalProductionBackend::takeSerial(const std::string&, std::int32_t) {
  // config.dat holds one counter for whatever prefix the setting names.
  if (!advance_) return {std::nullopt, "No serial counter is configured"};
  return advance_();
}

std::string LocalProductionBackend::recordJobs(const std::vector<JobRecord>& records) {
  // With no log path there is nothing to keep, and the records count as stored.
  if (logPath_.empty()) return {};
  // The log has one time stamp per append: runs of records with the same
  // time go together, as a whole production's rows always did.
  std::size_t i = 0;
  while (i < records.size()) {
    std::vector<JobSummary> jobs;
    std::size_t j = i;
    // Only neighbouring records with equal finishedAt share an append: stamps A, A, B, A make
    // three appends.
    for (; j < records.size() && records[j].finishedAt == records[i].finishedAt; ++j)
      jobs.push_back(records[j].job);
    const std::string error =
        AppendProductionLog(logPath_, records[i].finishedAt, stationFolder_, jobs);
    // The first failing append stops the call; the groups before it are already in the log.
    if (!error.empty()) return error;
    i = j;
  }
  return {};
}

JobStoreOutcome ProductionBackend::storeJobs(const std::vector<JobRecord>& records) {
  JobStoreOutcome out;
  out.error = recordJobs(records);
  if (out.error.empty()) {
    // The outcome is all or nothing: on success every record is handled with an empty refusal, and
    // on error no refusals are set.
    out.handled = records.size();
    out.refusals.assign(records.size(), std::string());
  }
  return out;
}

std::string NewJobId(const std::string& station) {
  std::random_device device;
  char hex[40];
  // Four 32-bit values from random_device give 32 hex digits after the station name and a dash.
  std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", device(), device(), device(), device());
  return station + "-" + hex;
}

std::string LocalIsoTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &t);
  return buf;
}

std::string JobRecordToJsonLine(const JobRecord& r) {
  nlohmann::json o = JobJsonFields(r.job);
  o["job_id"] = r.jobId;
  o["station"] = r.station;
  o["finished_at"] = r.finishedAt;
  // Indent -1 keeps the record on one line, as a line-per-record queue needs; invalid UTF-8 is
  // replaced instead of throwing.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JobRecord> JobRecordFromJsonLine(const std::string& line) {
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  // Lines queued by an older station lack the fields added since; they are
  // sent all the same.
  std::optional<JobSummary> job = JobFromJsonFields(o);
  if (!job) return std::nullopt;
  try {
    JobRecord r;
    r.jobId = o.at("job_id").get<std::string>();
    r.station = o.at("station").get<std::string>();
    r.finishedAt = o.at("finished_at").get<std::string>();
    if (r.jobId.empty()) return std::nullopt;
    r.job = std::move(*job);
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kvx
