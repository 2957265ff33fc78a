/*
 * Checks the job-record path from both ends: a record written as one JSON queue line and read
 * back, a JobRecorder that appends records to a queue file while the backend is away and sends
 * each one once it returns, the local backend that writes the CSV production log, and the yield
 * report read from such a log. FakeBackend takes the database's place; its up flag, send count and
 * stored map share one mutex because the recorder's thread may call it while a test flips the
 * flag. Record builds the sample row most tests start from.
 */
#include "engine/report/production_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/report/job_recorder.h"
#include "engine/report/yield_report.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory from the mkdtemp pattern so that runs do not share a queue file, and
// removes it with all it holds when the test ends; the error_code overload keeps a failed removal
// from throwing out of the destructor.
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

// Builds a record at a fixed station and finish time; its final text holds a quote and a newline,
// so the JSON line must escape both. Fields follow the slot: slot 5 gives port key "Port-1-1.6"
// and serial "LINE000105".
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
  // While down it returns the error text and keeps nothing. Otherwise sent counts every row while
  // stored is keyed by job id, so a record sent twice raises sent but not the map's size; tests
  // compare the two to prove nothing went twice.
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
  // Guards up, sent and stored; tests that change up or read the map while a recorder may be
  // running take it too.
  std::mutex m;
  bool up = true;
  int sent = 0;
  std::map<std::string, JobRecord> stored;
};

TEST(ProductionBackend, RecordLineRoundTripAndTornLines) {
  const JobRecord r = Record("line-2-ab", 5);
  const std::string line = JobRecordToJsonLine(r);
  // The final text holds a newline, yet the line has none: it is escaped, which keeps one record
  // per line of the queue file.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto back = JobRecordFromJsonLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->jobId, r.jobId);
  EXPECT_EQ(back->job.text, r.job.text);
  EXPECT_EQ(back->job.serial, r.job.serial);
  EXPECT_EQ(back->job.commands, r.job.commands);
  // deviceSeconds was never set and must read back unset, not as zero.
  EXPECT_FALSE(back->job.deviceSeconds);
  // A crash while appending leaves part of a line: it is no record.
  EXPECT_FALSE(JobRecordFromJsonLine(line.substr(0, line.size() / 2)));
  EXPECT_FALSE(JobRecordFromJsonLine(""));
  // An object with only a job id lacks the record's other fields and is refused like a torn line.
  EXPECT_FALSE(JobRecordFromJsonLine("{\"job_id\": \"x\"}"));
}

// The queue line carries every field of the JSON output (and the record's
// own), and reads each back.
TEST(ProductionBackend, RecordLineCarriesEveryJobField) {
  JobRecord r = Record("line-2-cd", 3);
  r.job.result = 33295;
  r.job.colour = "red";
  r.job.failure = "Copy error: zone 1";
  r.job.linkWarning = "USB 1.1 link";
  r.job.usbSerial = "2026121302050117";
  r.job.stage = JobStage::FileCopy;
  r.job.removed = true;
  r.job.started = std::chrono::system_clock::from_time_t(1'800'000'000);
  r.job.ended = r.job.started + std::chrono::seconds(75);
  r.job.deviceSeconds = 1.5;
  const std::string line = JobRecordToJsonLine(r);
  const auto object = nlohmann::json::parse(line);
  const auto output = nlohmann::json::parse(JobsToJson({r.job}));
  // Every key of the JobsToJson output must appear in the queue line with an equal value; value()
  // yields null for a missing key, so a dropped field fails here and names its key.
  for (const auto& [key, value] : output[0].items())
    EXPECT_EQ(object.value(key, nlohmann::json()), value) << key;
  const auto back = JobRecordFromJsonLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->station, "line-2");
  EXPECT_EQ(back->finishedAt, r.finishedAt);
  EXPECT_EQ(back->job.failure, r.job.failure);
  EXPECT_EQ(back->job.linkWarning, r.job.linkWarning);
  EXPECT_EQ(back->job.usbSerial, r.job.usbSerial);
  EXPECT_EQ(back->job.stage, JobStage::FileCopy);
  EXPECT_TRUE(back->job.removed);
  EXPECT_EQ(back->job.started, r.job.started);
  EXPECT_EQ(back->job.ended, r.job.ended);
  EXPECT_EQ(back->job.deviceSeconds, r.job.deviceSeconds);
  // Writing the read-back record again gives the same line, so reading neither loses a field nor
  // changes a format.
  EXPECT_EQ(JobRecordToJsonLine(*back), line);
  // A time that is no time is no record.
  auto bad = object;
  // One unparsable time in an otherwise full line makes the whole record unreadable, not a record
  // with a zero time.
  bad["job_start"] = "yesterday";
  EXPECT_FALSE(JobRecordFromJsonLine(bad.dump()));
}

// Lines an older station queued, before the stage, the times, the USB
// serial and the link warning were kept.
constexpr const char* kOldQueueLines[] = {
    R"({"bad_pages":0,"bin":1,"colour":"blue","commands":1234,"device_path":"sim:0",)"
    R"("disk_mib":500,"elapsed_seconds":9,"failure":"","final_text":"Finished.","fixed_mib":500,)"
    R"("finished_at":"2026-12-10T09:00:00+0100","job_id":"old-1","port_key":"Port-1-1.1",)"
    R"("result":0,"serial":"OLD0001","slot":0,"station":"line-2"})",
    R"({"bad_pages":0,"bin":0,"colour":"red","device_path":"sim:1","disk_mib":0,)"
    R"("elapsed_seconds":4,"failure":"Scan failed","final_text":"Failed.","fixed_mib":0,)"
    R"("finished_at":"2026-12-10T09:00:00+0100","job_id":"old-2","port_key":"Port-1-1.2",)"
    R"("result":7,"serial":"OLD0002","slot":1,"station":"line-2"})",
};

TEST(JobRecorder, LinesAnOlderStationQueuedAreStillSent) {
  TempDir dir;
  const fs::path queue = dir.path / kJobQueueFileName;
  {
    std::ofstream out(queue);
    for (const char* line : kOldQueueLines) out << line << "\n";
  }
  FakeBackend backend;
  // The recorder reads the existing queue file when it is built, so queued() counts both old lines
  // before any flush.
  JobRecorder recorder(backend, queue, std::chrono::milliseconds(0));
  EXPECT_EQ(recorder.queued(), 2u);
  EXPECT_EQ(recorder.flush(), 0u);
  ASSERT_EQ(backend.stored.size(), 2u);
  const JobSummary& passed = backend.stored.at("old-1").job;
  const JobSummary& failed = backend.stored.at("old-2").job;
  // Lines without a stage get one on reading: the passing line reads as Done, the failing one as
  // Unknown, which JobStageText shows as "unknown".
  EXPECT_EQ(passed.stage, JobStage::Done);
  EXPECT_EQ(passed.commands, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(failed.stage, JobStage::Unknown);
  EXPECT_EQ(JobStageText(failed), "unknown");
  EXPECT_EQ(failed.failure, "Scan failed");
  // Fields the old lines lack read back empty: no USB serial, a zero start time, not removed.
  EXPECT_EQ(failed.usbSerial, "");
  EXPECT_EQ(failed.started, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(failed.removed);
}

TEST(JobRecorder, QueuesWhileDownSurvivesARestartAndSendsEachRecordOnce) {
  TempDir dir;
  const fs::path queue = dir.path / kJobQueueFileName;
  FakeBackend backend;
  // With the backend down, record still returns an empty string, since the record is queued; the
  // reason shows in lastReachable and in lastError, which carries the backend's own text.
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
    // Appends only the first 30 characters of a third record, with no newline, as a kill in
    // mid-write would leave the file.
    torn << JobRecordToJsonLine(Record("c", 2)).substr(0, 30);
  }
  JobRecorder again(backend, queue, std::chrono::milliseconds(0));
  // The new recorder reads the two whole lines and drops the torn one, so record c is never sent.
  EXPECT_EQ(again.queued(), 2u);
  {
    std::lock_guard l(backend.m);
    backend.up = true;
  }
  EXPECT_EQ(again.flush(), 0u);
  EXPECT_EQ(backend.sent, 2);
  EXPECT_EQ(backend.stored.count("a"), 1u);
  EXPECT_EQ(backend.stored.count("b"), 1u);
  // Once every queued record is stored, the queue file no longer exists.
  EXPECT_FALSE(fs::exists(queue));
  EXPECT_EQ(again.flush(), 0u);
  EXPECT_EQ(backend.sent, 2);  // nothing goes twice
  // With the backend up, record sends at once: sent reaches 3 without a flush.
  EXPECT_EQ(again.record(Record("d", 3)), "");
  EXPECT_EQ(backend.sent, 3);
}

TEST(JobRecorder, TheThreadSendsWhatWasQueuedOnceTheBackendIsBack) {
  TempDir dir;
  FakeBackend backend;
  backend.up = false;
  // A 20 ms interval lets the recorder's own thread retry; nothing here calls flush, so the eight
  // records reach the backend only through that thread once up turns true.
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
  // The parent directory does not exist, so the queue line cannot be written; record reports that
  // even though the fake backend is up.
  JobRecorder recorder(backend, "/nonexistent/dir/queue.jsonl", std::chrono::milliseconds(0));
  EXPECT_NE(recorder.record(Record("a", 0)), "");
  EXPECT_NE(recorder.lastError(), "");
}

TEST(LocalProductionBackend, WritesTheCsvLogAndTakesTheStationsCounter) {
  TempDir dir;
  const fs::path log = dir.path / "log.csv";
  int counter = 41;
  // The local backend takes serials from the function it is given (41 becomes 42 whatever the
  // prefix) and writes jobs to the CSV log under its third argument as the station name.
  LocalProductionBackend local([&] { return SerialTake{++counter, {}}; }, log.string(), "/srv/a");
  EXPECT_EQ(local.takeSerial("ANY", 0).number, std::optional<std::int32_t>(42));
  EXPECT_EQ(local.recordJobs({Record("a", 0), Record("b", 1)}), "");
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {}, groups, error)) << error;
  ASSERT_EQ(groups.size(), 1u);
  // The group's station is the backend's "/srv/a", not the record's "line-2", and its day is the
  // date part of finishedAt.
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
  // Rows: two passes in bin 1 and one failure in bin 0 at /srv/a on the first day, one bin-2 pass
  // at /srv/b the next. Report rows read bin, jobs, passed, percent: bin 1 has 2 of 2 (100.0), bin
  // 0 has 0 of 1, and the total is 3 of 4, 75.0. The quoted final text keeps its comma.
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {}, groups, error)) << error;
  const std::string text = FormatYieldReport(groups);
  EXPECT_NE(text.find("/srv/a                   2026-12-11    1        2        2   100.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/srv/a                   2026-12-11    0        1        0     0.0"),
            std::string::npos)
      << text;
  // No stage column: the failure is counted under "unknown", and said so.
  EXPECT_NE(text.find("\nunknown                 1  Copy, error\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(unknown: failed jobs whose record names no stage"), std::string::npos)
      << text;
  EXPECT_NE(text.find("all                                             4        3    75.0"),
            std::string::npos)
      << text;

  groups.clear();
  // The filter is {day, station}, an empty part matching anything: the day alone leaves /srv/b's
  // one group, the station alone /srv/a's two bins.
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {"2026-12-12", ""}, groups, error));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].station, "/srv/b");
  groups.clear();
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {"", "/srv/a"}, groups, error));
  EXPECT_EQ(groups.size(), 2u);

  // A CSV without the log's columns is refused with "not a production log"; a file that does not
  // exist is refused too.
  std::ofstream(dir.path / "other.csv") << "a,b,c\n1,2,3\n";
  EXPECT_FALSE(ReportGroupsFromCsv((dir.path / "other.csv").string(), {}, groups, error));
  EXPECT_NE(error.find("not a production log"), std::string::npos);
  EXPECT_FALSE(ReportGroupsFromCsv((dir.path / "missing.csv").string(), {}, groups, error));
}

// Failures count under the step they failed at, whatever their result code:
// one code at two steps is two rows, two codes at one step one row.
TEST(YieldReport, FailuresAreGroupedByTheStepTheyFailedAt) {
  TempDir dir;
  const fs::path log = dir.path / "log.csv";
  // Builds a job for the log: result 0 makes a Done job in bin 1, any other result a failure at
  // the given stage in bin 0.
  auto job = [](int slot, std::int32_t result, JobStage stage, const char* failure) {
    JobSummary j;
    j.slot = slot;
    j.result = result;
    j.bin = result == 0 ? 1 : 0;
    j.stage = result == 0 ? JobStage::Done : stage;
    j.failure = failure;
    return j;
  };
  ASSERT_EQ(AppendProductionLog(log.string(), "2026-12-13T09:00:00+0100", "/srv/a",
                                {job(0, 0, JobStage::Done, ""),
                                 job(1, 7, JobStage::HighFormat, "Write error in format"),
                                 job(2, 7, JobStage::BadBlockScan, "Write error in scan"),
                                 job(3, 33295, JobStage::FileCopy, "Copy error"),
                                 job(4, 33296, JobStage::FileCopy, "Verify error"),
                                 job(5, 0, JobStage::Done, "")}),
            "");
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(ReportGroupsFromCsv(log.string(), {}, groups, error)) << error;
  const std::string text = FormatYieldReport(groups);
  // From its heading on, the failures table: result 7 appears at two stages and so on two rows,
  // while codes 33295 and 33296 share file-copy, count 2 and show the first job's text.
  const std::string failures = text.substr(text.find("Failures by stage"));
  EXPECT_EQ(failures,
            "Failures by stage (the step the job failed at)\n"
            "stage                jobs  example\n"
            "bad-block-scan          1  Write error in scan\n"
            "high-format             1  Write error in format\n"
            "file-copy               2  Copy error\n");
  EXPECT_NE(text.find("/srv/a                   2026-12-13    1        2        2   100.0"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kvx
