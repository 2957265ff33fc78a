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

JobStoreOutcome ProductionBackend::storeJobs(const std::vector<JobRecord>& records) {
  JobStoreOutcome out;
  out.error = recordJobs(records);
  if (out.error.empty()) {
    out.handled = records.size();
    out.refusals.assign(records.size(), std::string());
  }
  return out;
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
  nlohmann::json o = JobJsonFields(r.job);
  o["job_id"] = r.jobId;
  o["station"] = r.station;
  o["finished_at"] = r.finishedAt;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JobRecord> JobRecordFromJsonLine(const std::string& line) {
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

namespace {

// Where the passwords of a connection string are: [begin, end) of each
// value, quotes included.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(const std::string& url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // URL form: scheme://user:password@host... (the last '@' of the part
  // before the path ends the user information).
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    auto end = url.find_first_of("/?", start);
    if (end == std::string::npos) end = url.size();
    const auto at = url.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const auto colon = url.find(':', start);
      if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at);
    }
  }
  // Key/value form or URL parameter: password=... up to a blank or '&'.
  for (std::size_t pos = url.find("password="); pos != std::string::npos;
       pos = url.find("password=", pos + 1)) {
    const auto value = pos + 9;
    std::size_t end;
    if (value < url.size() && url[value] == '\'') {
      // A quoted value may hold blanks; it ends at the next unescaped quote.
      end = value + 1;
      while (end < url.size() && url[end] != '\'') end += url[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, url.size());
    } else {
      end = url.find_first_of(" &", value);
      if (end == std::string::npos) end = url.size();
    }
    spans.emplace_back(value, end);
  }
  return spans;
}

// %XX decoded; a '%' without two hex digits stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

std::string MaskedDatabaseUrl(const std::string& url) {
  std::string out = url;
  // Overlapping spans (a password= inside the user information) made one;
  // replaced from the back, so that the earlier ones keep their places.
  auto spans = PasswordSpans(url);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it)
    out.replace(it->first, it->second - it->first, "***");
  return out;
}

std::string RedactDatabaseSecrets(const std::string& text, const std::string& url) {
  std::string out = text;
  std::vector<std::string> secrets;
  for (const auto& [begin, end] : PasswordSpans(url)) {
    std::string value = url.substr(begin, end - begin);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      secrets.push_back(value.substr(1, value.size() - 2));
    secrets.push_back(PercentDecoded(value));
    secrets.push_back(std::move(value));
  }
  // The longest first: a shorter form inside a longer one must not leave
  // the rest of the longer one behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) ReplaceAll(out, secret, "***");
  return out;
}

}  // namespace kvx
