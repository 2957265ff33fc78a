#include "engine/report/production_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "engine/report/job_recorder.h"
#include "engine/report/yield_report.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/kvx-backend-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

JobRecord Record(const std::string& id, int slot) {
  JobRecord r;
  r.jobId = id;
  r.station = "line-2";
  r.finishedAt = "2026-12-13T02:00:00+0100";
  r.job.slot = slot;
  r.job.portKey = "Port-1-1." + std::to_string(slot + 1);
  r.job.devicePath = "sim:" + std::to_string(slot);
  r.job.colour = "blue";
  r.job.text = "Finished, \"quoted\"\nsecond line";
  r.job.serial = "LINE000" + std::to_string(100 + slot);
  r.job.bin = 2;
  r.job.commands = 1234;
  return r;
}

// A backend whose reachability the test switches; it keeps what it stored
// by job id and counts every row it was sent.
class FakeBackend final : public ProductionBackend {
 public:
  std::string describe() const override { return "fake"; }
  SerialTake takeSerial(const std::string&, std::int32_t) override { return {1, {}}; }
  std::string recordJobs(const std::vector<JobRecord>& records) override {
    std::lock_guard l(m);
    if (!up) return "fake database down";
    for (const auto& r : records) {
      ++sent;
      stored.emplace(r.jobId, r);
    }
    return {};
  }
  bool reachable() override {
    std::lock_guard l(m);
    return up;
  }
  std::mutex m;
  bool up = true;
  int sent = 0;
  std::map<std::string, JobRecord> stored;
};

TEST(ProductionBackend, PasswordsNeverShowInTheDescription) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://kvx:s3cret@db.line:5432/prod", "postgresql://kvx:***@db.line:5432/prod"},
      {"postgresql://kvx@db.line/prod", "postgresql://kvx@db.line/prod"},
      {"postgresql://db.line/prod?password=s3cret&sslmode=require",
       "postgresql://db.line/prod?password=***&sslmode=require"},
      {"host=db.line user=kvx password=s3cret dbname=prod",
       "host=db.line user=kvx password=*** dbname=prod"},
      {"postgresql://kvx:s3cret@ss@db.line/prod", "postgresql://kvx:***@db.line/prod"},
      {"host=db user=kvx password='s3cret with blanks' dbname=prod",
       "host=db user=kvx password=*** dbname=prod"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedDatabaseUrl(c.url), c.shown) << c.url;
    EXPECT_EQ(MaskedDatabaseUrl(c.url).find("s3cret"), std::string::npos);
  }
}

TEST(ProductionBackend, RecordLineRoundTripAndTornLines) {
  const JobRecord r = Record("line-2-ab", 5);
  const std::string line = JobRecordToJsonLine(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto back = JobRecordFromJsonLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->jobId, r.jobId);
  EXPECT_EQ(back->job.text, r.job.text);
  EXPECT_EQ(back->job.serial, r.job.serial);
  EXPECT_EQ(back->job.commands, r.job.commands);
  EXPECT_FALSE(back->job.deviceSeconds);
  // A crash while appending leaves part of a line: it is no record.
  EXPECT_FALSE(JobRecordFromJsonLine(line.substr(0, line.size() / 2)));
  EXPECT_FALSE(JobRecordFromJsonLine(""));
  EXPECT_FALSE(JobRecordFromJsonLine("{\"job_id\": \"x\"}"));
}

TEST(JobRecorder, QueuesWhileDownSurvivesARestartAndSendsEachRecordOnce) {
  TempDir dir;
  const fs::path queue = dir.path / kJobQueueFileName;
  FakeBackend backend;
  backend.up = false;
  {
    JobRecorder recorder(backend, queue, std::chrono::milliseconds(0));
    EXPECT_EQ(recorder.record(Record("a", 0)), "");
    EXPECT_EQ(recorder.record(Record("b", 1)), "");
    EXPECT_EQ(recorder.queued(), 2u);
    EXPECT_EQ(recorder.lastReachable(), std::optional<bool>(false));
    EXPECT_NE(recorder.lastError().find("down"), std::string::npos);
  }
  // A station killed while appending leaves a torn last line behind.
  {
    std::ofstream torn(queue, std::ios::app);
    torn << JobRecordToJsonLine(Record("c", 2)).substr(0, 30);
  }
  JobRecorder again(backend, queue, std::chrono::milliseconds(0));
  EXPECT_EQ(again.queued(), 2u);
  {
    std::lock_guard l(backend.m);
    backend.up = true;
  }
  EXPECT_EQ(again.flush(), 0u);
  EXPECT_EQ(backend.sent, 2);
  EXPECT_EQ(backend.stored.count("a"), 1u);
  EXPECT_EQ(backend.stored.count("b"), 1u);
  EXPECT_FALSE(fs::exists(queue));
  EXPECT_EQ(again.flush(), 0u);
  EXPECT_EQ(backend.sent, 2);  // nothing goes twice
  EXPECT_EQ(again.record(Record("d", 3)), "");
  EXPECT_EQ(backend.sent, 3);
}

TEST(JobRecorder, TheThreadSendsWhatWasQueuedOnceTheBackendIsBack) {
  TempDir dir;
  FakeBackend backend;
  backend.up = false;
  JobRecorder recorder(backend, dir.path / kJobQueueFileName, std::chrono::milliseconds(20));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(recorder.record(Record("job" + std::to_string(k), k)), "");
  {
    std::lock_guard l(backend.m);
    backend.up = true;
  }
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard l(backend.m);
    return backend.stored.size() == 8u;
  }));
  std::lock_guard l(backend.m);
  EXPECT_EQ(backend.stored.size(), 8u);
  EXPECT_EQ(backend.sent, 8);
}

TEST(JobRecorder, AQueueThatCannotBeWrittenIsSaid) {
  FakeBackend backend;
  JobRecorder recorder(backend, "/nonexistent/dir/queue.jsonl", std::chrono::milliseconds(0));
  EXPECT_NE(recorder.record(Record("a", 0)), "");
  EXPECT_NE(recorder.lastError(), "");
}

TEST(LocalProductionBackend, WritesTheCsvLogAndTakesTheStationsCounter) {
  TempDir dir;
  const fs::path log = dir.path / "log.csv";
  int counter = 41;
  LocalProductionBackend local([&] { return SerialTake{++counter, {}}; }, log.string(), "/srv/a");
  EXPECT_EQ(local.takeSerial("ANY", 0).number, std::optional<std::int32_t>(42));
  EXPECT_EQ(local.recordJobs({Record("a", 0), Record("b", 1)}), "");
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {}, groups, error)) << error;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].station, "/srv/a");
  EXPECT_EQ(groups[0].day, "2026-12-13");
  EXPECT_EQ(groups[0].count, 2u);
}

TEST(YieldReport, GroupsACsvLogByStationDayAndBinAndFailuresByStage) {
  TempDir dir;
  const fs::path log = dir.path / "log.csv";
  // A log as stations wrote it before the port, time and reason columns were
  // added: its columns are read by name.
  std::ofstream(log) << "timestamp,station,slot,port_key,device_path,result,colour,final_text,"
                        "bad_pages,disk_mib,fixed_mib,bin,serial,elapsed_seconds\n"
                     << "2026-12-11T09:00:00+0100,/srv/a,0,P,sim:0,0,blue,ok,0,500,500,1,S1,9\n"
                     << "2026-12-11T09:00:00+0100,/srv/a,1,P,sim:1,0,blue,ok,0,500,500,1,S2,9\n"
                     << "2026-12-11T09:00:00+0100,/srv/a,2,P,sim:2,33295,red,\"Copy, error\","
                        "0,0,0,0,S3,9\n"
                     << "2026-12-12T09:00:00+0100,/srv/b,0,P,sim:0,0,blue,ok,0,500,500,2,S4,9\n";
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {}, groups, error)) << error;
  const std::string text = FormatYieldReport(groups);
  EXPECT_NE(text.find("/srv/a                   2026-12-11    1        2        2   100.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/srv/a                   2026-12-11    0        1        0     0.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("result 33295         1  Copy, error"), std::string::npos) << text;
  EXPECT_NE(text.find("all                                             4        3    75.0"),
            std::string::npos)
      << text;

  groups.clear();
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {"2026-12-12", ""}, groups, error));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].station, "/srv/b");
  groups.clear();
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {"", "/srv/a"}, groups, error));
  EXPECT_EQ(groups.size(), 2u);

  std::ofstream(dir.path / "other.csv") << "a,b,c\n1,2,3\n";
  EXPECT_FALSE(ReportGroupsFromCsv((dir.path / "other.csv").string(), {}, groups, error));
  EXPECT_NE(error.find("not a production log"), std::string::npos);
  EXPECT_FALSE(ReportGroupsFromCsv((dir.path / "missing.csv").string(), {}, groups, error));
}

}  // namespace
}  // namespace kvx
