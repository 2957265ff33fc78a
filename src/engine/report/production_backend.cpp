#include "engine/report/production_backend.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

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
  if (logPath_.empty()) return {};
  // The log has one time stamp per append: runs of records with the same
  // time go together, as a whole production's rows always did.
  std::size_t i = 0;
  while (i < records.size()) {
    std::vector<JobSummary> jobs;
    std::size_t j = i;
    for (; j < records.size() && records[j].finishedAt == records[i].finishedAt; ++j)
      jobs.push_back(records[j].job);
    const std::string error =
        AppendProductionLog(logPath_, records[i].finishedAt, stationFolder_, jobs);
    if (!error.empty()) return error;
    i = j;
  }
  return {};
}

std::string NewJobId(const std::string& station) {
  std::random_device device;
  char hex[40];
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
  const JobSummary& j = r.job;
  nlohmann::json o = {{"job_id", r.jobId},
                      {"station", r.station},
                      {"finished_at", r.finishedAt},
                      {"slot", j.slot},
                      {"port_key", j.portKey},
                      {"device_path", j.devicePath},
                      {"result", j.result},
                      {"colour", j.colour},
                      {"final_text", j.text},
                      {"failure", j.failure},
                      {"bad_pages", j.badPages},
                      {"disk_mib", j.diskMiB},
                      {"fixed_mib", j.fixedMiB},
                      {"bin", j.bin},
                      {"serial", j.serial},
                      {"elapsed_seconds", j.elapsedSeconds}};
  if (j.deviceSeconds) o["device_seconds"] = *j.deviceSeconds;
  if (j.commands) o["commands"] = *j.commands;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JobRecord> JobRecordFromJsonLine(const std::string& line) {
  const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  try {
    JobRecord r;
    r.jobId = o.at("job_id").get<std::string>();
    r.station = o.at("station").get<std::string>();
    r.finishedAt = o.at("finished_at").get<std::string>();
    JobSummary& j = r.job;
    j.slot = o.at("slot").get<int>();
    j.portKey = o.at("port_key").get<std::string>();
    j.devicePath = o.at("device_path").get<std::string>();
    j.result = o.at("result").get<std::int32_t>();
    j.colour = o.at("colour").get<std::string>();
    j.text = o.at("final_text").get<std::string>();
    j.failure = o.at("failure").get<std::string>();
    j.badPages = o.at("bad_pages").get<std::uint32_t>();
    j.diskMiB = o.at("disk_mib").get<std::uint32_t>();
    j.fixedMiB = o.at("fixed_mib").get<std::uint32_t>();
    j.bin = o.at("bin").get<int>();
    j.serial = o.at("serial").get<std::string>();
    j.elapsedSeconds = o.at("elapsed_seconds").get<std::uint32_t>();
    if (o.contains("device_seconds")) j.deviceSeconds = o["device_seconds"].get<double>();
    if (o.contains("commands")) j.commands = o["commands"].get<std::uint64_t>();
    if (r.jobId.empty()) return std::nullopt;
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string MaskedDatabaseUrl(const std::string& url) {
  std::string out = url;
  // URL form: scheme://user:password@host... (the last '@' of the part
  // before the path ends the user information).
  const auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    auto end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    const auto at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // Key/value form or URL parameter: password=... up to a blank or '&'.
  for (std::size_t pos = out.find("password="); pos != std::string::npos;
       pos = out.find("password=", pos + 1)) {
    const auto value = pos + 9;
    std::size_t end;
    if (value < out.size() && out[value] == '\'') {
      // A quoted value may hold blanks; it ends at the next unescaped quote.
      end = value + 1;
      while (end < out.size() && out[end] != '\'') end += out[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, out.size());
    } else {
      end = out.find_first_of(" &", value);
      if (end == std::string::npos) end = out.size();
    }
    out.replace(value, end - value, "***");
  }
  return out;
}

}  // namespace kvx
