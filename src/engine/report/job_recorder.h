#pragma once
// Hands finished jobs to a production backend without ever losing one: each
// record is first appended to a queue file in the station folder (fsync),
// then sent; it leaves the queue only once the backend has stored it. While
// the backend cannot be reached the queue grows; a thread of the recorder
// sends it again every retry period, and the next start of the station sends
// what a crash left behind. The backend ignores a record whose job id it
// already has, so a resend after a lost answer never makes a second row.
//
// Beside the queue (kvx-job-queue.jsonl):
//  - kvx-job-queue.rejected.jsonl: records the backend refused for what they
//    hold (a date past the calendar), each the record's own line with
//    "rejected_reason" and "rejected_at" added. They are never sent again;
//    a line put back into the queue by hand is.
//  - kvx-job-queue.unreadable: lines of the queue that are no record (a line
//    torn by a crash, a damaged file), as they were, one per line.
// Nothing is ever deleted: every finished job is a row of the backend, a
// line of one of these files, or a line of the queue. A record that cannot
// even be queued (a full disk, a folder that cannot be written) is kept in
// memory, said at once through the problem sink, and queued or sent as soon
// as it can be.
//
// The queue is read a line at a time (lines longer than any record are
// unreadable and copied aside in pieces), so a huge file costs time, never
// memory.
//
// One station folder is one station: two processes on one folder take turns
// on the queue through a lock file beside it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/report/production_backend.h"

namespace kvx {

inline constexpr const char* kJobQueueFileName = "kvx-job-queue.jsonl";

// The files beside a queue file "NAME.jsonl": "NAME.rejected.jsonl" and
// "NAME.unreadable".
std::filesystem::path RejectedRecordsFile(const std::filesystem::path& queueFile);
std::filesystem::path UnreadableLinesFile(const std::filesystem::path& queueFile);

class JobRecorder {
 public:
  // Every write to the queue's files goes through it: ::write by default;
  // tests stand in a disk that fills up.
  using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  // Told at once, on whichever thread met it, of every record that could not
  // be saved where it belongs (not queued, refused, set aside) and why.
  using ProblemSink = std::function<void(const std::string& problem)>;

  // `retryPeriod` zero: no thread, sending happens only in record() and
  // flush().
  JobRecorder(ProductionBackend& backend, std::filesystem::path queueFile,
              std::chrono::milliseconds retryPeriod);
  ~JobRecorder();
  JobRecorder(const JobRecorder&) = delete;
  JobRecorder& operator=(const JobRecorder&) = delete;

  // Set before the first record.
  void setWriteFunction(WriteFunction write);
  // The problems met before it was set are told to it at once.
  void setProblemSink(ProblemSink sink);

  // Queues the record (crash-safe: written and flushed to the disk before
  // this returns) and tries to send the queue. Empty once the record is
  // queued; else why it could not be (the record is then kept in memory and
  // queued later; the problem sink has been told).
  std::string record(const JobRecord& record);

  // Sends what is queued (and queues what waits in memory); returns how many
  // records are still waiting, in the queue or in memory.
  std::size_t flush();

  // Records in the queue file (its unreadable lines not counted).
  std::size_t queued();
  // Records that could not be queued and wait in memory, as queue lines.
  std::vector<std::string> unsaved() const;

  // What the last contact with the backend showed: nullopt before any.
  std::optional<bool> lastReachable() const;
  // The reason of the last failed send or save (empty after a good send).
  std::string lastError() const;

  const std::filesystem::path& queueFile() const { return queueFile_; }
  const std::filesystem::path& rejectedFile() const { return rejectedFile_; }
  const std::filesystem::path& unreadableFile() const { return unreadableFile_; }

 private:
  void retryLoop(std::stop_token stop);
  std::size_t flushQueue(bool count);
  // Appends `text` (whole lines) to `file` under the queue's locks; empty or
  // the reason.
  std::string appendToQueue(const std::string& text);
  void retryUnsaved();
  std::string rejectRecords(const std::vector<std::pair<JobRecord, std::string>>& refused);
  // Tells the sink; `repeat` false: not when the same was the last said.
  void problem(const std::string& text, bool repeat = true);

  ProductionBackend& backend_;
  std::filesystem::path queueFile_;
  std::filesystem::path lockFile_;
  std::filesystem::path rejectedFile_;
  std::filesystem::path unreadableFile_;
  std::chrono::milliseconds retryPeriod_;
  WriteFunction write_;
  ProblemSink sink_;
  std::mutex queueMutex_;  // the queue's files, within this process
  std::mutex sendMutex_;   // one send at a time
  mutable std::mutex stateMutex_;
  std::optional<bool> reachable_;
  std::string lastError_;
  std::string lastProblem_;
  std::vector<std::string> unheard_;  // problems met before a sink was set
  std::vector<JobRecord> unsaved_;    // under stateMutex_
  std::mutex wakeMutex_;
  std::condition_variable_any wake_;
  bool wakeRequested_ = false;  // under wakeMutex_
  std::jthread retry_;          // last: stops before the members it uses go
};

}  // namespace kvx
