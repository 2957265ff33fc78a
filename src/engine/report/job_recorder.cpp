#include "engine/report/job_recorder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace kvx {
namespace {

namespace fs = std::filesystem;

// The lock file held (flock) for the life of the object.
class QueueLock {
 public:
  explicit QueueLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~QueueLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string Errno(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

// The whole records of the queue file; a torn last line (a crash while
// appending) is left out.
std::vector<JobRecord> ReadQueue(const fs::path& path, bool& readable) {
  std::vector<JobRecord> records;
  readable = true;
  std::error_code ec;
  if (!fs::exists(path, ec)) return records;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    readable = false;
    return records;
  }
  std::string line;
  while (std::getline(in, line))
    if (auto r = JobRecordFromJsonLine(line)) records.push_back(std::move(*r));
  return records;
}

// Replaces the queue with `records`: temp file, fsync, rename.
std::string RewriteQueue(const fs::path& path, const std::vector<JobRecord>& records) {
  std::error_code ec;
  if (records.empty()) {
    if (fs::remove(path, ec); ec) return path.string() + ": " + ec.message();
    return {};
  }
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errno(temp);
  std::string text;
  for (const auto& r : records) text += JobRecordToJsonLine(r) + "\n";
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  const std::string error = ok ? std::string() : Errno(temp);
  ::close(fd);
  if (!ok) return error;
  if (std::rename(temp.c_str(), path.c_str()) != 0) return Errno(path);
  return {};
}

}  // namespace

JobRecorder::JobRecorder(ProductionBackend& backend, fs::path queueFile,
                         std::chrono::milliseconds retryPeriod)
    : backend_(backend),
      queueFile_(std::move(queueFile)),
      lockFile_(queueFile_.string() + ".lock"),
      retryPeriod_(retryPeriod) {
  if (retryPeriod_.count() > 0) retry_ = std::jthread([this](std::stop_token s) { retryLoop(s); });
}

JobRecorder::~JobRecorder() {
  if (retry_.joinable()) {
    retry_.request_stop();
    retry_.join();
  }
}

std::string JobRecorder::record(const JobRecord& record) {
  {
    std::lock_guard l(queueMutex_);
    QueueLock lock(lockFile_);
    std::string error;
    if (!lock.held()) {
      error = Errno(lockFile_);
    } else if (const int fd =
                   ::open(queueFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
               fd < 0) {
      error = Errno(queueFile_);
    } else {
      if (!WriteAll(fd, JobRecordToJsonLine(record) + "\n") || ::fsync(fd) != 0)
        error = Errno(queueFile_);
      ::close(fd);
    }
    if (!error.empty()) {
      std::lock_guard s(stateMutex_);
      lastError_ = "job record " + record.jobId + " not queued: " + error;
      return lastError_;
    }
  }
  // Sent by the thread, so a worker never waits for the network; without a
  // thread, here.
  if (retry_.joinable()) {
    {
      std::lock_guard l(wakeMutex_);
      wakeRequested_ = true;
    }
    wake_.notify_all();
  } else {
    flush();
  }
  return {};
}

std::size_t JobRecorder::flush() {
  std::lock_guard send(sendMutex_);
  // Nothing queued (the usual case): no lock file, no reading. A record
  // queued after this look wakes another flush.
  std::error_code ec;
  if (!fs::exists(queueFile_, ec) && !ec) return 0;
  {
    // Whatever is queued now goes in this send.
    std::lock_guard w(wakeMutex_);
    wakeRequested_ = false;
  }
  std::vector<JobRecord> pending;
  bool readable = true;
  {
    std::lock_guard l(queueMutex_);
    QueueLock lock(lockFile_);
    pending = ReadQueue(queueFile_, readable);
  }
  if (!readable) {
    std::lock_guard s(stateMutex_);
    lastError_ = queueFile_.string() + " cannot be read";
    return 1;
  }
  if (pending.empty()) return 0;
  // Sent without holding the queue, so jobs that end meanwhile queue at once.
  const std::string error = backend_.recordJobs(pending);
  {
    std::lock_guard s(stateMutex_);
    reachable_ = error.empty();
    lastError_ = error;
  }
  if (!error.empty()) return pending.size();
  std::set<std::string> sent;
  for (const auto& r : pending) sent.insert(r.jobId);
  std::lock_guard l(queueMutex_);
  QueueLock lock(lockFile_);
  std::vector<JobRecord> rest;
  for (auto& r : ReadQueue(queueFile_, readable))
    if (!sent.count(r.jobId)) rest.push_back(std::move(r));
  if (!readable) return 1;
  // Should the rewrite fail, the sent records stay queued and go again later,
  // which the job ids make harmless.
  const std::string rewrite = RewriteQueue(queueFile_, rest);
  if (!rewrite.empty()) {
    std::lock_guard s(stateMutex_);
    lastError_ = rewrite;
  }
  return rest.size();
}

std::size_t JobRecorder::queued() {
  std::lock_guard l(queueMutex_);
  QueueLock lock(lockFile_);
  bool readable = true;
  const auto records = ReadQueue(queueFile_, readable);
  return readable ? records.size() : 1;
}

std::optional<bool> JobRecorder::lastReachable() const {
  std::lock_guard s(stateMutex_);
  return reachable_;
}

std::string JobRecorder::lastError() const {
  std::lock_guard s(stateMutex_);
  return lastError_;
}

void JobRecorder::retryLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (flush() == 0) {
      // Nothing queued: look whether the backend is there, for the status.
      const bool up = backend_.reachable();
      std::lock_guard s(stateMutex_);
      reachable_ = up;
    }
    std::unique_lock l(wakeMutex_);
    wake_.wait_for(l, stop, retryPeriod_, [this] { return wakeRequested_; });
    wakeRequested_ = false;
  }
}

}  // namespace kvx
