#pragma once
// What a job-record queue's files hold, for tests that count where every
// finished job went: the job ids of the queue's whole records, of the
// rejected-records file, and the lines set aside as unreadable.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/report/job_recorder.h"
#include "engine/report/production_backend.h"

namespace kvx::test {

inline std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The job ids of the records a queue file holds (its readable lines).
inline std::vector<std::string> QueuedIds(const std::filesystem::path& queue) {
  std::vector<std::string> ids;
  for (const std::string& line : FileLines(queue))
    if (auto r = JobRecordFromJsonLine(line)) ids.push_back(r->jobId);
  return ids;
}

// A rejected-records line: the record (it reads as one) and the reason.
struct RejectedLine {
  std::string jobId, reason;
};
inline std::vector<RejectedLine> RejectedLines(const std::filesystem::path& file) {
  std::vector<RejectedLine> out;
  for (const std::string& line : FileLines(file)) {
    const auto o = nlohmann::json::parse(line, nullptr, false);
    RejectedLine r;
    if (auto record = JobRecordFromJsonLine(line)) r.jobId = record->jobId;
    if (o.is_object() && o.contains("rejected_reason") && o["rejected_reason"].is_string())
      r.reason = o["rejected_reason"].get<std::string>();
    out.push_back(r);
  }
  return out;
}

// A disk that fills up, as the queue's write function: `room` bytes still
// fit (negative: no limit); a write beyond is cut short and the next one
// fails with ENOSPC, as a full file system does.
struct FillingDisk {
  std::atomic<long> room{-1};
  JobRecorder::WriteFunction write() {
    return [this](int fd, const void* data, std::size_t size) -> ssize_t {
      const long left = room.load();
      if (left < 0) return ::write(fd, data, size);
      if (left == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, std::size_t(left)));
      if (n > 0) room -= n;
      return n;
    };
  }
};

}  // namespace kvx::test
