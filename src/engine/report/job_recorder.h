#pragma once
// Hands finished jobs to a production backend without ever losing one: each
// record is first appended to a queue file in the station folder (fsync),
// then sent; it leaves the queue only once the backend has stored it. While
// the backend cannot be reached the queue grows; a thread of the recorder
// sends it again every retry period, and the next start of the station sends
// what a crash left behind. The backend ignores a record whose job id it
// already has, so a resend after a lost answer never makes a second row.
//
// One station folder is one station: two processes on one folder take turns
// on the queue through a lock file beside it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/report/production_backend.h"

namespace kvx {

inline constexpr const char* kJobQueueFileName = "kvx-job-queue.jsonl";

class JobRecorder {
 public:
  // `retryPeriod` zero: no thread, sending happens only in record() and
  // flush().
  JobRecorder(ProductionBackend& backend, std::filesystem::path queueFile,
              std::chrono::milliseconds retryPeriod);
  ~JobRecorder();
  JobRecorder(const JobRecorder&) = delete;
  JobRecorder& operator=(const JobRecorder&) = delete;

  // Queues the record (crash-safe) and tries to send the queue. Empty once
  // the record is at least queued; else why it could not even be queued.
  std::string record(const JobRecord& record);

  // Sends what is queued; returns how many records are still queued (an
  // unreadable queue file counts as one).
  std::size_t flush();

  // Records in the queue file.
  std::size_t queued();

  // What the last contact with the backend showed: nullopt before any.
  std::optional<bool> lastReachable() const;
  // The reason of the last failed send (empty after a good one).
  std::string lastError() const;

  const std::filesystem::path& queueFile() const { return queueFile_; }

 private:
  void retryLoop(std::stop_token stop);

  ProductionBackend& backend_;
  std::filesystem::path queueFile_;
  std::filesystem::path lockFile_;
  std::chrono::milliseconds retryPeriod_;
  std::mutex queueMutex_;  // the queue file, within this process
  std::mutex sendMutex_;   // one send at a time
  mutable std::mutex stateMutex_;
  std::optional<bool> reachable_;
  std::string lastError_;
  std::mutex wakeMutex_;
  std::condition_variable_any wake_;
  bool wakeRequested_ = false;  // under wakeMutex_
  std::jthread retry_;  // last: stops before the members it uses go
};

}  // namespace kvx
