#include "engine/report/job_recorder.h"

#include "core/station_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace kvx {

namespace fs = std::filesystem;

namespace {

// The name of a queue file without its ".jsonl".
std::string QueueStem(const fs::path& queueFile) {
  std::string name = queueFile.filename().string();
  if (name.size() > 6 && name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

}  // namespace

fs::path RejectedRecordsFile(const fs::path& queueFile) {
  return queueFile.parent_path() / (QueueStem(queueFile) + ".rejected.jsonl");
}

fs::path UnreadableLinesFile(const fs::path& queueFile) {
  return queueFile.parent_path() / (QueueStem(queueFile) + ".unreadable");
}

namespace {

// A record is about a kilobyte; a line longer than this is no record and is
// never held in memory.
constexpr std::size_t kMaxLine = 64 * 1024;
// Records sent in one go (one transaction on a database).
constexpr std::size_t kBatchRecords = 100;
// Lines looked at in one go (unreadable ones cost only their place).
constexpr std::size_t kBatchLines = 4096;
constexpr std::size_t kChunk = 64 * 1024;

using Fd = UniqueFd;

std::string ErrnoText(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// Every open of the queue's files is one of the two below, through the
// station folder's file rules (core/station_file.h): no link followed, no
// pipe blocking the open, anything but a regular file refused with what it
// is, a new file readable by its owner alone (and its group in a shared
// folder); an existing file keeps its mode.

// `flags`: O_RDONLY, or O_RDWR with O_APPEND / O_CREAT. Not open: `error`
// says why and errno is the open's (ENOENT for a file that is not there).
Fd OpenQueueFile(const fs::path& path, int flags, std::string& error) {
  OpenedFile file = OpenRegularFile(path, flags);
  if (!file) {
    error = file.message;
    errno = file.error.value();
  }
  return std::move(file.fd);
}

// A new file no other process made or linked there. The caller holds the
// queue's lock, so an existing one is a crash's leftover or something
// planted: it is removed (a link, not what it points to) and made anew.
Fd CreateExclusive(const fs::path& path, std::string& error) {
  OpenedFile file = CreateNewFile(path);
  if (!file && file.error == std::errc::file_exists) {
    ::unlink(path.c_str());
    file = CreateNewFile(path);
  }
  if (!file) error = file.message;
  return std::move(file.fd);
}

// The lock file held (flock) for the life of the object.
class QueueLock {
 public:
  QueueLock(const fs::path& path, std::string& error)
      : fd_(OpenQueueFile(path, O_RDWR | O_CREAT, error)) {
    if (fd_)
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  bool held() const { return bool(fd_); }

 private:
  Fd fd_;
};

bool WriteAll(const JobRecorder::WriteFunction& write, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write ? write(fd, data, size) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// Appends whole lines to a file so that they start on a line of their own
// and are either all there and on the disk, or not there at all: a last line
// a crash left without its end is ended first (it stays a line of its own,
// for the next reading to set aside), and an append that fails half way (a
// full disk) is cut off again.
class Appender {
 public:
  Appender(fs::path path, const JobRecorder::WriteFunction& write)
      : path_(std::move(path)), write_(write) {}
  ~Appender() {
    if (fd_ && !committed_) {
      while (::ftruncate(fd_.get(), size_) != 0 && errno == EINTR) {
      }
    }
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  bool open(std::string& error) {
    fd_ = OpenQueueFile(path_, O_RDWR | O_APPEND | O_CREAT, error);
    if (!fd_) return false;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      error = ErrnoText(path_, errno);
      fd_ = Fd();
      return false;
    }
    size_ = st.st_size;
    char last = '\n';
    if (size_ > 0 && ::pread(fd_.get(), &last, 1, size_ - 1) == 1 && last != '\n') torn_ = true;
    return true;
  }

  void write(const char* data, std::size_t size) {
    if (!error_.empty()) return;
    if (torn_) {
      torn_ = false;
      if (!WriteAll(write_, fd_.get(), "\n", 1)) return fail();
    }
    if (!WriteAll(write_, fd_.get(), data, size)) fail();
  }
  void write(const std::string& text) { write(text.data(), text.size()); }

  // Bytes [begin, end) of `source`.
  void copy(int source, off_t begin, off_t end) {
    std::vector<char> buffer(kChunk);
    while (begin < end && error_.empty()) {
      const std::size_t want = std::min<std::size_t>(buffer.size(), std::size_t(end - begin));
      const ssize_t n = ::pread(source, buffer.data(), want, begin);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = "reading the queue: " + std::string(n < 0 ? std::strerror(errno) : "it shrank");
        return;
      }
      write(buffer.data(), std::size_t(n));
      begin += n;
    }
  }

  // Flushed to the disk; empty, or why the lines are not there.
  std::string commit() {
    if (error_.empty() && ::fsync(fd_.get()) != 0) fail();
    if (!error_.empty()) return error_;
    if (size_ == 0) SyncFolderOf(path_);
    committed_ = true;
    return {};
  }

 private:
  void fail() {
    if (error_.empty()) error_ = ErrnoText(path_, errno);
  }

  fs::path path_;
  const JobRecorder::WriteFunction& write_;
  Fd fd_;
  off_t size_ = 0;
  bool torn_ = false;
  bool committed_ = false;
  std::string error_;
};

// One line of a queue file.
struct QueueLine {
  off_t begin = 0, end = 0;  // its bytes, the '\n' included when it has one
  bool ended = false;        // it has its '\n'
  bool tooLong = false;      // longer than kMaxLine: `text` is empty
  std::string text;          // without the '\n'
};

// Reads a file a line at a time with a fixed buffer, from any offset.
class LineReader {
 public:
  LineReader(int fd, off_t from) : fd_(fd), pos_(from), buffer_(kChunk) {}

  bool next(QueueLine& line) {
    line.begin = pos_;
    line.text.clear();
    line.tooLong = false;
    line.ended = false;
    bool any = false;
    for (;;) {
      if (at_ == size_) {
        const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at_ = 0;
        size_ = std::size_t(n);
      }
      const char* start = buffer_.data() + at_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', size_ - at_));
      const std::size_t take = newline ? std::size_t(newline - start) : size_ - at_;
      if (!line.tooLong) {
        if (line.text.size() + take > kMaxLine) {
          line.tooLong = true;
          std::string().swap(line.text);
        } else {
          line.text.append(start, take);
        }
      }
      any = true;
      at_ += take;
      pos_ += off_t(take);
      if (newline) {
        ++at_;
        ++pos_;
        line.ended = true;
        break;
      }
    }
    line.end = pos_;
    return any;
  }

 private:
  int fd_;
  off_t pos_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, size_ = 0;
};

bool Blank(const QueueLine& line) {
  return !line.tooLong && line.text.find_first_not_of(" \t\r") == std::string::npos;
}

std::optional<JobRecord> Parse(const QueueLine& line) {
  if (line.tooLong || Blank(line)) return std::nullopt;
  return JobRecordFromJsonLine(line.text);
}

// The whole records of an open queue file.
std::size_t CountRecords(int fd) {
  std::size_t n = 0;
  LineReader reader(fd, 0);
  QueueLine line;
  while (reader.next(line))
    if (Parse(line)) ++n;
  return n;
}

// How a record is named to the operator.
std::string Named(const JobRecord& r) {
  std::string name = "job record " + r.jobId + " (" + SlotName(r.job.slot);
  if (!r.job.serial.empty()) name += ", serial " + r.job.serial;
  return name + ")";
}

}  // namespace

JobRecorder::JobRecorder(ProductionBackend& backend, fs::path queueFile,
                         std::chrono::milliseconds retryPeriod)
    : backend_(backend),
      queueFile_(std::move(queueFile)),
      lockFile_(queueFile_.string() + ".lock"),
      rejectedFile_(RejectedRecordsFile(queueFile_)),
      unreadableFile_(UnreadableLinesFile(queueFile_)),
      retryPeriod_(retryPeriod) {
  if (retryPeriod_.count() > 0) retry_ = std::jthread([this](std::stop_token s) { retryLoop(s); });
}

JobRecorder::~JobRecorder() {
  if (retry_.joinable()) {
    retry_.request_stop();
    retry_.join();
  }
  // A last try for what only memory holds; what still cannot be saved is
  // said with the whole record, so that it survives in the operator's log.
  bool waiting;
  {
    std::lock_guard s(stateMutex_);
    waiting = !unsaved_.empty();
  }
  if (!waiting) return;
  {
    std::lock_guard send(sendMutex_);
    retryUnsaved();
  }
  for (const std::string& line : unsaved())
    problem("job record lost, it could be neither queued nor sent: " + line);
}

void JobRecorder::setWriteFunction(WriteFunction write) {
  std::lock_guard l(queueMutex_);
  write_ = std::move(write);
}

void JobRecorder::setProblemSink(ProblemSink sink) {
  std::vector<std::string> early;
  {
    std::lock_guard s(stateMutex_);
    sink_ = sink;
    if (sink) early.swap(unheard_);
  }
  // What the thread met before anyone listened (a queue set aside at start).
  for (const std::string& text : early) sink(text);
}

void JobRecorder::problem(const std::string& text, bool repeat) {
  ProblemSink sink;
  {
    std::lock_guard s(stateMutex_);
    lastError_ = text;
    if (!repeat && text == lastProblem_) return;
    lastProblem_ = text;
    sink = sink_;
    if (!sink && unheard_.size() < 100) unheard_.push_back(text);
  }
  if (sink) sink(text);
}

std::string JobRecorder::appendToQueue(const std::string& text) {
  std::lock_guard l(queueMutex_);
  std::string error;
  QueueLock lock(lockFile_, error);
  if (!lock.held()) return error;
  Appender queue(queueFile_, write_);
  if (!queue.open(error)) return error;
  queue.write(text);
  return queue.commit();
}

std::string JobRecorder::record(const JobRecord& record) {
  const std::string error = appendToQueue(JobRecordToJsonLine(record) + "\n");
  if (!error.empty()) {
    {
      std::lock_guard s(stateMutex_);
      unsaved_.push_back(record);
    }
    const std::string text = Named(record) + " not queued: " + error +
                             "; it is kept in memory and queued or sent as soon as it can be";
    problem(text);
    // Sent straight away where the backend takes it.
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
  if (error.empty()) return {};
  return Named(record) + " not queued: " + error;
}

void JobRecorder::retryUnsaved() {
  std::vector<JobRecord> waiting;
  {
    std::lock_guard s(stateMutex_);
    waiting.swap(unsaved_);
  }
  if (waiting.empty()) return;
  std::vector<JobRecord> still;
  for (JobRecord& r : waiting) {
    if (appendToQueue(JobRecordToJsonLine(r) + "\n").empty())
      problem(Named(r) + " is queued now");
    else
      still.push_back(std::move(r));
  }
  std::vector<JobRecord> keep;
  if (!still.empty()) {
    // The disk still takes nothing: straight to the backend.
    const JobStoreOutcome out = backend_.storeJobs(still);
    std::vector<std::pair<JobRecord, std::string>> refused;
    for (std::size_t i = 0; i < still.size(); ++i) {
      if (i >= out.handled)
        keep.push_back(still[i]);
      else if (!out.refusals[i].empty())
        refused.emplace_back(still[i], out.refusals[i]);
      else
        problem(Named(still[i]) + " is stored by the database");
    }
    if (!refused.empty() && !rejectRecords(refused).empty())
      for (auto& [r, reason] : refused) keep.push_back(r);
  }
  std::lock_guard s(stateMutex_);
  unsaved_.insert(unsaved_.begin(), keep.begin(), keep.end());
}

std::string JobRecorder::rejectRecords(
    const std::vector<std::pair<JobRecord, std::string>>& refused) {
  std::lock_guard l(queueMutex_);
  std::string error;
  QueueLock lock(lockFile_, error);
  if (!lock.held()) return error;
  // A record the file already holds (a pass cut short by a crash, or the
  // other process of the folder) is not written twice.
  std::set<std::string> ids, present;
  for (const auto& [r, reason] : refused) ids.insert(r.jobId);
  if (Fd in = OpenQueueFile(rejectedFile_, O_RDONLY, error); in) {
    LineReader reader(in.get(), 0);
    QueueLine line;
    while (reader.next(line)) {
      if (line.tooLong) continue;
      const auto o = nlohmann::json::parse(line.text, nullptr, false);
      if (o.is_object() && o.contains("job_id") && o["job_id"].is_string() &&
          ids.count(o["job_id"].get<std::string>()))
        present.insert(o["job_id"].get<std::string>());
    }
  } else if (errno != ENOENT) {
    return error;
  }
  error.clear();
  Appender out(rejectedFile_, write_);
  if (!out.open(error)) return error;
  const std::string now = LocalIsoTimestamp();
  for (const auto& [r, reason] : refused) {
    if (present.count(r.jobId)) continue;
    present.insert(r.jobId);
    nlohmann::json o = nlohmann::json::parse(JobRecordToJsonLine(r));
    o["rejected_reason"] = reason;
    o["rejected_at"] = now;
    out.write(o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  error = out.commit();
  if (!error.empty()) return error;
  for (const auto& [r, reason] : refused)
    problem(Named(r) + " refused by the database: " + reason + "; it is kept in " +
            rejectedFile_.string() + " and not sent again");
  return {};
}

std::size_t JobRecorder::flush() {
  return flushQueue(true);
}

std::size_t JobRecorder::flushQueue(bool count) {
  std::lock_guard send(sendMutex_);
  retryUnsaved();
  std::size_t inMemory;
  {
    std::lock_guard s(stateMutex_);
    inMemory = unsaved_.size();
  }
  // Nothing queued (the usual case): no lock file, no reading. A record
  // queued after this look wakes another flush.
  struct stat st {};
  if (::lstat(queueFile_.c_str(), &st) != 0 && errno == ENOENT) return inMemory;
  {
    // Whatever is queued now goes in this send.
    std::lock_guard w(wakeMutex_);
    wakeRequested_ = false;
  }
  Fd in;
  struct stat inStat {};
  {
    std::lock_guard l(queueMutex_);
    std::string error;
    QueueLock lock(lockFile_, error);
    if (lock.held()) in = OpenQueueFile(queueFile_, O_RDONLY, error);
    if (!in) {
      if (lock.held() && errno == ENOENT) return inMemory;
      problem("job records cannot be sent: " + error, false);
      return inMemory + 1;
    }
    ::fstat(in.get(), &inStat);
  }

  // Everything before `done` is stored, refused (and in the rejected file)
  // or no record; it leaves the queue at the end.
  off_t done = 0;
  for (;;) {
    struct Item {
      off_t begin, end;
      bool record;
    };
    std::vector<Item> items;
    std::vector<JobRecord> records;
    {
      std::lock_guard l(queueMutex_);
      std::string error;
      QueueLock lock(lockFile_, error);
      LineReader reader(in.get(), done);
      QueueLine line;
      while (records.size() < kBatchRecords && items.size() < kBatchLines && reader.next(line)) {
        std::optional<JobRecord> r = Parse(line);
        items.push_back({line.begin, line.end, bool(r)});
        if (r) records.push_back(std::move(*r));
      }
    }
    if (items.empty()) break;
    // Sent without holding the queue, so jobs that end meanwhile queue at once.
    JobStoreOutcome out;
    if (!records.empty()) {
      out = backend_.storeJobs(records);
      std::lock_guard s(stateMutex_);
      reachable_ = out.error.empty();
      lastError_ = out.error;
    }
    std::vector<std::pair<JobRecord, std::string>> refused;
    off_t reach = done, firstRefused = -1;
    bool stopped = false;
    std::size_t r = 0;
    for (const Item& item : items) {
      if (item.record) {
        if (r >= out.handled) {
          stopped = true;
          break;
        }
        if (!out.refusals[r].empty()) {
          if (firstRefused < 0) firstRefused = item.begin;
          refused.emplace_back(std::move(records[r]), out.refusals[r]);
        }
        ++r;
      }
      reach = item.end;
    }
    if (!refused.empty()) {
      const std::string error = rejectRecords(refused);
      if (!error.empty()) {
        // They stay queued, and with them everything after them.
        problem(std::to_string(refused.size()) +
                " job record(s) refused by the database cannot be set aside: " + error +
                "; they stay in " + queueFile_.string());
        reach = firstRefused;
        stopped = true;
      }
    }
    done = reach;
    if (stopped) break;
  }

  // The handled part leaves the queue: its unreadable lines go aside, the
  // rest of the queue (with what was appended meanwhile) is rewritten.
  std::lock_guard l(queueMutex_);
  std::string error;
  QueueLock lock(lockFile_, error);
  if (!lock.held()) {
    problem("job records cannot be sent: " + error);
    return inMemory + 1;
  }
  struct stat now {};
  const bool same = ::lstat(queueFile_.c_str(), &now) == 0 && now.st_ino == inStat.st_ino &&
                    now.st_dev == inStat.st_dev && now.st_size >= done;
  auto counted = [&]() -> std::size_t {
    if (!count) return inMemory + 1;
    Fd current = OpenQueueFile(queueFile_, O_RDONLY, error);
    return inMemory + (current ? CountRecords(current.get()) : 0);
  };
  // Another process of the folder rewrote the queue meanwhile: what was
  // sent from here is sent again by the next pass, which the job ids make
  // harmless.
  if (!same) return counted();
  if (done == 0) {
    // An append that failed on a full disk leaves the file it made empty.
    if (now.st_size == 0) {
      ::unlink(queueFile_.c_str());
      return inMemory;
    }
    return counted();
  }

  std::size_t aside = 0;
  {
    Appender unreadable(unreadableFile_, write_);
    bool opened = false;
    LineReader reader(in.get(), 0);
    QueueLine line;
    while (reader.next(line) && line.begin < done) {
      if (Blank(line) || Parse(line)) continue;
      if (!opened && !(opened = unreadable.open(error))) break;
      unreadable.copy(in.get(), line.begin, line.end);
      if (!line.ended) unreadable.write("\n", 1);
      ++aside;
    }
    if (opened) error = unreadable.commit();
    if (!error.empty()) {
      problem("unreadable lines of " + queueFile_.string() + " cannot be set aside: " + error +
              "; they stay in the queue");
      return counted();
    }
  }

  const off_t end = now.st_size;
  const fs::path temp = queueFile_.string() + ".tmp";
  std::size_t left = 0;
  if (end > done) {
    Fd out = CreateExclusive(temp, error);
    bool ok = bool(out);
    if (ok) {
      ::fchmod(out.get(), now.st_mode & 07777);
      std::vector<char> buffer(kChunk);
      for (off_t at = done; ok && at < end;) {
        const ssize_t n = ::pread(in.get(), buffer.data(),
                                  std::min<std::size_t>(buffer.size(), std::size_t(end - at)), at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && WriteAll(write_, out.get(), buffer.data(), std::size_t(n));
        if (!ok) error = ErrnoText(temp, n == 0 ? EIO : errno);
        at += n > 0 ? n : 0;
      }
      if (ok && ::fsync(out.get()) != 0) {
        ok = false;
        error = ErrnoText(temp, errno);
      }
      if (ok && std::rename(temp.c_str(), queueFile_.c_str()) != 0) {
        ok = false;
        error = ErrnoText(queueFile_, errno);
      }
      if (!ok) ::unlink(temp.c_str());
    }
    if (!ok) {
      // Should the rewrite fail, the sent records stay queued and go again
      // later, which the job ids make harmless.
      problem(queueFile_.string() + " cannot be rewritten without the records sent: " + error +
              "; they stay queued and are sent again");
      return counted();
    }
    SyncFolderOf(queueFile_);
    if (count) {
      Fd rest = OpenQueueFile(queueFile_, O_RDONLY, error);
      left = rest ? CountRecords(rest.get()) : 0;
    } else {
      left = 1;
    }
  } else {
    ::unlink(queueFile_.c_str());
    SyncFolderOf(queueFile_);
  }
  if (aside > 0)
    problem(std::to_string(aside) + " unreadable line(s) of " + queueFile_.string() +
            " set aside in " + unreadableFile_.string());
  return inMemory + left;
}

std::size_t JobRecorder::queued() {
  std::lock_guard l(queueMutex_);
  std::string error;
  QueueLock lock(lockFile_, error);
  Fd in = OpenQueueFile(queueFile_, O_RDONLY, error);
  return in ? CountRecords(in.get()) : 0;
}

std::vector<std::string> JobRecorder::unsaved() const {
  std::lock_guard s(stateMutex_);
  std::vector<std::string> lines;
  for (const JobRecord& r : unsaved_) lines.push_back(JobRecordToJsonLine(r));
  return lines;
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
    if (flushQueue(false) == 0) {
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
