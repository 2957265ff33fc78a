// The job-record queue of a station folder: whatever happens to the disk,
// the backend or the process, every finished job ends up exactly once as a
// stored row, a line of the rejected-records file, or a line of the queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "config/config_test_support.h"
#include "engine/report/job_recorder.h"
#include "support/file_modes.h"
#include "support/job_queue_files.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::TempDir;

// A date no calendar has: the database refuses the record for it.
constexpr const char* kBadDate = "2026-13-45T02:00:00+0100";

JobRecord Job(const std::string& id, const std::string& finishedAt = "2026-12-13T02:00:00+0100") {
  JobRecord r;
  r.jobId = id;
  r.station = "line-3";
  r.finishedAt = finishedAt;
  r.job.slot = 2;
  r.job.portKey = "Port-1-1.3";
  r.job.devicePath = "sim:2";
  r.job.colour = "blue";
  r.job.text = "Finished";
  r.job.serial = "S-" + id;
  return r;
}

// A database as far as the queue sees one: it can be down, it refuses a
// record with an impossible date, and keeps one row per job id. All records
// of one recordJobs call are one transaction, as on the real server.
class Database final : public ProductionBackend {
 public:
  std::string describe() const override { return "test database"; }
  SerialTake takeSerial(const std::string&, std::int32_t) override { return {1, {}}; }
  std::string recordJobs(const std::vector<JobRecord>& records) override {
    sending();
    std::lock_guard l(m);
    if (!up) return "test database down";
    for (const auto& r : records)
      if (r.finishedAt == kBadDate) return "date/time field value out of range";
    for (const auto& r : records) rows.insert(r.jobId);
    if (std::exchange(downAfterSend, false)) up = false;
    return {};
  }
  JobStoreOutcome storeJobs(const std::vector<JobRecord>& records) override {
    sending();
    std::lock_guard l(m);
    JobStoreOutcome out;
    if (!up) {
      out.error = "test database down";
      return out;
    }
    for (const auto& r : records) {
      if (r.finishedAt == kBadDate) {
        out.refusals.push_back("date/time field value out of range: \"" + r.finishedAt + "\"");
      } else {
        out.refusals.emplace_back();
        rows.insert(r.jobId);
      }
    }
    out.handled = records.size();
    if (std::exchange(downAfterSend, false)) up = false;
    return out;
  }
  bool reachable() override {
    std::lock_guard l(m);
    return up;
  }
  void setUp(bool value) {
    std::lock_guard l(m);
    up = value;
  }
  // Runs once, at the next send.
  void sending() {
    if (auto f = std::exchange(duringSend, nullptr)) f();
  }
  std::function<void()> duringSend;
  bool downAfterSend = false;  // the link goes once this send is answered
  std::mutex m;
  bool up = true;
  std::set<std::string> rows;
};

// One station folder, its recorder, and every job it finished.
struct Station {
  TempDir dir;
  Database db;
  test::FillingDisk disk;
  fs::path queue = dir / kJobQueueFileName;
  std::vector<std::string> finished;
  std::mutex problemMutex;
  std::vector<std::string> problems;
  // Last: it tells `problems` up to its end.
  std::unique_ptr<JobRecorder> recorder;

  Station() { start(); }
  void start() {
    recorder = std::make_unique<JobRecorder>(db, queue, std::chrono::milliseconds(0));
    recorder->setWriteFunction(disk.write());
    recorder->setProblemSink([this](const std::string& p) {
      std::lock_guard l(problemMutex);
      problems.push_back(p);
    });
  }
  // A job ends; its record is handed over. What the recorder answered.
  std::string finish(const JobRecord& r) {
    finished.push_back(r.jobId);
    return recorder->record(r);
  }
  bool said(const std::string& text) {
    std::lock_guard l(problemMutex);
    for (const std::string& p : problems)
      if (p.find(text) != std::string::npos) return true;
    return false;
  }
  // Every finished job is exactly one row, one rejected line, one queued
  // record or one record in memory.
  void expectEveryJobOnce() {
    std::map<std::string, int> places;
    for (const std::string& id : db.rows) ++places[id];
    for (const auto& r : test::RejectedLines(recorder->rejectedFile())) ++places[r.jobId];
    for (const std::string& id : test::QueuedIds(queue)) ++places[id];
    for (const std::string& line : recorder->unsaved())
      if (auto r = JobRecordFromJsonLine(line)) ++places[r->jobId];
    for (const std::string& id : finished) EXPECT_EQ(places[id], 1) << "job " << id;
    EXPECT_EQ(places.size(), finished.size());
  }
};

struct QueueCase {
  const char* name;
  std::function<void(Station&)> run;
  std::function<void(Station&)> check;
};

TEST(JobQueue, NoRecordIsLostAcrossATornLineAFullDiskAndARefusedRecord) {
  const QueueCase cases[] = {
      {"a torn last line (a crash while appending) is set aside, not glued to",
       [](Station& s) {
         s.db.setUp(false);
         ASSERT_EQ(s.finish(Job("a")), "");
         // Killed while appending the next record.
         std::ofstream(s.queue, std::ios::app) << JobRecordToJsonLine(Job("killed")).substr(0, 40);
         s.recorder.reset();
         s.start();
         ASSERT_EQ(s.finish(Job("b")), "");
         EXPECT_EQ(s.recorder->queued(), 2u);
         s.db.setUp(true);
       },
       [](Station& s) {
         const auto aside = test::FileLines(s.recorder->unreadableFile());
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(aside[0], JobRecordToJsonLine(Job("killed")).substr(0, 40));
         EXPECT_TRUE(s.said("set aside in " + s.recorder->unreadableFile().string()));
       }},
      {"the disk fills in the middle of a record while the database is down",
       [](Station& s) {
         s.db.setUp(false);
         ASSERT_EQ(s.finish(Job("a")), "");
         s.disk.room = 40;  // part of the next line fits
         const std::string error = s.finish(Job("b"));
         EXPECT_NE(error.find("not queued"), std::string::npos) << error;
         EXPECT_NE(error.find(strerror(ENOSPC)), std::string::npos) << error;
         // Said at once, not at the next start.
         EXPECT_TRUE(s.said("job record b (Port-3, serial S-b) not queued"));
         EXPECT_NE(s.finish(Job("c")), "");
         // The queue holds only whole records: the cut line is gone again.
         for (const std::string& line : test::FileLines(s.queue))
           EXPECT_TRUE(JobRecordFromJsonLine(line)) << line;
         s.expectEveryJobOnce();  // b and c wait in memory
         EXPECT_EQ(s.recorder->unsaved().size(), 2u);
         s.disk.room = -1;
         ASSERT_EQ(s.finish(Job("d")), "");
         EXPECT_TRUE(s.said("job record b (Port-3, serial S-b) is queued now"));
         EXPECT_EQ(s.recorder->queued(), 4u);
         s.db.setUp(true);
       },
       [](Station& s) { EXPECT_FALSE(fs::exists(s.recorder->unreadableFile())); }},
      {"a full disk while the database takes records: sent straight away",
       [](Station& s) {
         s.disk.room = 0;
         EXPECT_NE(s.finish(Job("a")), "");
         EXPECT_TRUE(s.said("job record a (Port-3, serial S-a) is stored by the database"));
         EXPECT_EQ(s.db.rows.count("a"), 1u);
         s.disk.room = -1;
       },
       {}},
      {"a refused record moves aside with the reason and holds nothing back",
       [](Station& s) {
         s.db.setUp(false);
         ASSERT_EQ(s.finish(Job("a")), "");
         ASSERT_EQ(s.finish(Job("bad", kBadDate)), "");
         ASSERT_EQ(s.finish(Job("c")), "");
         s.db.setUp(true);
         EXPECT_EQ(s.recorder->flush(), 0u);
         EXPECT_EQ(s.db.rows, (std::set<std::string>{"a", "c"}));
         ASSERT_EQ(s.finish(Job("d")), "");
         EXPECT_EQ(s.db.rows.count("d"), 1u);
       },
       [](Station& s) {
         const auto rejected = test::RejectedLines(s.recorder->rejectedFile());
         ASSERT_EQ(rejected.size(), 1u);
         EXPECT_EQ(rejected[0].jobId, "bad");
         EXPECT_NE(rejected[0].reason.find("out of range"), std::string::npos);
         EXPECT_TRUE(s.said("job record bad (Port-3, serial S-bad) refused by the database"));
         EXPECT_TRUE(s.said(s.recorder->rejectedFile().string()));
       }},
      {"a record refused while the rejected file cannot be written stays queued",
       [](Station& s) {
         s.db.setUp(false);
         ASSERT_EQ(s.finish(Job("a")), "");
         ASSERT_EQ(s.finish(Job("bad", kBadDate)), "");
         ASSERT_EQ(s.finish(Job("c")), "");
         fs::create_directory(s.recorder->rejectedFile());
         s.db.setUp(true);
         // bad waits, and c after it (stored already: sent again, harmlessly).
         EXPECT_EQ(s.recorder->flush(), 2u);
         EXPECT_TRUE(s.said("cannot be set aside"));
         EXPECT_EQ(test::QueuedIds(s.queue), (std::vector<std::string>{"bad", "c"}));
         fs::remove(s.recorder->rejectedFile());
       },
       [](Station& s) { EXPECT_EQ(test::RejectedLines(s.recorder->rejectedFile()).size(), 1u); }},
      {"unreadable lines anywhere in the queue are kept aside as they were",
       [](Station& s) {
         s.db.setUp(false);
         ASSERT_EQ(s.finish(Job("a")), "");
         {
           std::ofstream out(s.queue, std::ios::app);
           out << "{\"job_id\": \"half\"}\n"
               << "not a record\n"
               << std::string(200'000, 'x');
         }
         ASSERT_EQ(s.finish(Job("b")), "");
         s.db.setUp(true);
       },
       [](Station& s) {
         const auto aside = test::FileLines(s.recorder->unreadableFile());
         ASSERT_EQ(aside.size(), 3u);
         EXPECT_EQ(aside[0], "{\"job_id\": \"half\"}");
         EXPECT_EQ(aside[1], "not a record");
         EXPECT_EQ(aside[2], std::string(200'000, 'x'));
       }},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    c.run(s);
    EXPECT_EQ(s.recorder->flush(), 0u) << s.recorder->lastError();
    s.expectEveryJobOnce();
    EXPECT_FALSE(fs::exists(s.queue));
    if (c.check) c.check(s);
  }
}

// A real file system that fills up: a small tmpfs as the station folder,
// the database down, jobs ending while the disk is full. Needs root (to
// mount); skipped otherwise.
TEST(JobQueue, ARealFullDiskLosesNoRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mountPoint;
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};

  Database db;
  db.setUp(false);
  const fs::path queue = mountPoint / kJobQueueFileName;
  std::vector<std::string> problems;
  std::set<std::string> finished;
  // Records of a few kilobytes, so that each needs pages of its own.
  auto big = [](int k) {
    JobRecord r = Job("job" + std::to_string(k));
    r.job.text = std::string(3000, 't');
    return r;
  };
  {
    JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
    recorder.setProblemSink([&](const std::string& p) { problems.push_back(p); });
    for (int k = 0; k < 3; ++k) {
      finished.insert("job" + std::to_string(k));
      ASSERT_EQ(recorder.record(big(k)), "");
    }
    // Something else fills the disk.
    {
      std::ofstream filler(mountPoint / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
    }
    for (int k = 3; k < 9; ++k) {
      finished.insert("job" + std::to_string(k));
      recorder.record(big(k));
    }
    EXPECT_FALSE(problems.empty());
    fs::remove(mountPoint / "filler");
    db.setUp(true);
    EXPECT_EQ(recorder.flush(), 0u) << recorder.lastError();
  }
  EXPECT_EQ(db.rows, finished);
  EXPECT_FALSE(fs::exists(queue));
}

// Files planted in the station folder: a link is not followed, a pipe does
// not block, anything but a regular file is refused with what it is.
TEST(JobQueue, PlantedLinksAndPipesAreRefusedNotFollowed) {
  struct Plant {
    const char* name;
    const char* at;    // which of the queue's files
    const char* what;  // "link", "fifo" or "folder"
    const char* said;
  } plants[] = {
      {"the queue a link to another file", "", "link", "symbolic link"},
      {"the lock a link to another file", ".lock", "link", "symbolic link"},
      {"the queue a named pipe", "", "fifo", "named pipe"},
      {"the queue a folder", "", "folder", "is a folder"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    TempDir dir, elsewhere;
    const fs::path queue = dir / kJobQueueFileName;
    const fs::path target = elsewhere / "precious";
    test::WriteBytes(target, "precious\n");
    const fs::path planted = queue.string() + p.at;
    int reader = -1;
    if (std::string(p.what) == "link") fs::create_symlink(target, planted);
    if (std::string(p.what) == "folder") fs::create_directory(planted);
    if (std::string(p.what) == "fifo") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
      // A reader, so that a station that opened it anyway would not hang
      // this test but write into the pipe.
      reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
    }
    Database db;
    db.setUp(false);
    {
      JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
      const std::string error = recorder.record(Job("a"));
      EXPECT_NE(error.find(p.said), std::string::npos) << error;
      EXPECT_EQ(recorder.unsaved().size(), 1u);
    }
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the record went into the pipe";
      ::close(reader);
    }
    EXPECT_EQ(test::ReadBytes(target), "precious\n");
  }
}

// Appends a record to the queue file the way the other process of the
// folder would, while `db` is being sent to, and takes the database away
// once that send is answered: the queue is then rewritten with that record
// left in it.
void AppendWhileSending(Database& db, const fs::path& queue, const std::string& id) {
  db.duringSend = [queue, id] {
    std::ofstream(queue, std::ios::app) << JobRecordToJsonLine(Job(id)) << "\n";
  };
  db.downAfterSend = true;
}

// The rewrite's temporary file: a link planted under its name is replaced,
// never written through (a root station would write JSON into its target).
TEST(JobQueue, ALinkPlantedAsTheTemporaryFileIsNotWrittenThrough) {
  TempDir dir, elsewhere;
  const fs::path queue = dir / kJobQueueFileName;
  const fs::path target = elsewhere / "precious";
  test::WriteBytes(target, "precious\n");
  fs::create_symlink(target, queue.string() + ".tmp");
  Database db;
  db.setUp(false);
  JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
  ASSERT_EQ(recorder.record(Job("a")), "");
  db.setUp(true);
  AppendWhileSending(db, queue, "other");
  EXPECT_EQ(recorder.flush(), 1u) << recorder.lastError();
  EXPECT_EQ(test::ReadBytes(target), "precious\n");
  EXPECT_EQ(test::QueuedIds(queue), std::vector<std::string>{"other"});
  db.setUp(true);
  EXPECT_EQ(recorder.flush(), 0u) << recorder.lastError();
  EXPECT_EQ(db.rows, (std::set<std::string>{"a", "other"}));
}

// New files are their owner's alone whatever the umask; a queue the
// operator gave another mode keeps it when it is rewritten.
TEST(JobQueue, NewFilesAreTheOwnersAloneAndAnExistingModeStays) {
  TempDir dir;
  const fs::path queue = dir / kJobQueueFileName;
  Database db;
  db.setUp(false);
  const mode_t oldMask = ::umask(022);
  JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
  ASSERT_EQ(recorder.record(Job("a")), "");
  ASSERT_EQ(recorder.record(Job("bad", kBadDate)), "");
  ::umask(oldMask);
  EXPECT_EQ(ModeOf(queue), 0600u);
  EXPECT_EQ(ModeOf(queue.string() + ".lock"), 0600u);
  ::chmod(queue.c_str(), 0640);
  db.setUp(true);
  AppendWhileSending(db, queue, "other");
  EXPECT_EQ(recorder.flush(), 1u) << recorder.lastError();
  EXPECT_EQ(ModeOf(queue), 0640u);
  EXPECT_EQ(ModeOf(recorder.rejectedFile()), 0600u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVX_SANITIZED 1
#endif
#endif

// A huge damaged queue (records, then one long line that never ends) is read
// a piece at a time: the peak memory of the process hardly grows, the
// records before the damage are sent, the damage is kept aside whole, and
// the run's own record is not glued to it. KVX_HUGE_QUEUE_MIB sets the size
// of the damage (32 MiB by default; a larger one is for measuring by hand).
TEST(JobQueue, AHugeQueueIsReadInBoundedMemory) {
  long mib = 32;
  if (const char* env = std::getenv("KVX_HUGE_QUEUE_MIB")) mib = std::max(1L, std::atol(env));
  TempDir dir;
  const fs::path queue = dir / kJobQueueFileName;
  constexpr int kRecords = 2000;
  {
    std::ofstream out(queue, std::ios::binary);
    for (int k = 0; k < kRecords; ++k)
      out << JobRecordToJsonLine(Job("q" + std::to_string(k))) << "\n";
    const std::string piece(1 << 20, 'x');
    for (long i = 0; i < mib; ++i) out << piece;
  }
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  Database db;
  {
    JobRecorder recorder(db, queue, std::chrono::milliseconds(0));
    ASSERT_EQ(recorder.record(Job("this-run")), "");
    EXPECT_EQ(recorder.flush(), 0u) << recorder.lastError();
  }
  ::getrusage(RUSAGE_SELF, &after);
  const long growthKiB = after.ru_maxrss - before.ru_maxrss;
  RecordProperty("peak_rss_growth_kib", std::to_string(growthKiB));
  EXPECT_EQ(db.rows.size(), std::size_t(kRecords + 1));
  EXPECT_EQ(db.rows.count("this-run"), 1u);
  EXPECT_FALSE(fs::exists(queue));
  EXPECT_EQ(fs::file_size(UnreadableLinesFile(queue)), std::uintmax_t(mib) * (1 << 20) + 1);
#ifndef KVX_SANITIZED
  // The damage is many times this; a sanitizer's quarantine keeps freed
  // buffers and is left out.
  EXPECT_LT(growthKiB, 8 * 1024) << "peak memory grew by " << growthKiB << " KiB";
#endif
}

}  // namespace
}  // namespace kvx
