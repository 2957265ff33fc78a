#include "engine/report/batch_yield.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/messages.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace kvx {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

const SysClock::time_point kBatchStart = SysClock::from_time_t(1'800'000'000);

JobSummary Job(int slot, std::int32_t result, int bin, JobStage stage) {
  JobSummary j;
  j.slot = slot;
  j.result = result;
  j.bin = bin;
  j.stage = result == 0 ? JobStage::Done : stage;
  j.started = kBatchStart + std::chrono::seconds(slot);
  j.ended = j.started + 60s;
  return j;
}

// Two good disks in bin 1, one in bin 2, one good disk matching no bin, two
// failed in the scan, one in the file copy, one stopped by the operator.
std::vector<JobSummary> Batch() {
  return {Job(0, 0, 1, JobStage::Done),
          Job(1, 0, 1, JobStage::Done),
          Job(2, 0, 2, JobStage::Done),
          Job(3, 0, 0, JobStage::Done),
          Job(4, msg::kScanError, 0, JobStage::BadBlockScan),
          Job(5, msg::kTooManyBadBlocks, 0, JobStage::BadBlockScan),
          Job(6, msg::kCopyError, 1, JobStage::FileCopy),
          Job(7, msg::kCancel, 0, JobStage::HighFormat)};
}

TEST(BatchYield, CountsPassedFailedBinsAndSteps) {
  const BatchYield y = ComputeYield(Batch(), 3, kBatchStart + 30min);
  EXPECT_EQ(y.passed, 4);
  EXPECT_EQ(y.failed, 4);  // an operator's stop is not a produced disk
  EXPECT_EQ(y.running, 3);
  EXPECT_EQ(y.started, 11);
  const std::map<int, int> bins = {{0, 1}, {1, 2}, {2, 1}};
  EXPECT_EQ(y.passedPerBin, bins);  // a failed disk's bin is not counted
  const std::map<std::string, int> stages = {
      {"bad-block-scan", 2}, {"file-copy", 1}, {"high-format", 1}};
  EXPECT_EQ(y.failedPerStage, stages);
  ASSERT_TRUE(y.disksPerHour);
  EXPECT_DOUBLE_EQ(*y.disksPerHour, 16.0);  // 8 ended in the half hour since the first start
}

TEST(BatchYield, EmptyBatchHasNoRate) {
  const BatchYield y = ComputeYield({}, 5, kBatchStart + 10min);
  EXPECT_EQ(y.started, 5);
  EXPECT_EQ(y.passed + y.failed, 0);
  EXPECT_FALSE(y.disksPerHour);
  EXPECT_NE(YieldText(y).find("running 5"), std::string::npos);
}

JobSummary Timed(std::int32_t result, std::chrono::seconds start, std::chrono::seconds end) {
  JobSummary j = Job(0, result, 1, JobStage::BadBlockScan);
  j.started = kBatchStart + start;
  j.ended = kBatchStart + end;
  return j;
}

// The rate is over the batch's working time: the first job's start to the
// last job's end, or to "now" while a job runs. The window (YieldCounter),
// kvx-mp (ComputeYield) and the summary beside the production log (LogYield)
// give the same figure for the same jobs.
TEST(BatchYield, RateIsOverTheBatchsWorkingTime) {
  // Batch(): 8 jobs, the first starting at 0 s, the last ending at 67 s.
  const std::vector<JobSummary> batch = Batch();
  const auto lastEnd = kBatchStart + 67s;
  // Overlapping jobs, the earliest not first: 0..1200 s of work for three
  // disks, however long each of them took.
  const std::vector<JobSummary> overlapping = {Timed(0, 60s, 300s), Timed(0, 0s, 600s),
                                               Timed(msg::kScanError, 500s, 1200s)};
  std::vector<JobSummary> noTimes = Batch();
  for (JobSummary& j : noTimes) j.started = j.ended = {};
  struct Case {
    const char* name;
    std::vector<JobSummary> jobs;
    int running;
    SysClock::time_point now;
    std::optional<double> perHour;
  };
  const Case cases[] = {
      {"just ended", batch, 0, lastEnd, 8 * 3600.0 / 67},
      {"ended an hour ago keeps its rate", batch, 0, lastEnd + 1h, 8 * 3600.0 / 67},
      {"ended a day ago keeps its rate", batch, 0, lastEnd + 24h, 8 * 3600.0 / 67},
      {"running: over now - first start", batch, 2, kBatchStart + 30min, 16.0},
      {"running: goes on with the clock", batch, 2, kBatchStart + 1h, 8.0},
      {"overlapping jobs", overlapping, 0, kBatchStart + 5h, 3 * 3600.0 / 1200},
      {"overlapping jobs, one still running", overlapping, 1, kBatchStart + 1h, 3.0},
      {"shorter than a second counts as one", {Timed(0, 10s, 10s), Timed(0, 10s, 10s)}, 0,
       kBatchStart + 1h, 2 * 3600.0},
      {"jobs without times have no rate", noTimes, 0, kBatchStart + 1h, std::nullopt},
  };
  const std::string path = ::testing::TempDir() + "yield_rate_" + std::to_string(::getpid()) + ".csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchYield computed = ComputeYield(c.jobs, c.running, c.now);
    YieldCounter counter;
    for (const JobSummary& j : c.jobs) counter.Add(j);
    const BatchYield counted = counter.Yield(c.running, c.now);
    ASSERT_EQ(computed.disksPerHour.has_value(), c.perHour.has_value());
    ASSERT_EQ(counted.disksPerHour.has_value(), c.perHour.has_value());
    if (c.perHour) {
      EXPECT_NEAR(*computed.disksPerHour, *c.perHour, 1e-9);
      EXPECT_NEAR(*counted.disksPerHour, *c.perHour, 1e-9);
    }
    // The log holds ended jobs only: nothing runs there.
    if (c.running > 0) continue;
    std::filesystem::remove(path);
    ASSERT_EQ(AppendProductionLog(path, "t", "/srv", c.jobs), "");
    BatchYield logged;
    ASSERT_EQ(LogYield(path, logged), "");
    ASSERT_EQ(logged.disksPerHour.has_value(), c.perHour.has_value());
    if (c.perHour) {
      EXPECT_NEAR(*logged.disksPerHour, *c.perHour, 1e-9);
    }
  }
  std::filesystem::remove(path);
}

TEST(BatchYield, CounterResetsForANewBatch) {
  YieldCounter counter;
  for (const JobSummary& j : Batch()) counter.Add(j);
  EXPECT_EQ(counter.Yield(0, kBatchStart + 1h).started, 8);
  counter.Reset();
  const BatchYield y = counter.Yield(2, kBatchStart + 2h);
  EXPECT_EQ(y.started, 2);
  EXPECT_EQ(y.passed + y.failed, 0);
  EXPECT_TRUE(y.passedPerBin.empty());
  EXPECT_TRUE(y.failedPerStage.empty());
  EXPECT_FALSE(y.disksPerHour) << "the old batch's times are gone too";
}

// The counter keeps counts, not jobs, and gives the same figures as the
// jobs themselves, with jobs still running and with none.
TEST(BatchYield, CounterGivesTheFiguresOfItsJobs) {
  for (const int running : {3, 0}) {
    SCOPED_TRACE(running);
    YieldCounter counter;
    for (const JobSummary& j : Batch()) counter.Add(j);
    const BatchYield y = counter.Yield(running, kBatchStart + 30min);
    const BatchYield want = ComputeYield(Batch(), running, kBatchStart + 30min);
    EXPECT_EQ(YieldText(y), YieldText(want));
    EXPECT_EQ(YieldToJson(y), YieldToJson(want));
  }
}

TEST(BatchYield, TextAndJsonCarryTheSameFigures) {
  const BatchYield y = ComputeYield(Batch(), 0, kBatchStart + 1h);
  const std::string text = YieldText(y);
  EXPECT_NE(text.find("started 8, passed 4, failed 4 (50.0% passed)"), std::string::npos) << text;
  EXPECT_NE(text.find("BIN-1 2"), std::string::npos) << text;
  // Steps in the order a job runs them.
  EXPECT_LT(text.find("bad-block-scan 2"), text.find("high-format 1")) << text;
  EXPECT_LT(text.find("high-format 1"), text.find("file-copy 1")) << text;
  const auto json = nlohmann::json::parse(YieldToJson(y));
  EXPECT_EQ(json["started"], 8);
  EXPECT_EQ(json["passed_per_bin"]["1"], 2);
  EXPECT_EQ(json["failed_per_stage"]["bad-block-scan"], 2);
  // Nothing runs: 8 disks over the 67 s from the first start to the last end.
  EXPECT_DOUBLE_EQ(json["disks_per_hour"].get<double>(), 8 * 3600.0 / 67);
  EXPECT_NE(text.find("Disks per hour: 430\n"), std::string::npos) << text;
}

// The summary speaks the station's language; the steps are their titles
// there, in the order a job runs them.
TEST(BatchYield, TheSummarySpeaksTheStationsLanguage) {
  const BatchYield y = ComputeYield(Batch(), 0, kBatchStart + 1h);
  struct Case {
    Language language;
    std::vector<std::string> says;  // in this order
  } const cases[] = {
      {Language::SimplifiedChinese,
       {"良率：已开始 8，合格 4，失败 4（合格率 50.0%）\n", "各Bin合格数：  无档位 1  BIN-1 2",
        "各步骤失败数：  坏块扫描 2", "每小时片数：430\n"}},
      {Language::TraditionalChinese,
       {"良率：已開始 8，合格 4，失敗 4（合格率 50.0%）\n", "各Bin合格數：  無檔位 1  BIN-1 2",
        "各步驟失敗數：", "每小時片數：430\n"}},
  };
  for (const Case& c : cases) {
    const std::string text = YieldText(y, c.language);
    std::size_t at = 0;
    for (const std::string& s : c.says) {
      const auto found = text.find(s, at);
      EXPECT_NE(found, std::string::npos) << s << "\n" << text;
      if (found != std::string::npos) at = found + s.size();
    }
    EXPECT_EQ(text.find("passed"), std::string::npos) << text;
  }
}

TEST(BatchYield, SummaryFileNameSitsBesideTheLog) {
  EXPECT_EQ(YieldFileFor("/var/log/station.csv"), "/var/log/station.yield.json");
  EXPECT_EQ(YieldFileFor("log"), "log.yield.json");
  EXPECT_EQ(YieldFileFor("/srv/my.dir/log"), "/srv/my.dir/log.yield.json");
  EXPECT_EQ(YieldFileFor("/srv/.hidden"), "/srv/.hidden.yield.json");
}

TEST(BatchYield, LogYieldCountsEveryRowOfTheLog) {
  const std::string path = ::testing::TempDir() + "yield_log_" + std::to_string(::getpid()) + ".csv";
  std::filesystem::remove(path);
  auto batch = Batch();
  batch[6].failure = "Copy error, \"quoted\"\nsecond line";
  ASSERT_EQ(AppendProductionLog(path, "t1", "/srv", batch), "");
  ASSERT_EQ(AppendProductionLog(path, "t2", "/srv", {Job(9, 0, 2, JobStage::Done)}), "");
  BatchYield y;
  ASSERT_EQ(LogYield(path, y), "");
  EXPECT_EQ(y.started, 9);
  EXPECT_EQ(y.passed, 5);
  EXPECT_EQ(y.failed, 4);
  EXPECT_EQ(y.failedPerStage.at("bad-block-scan"), 2);
  EXPECT_EQ(y.passedPerBin.at(2), 2);
  ASSERT_TRUE(y.disksPerHour);  // first start to last end: 69 s
  EXPECT_NEAR(*y.disksPerHour, 9 * 3600.0 / 69, 1e-9);

  // A log of the older form (no step column) still counts; its failures
  // name no step.
  std::ofstream(path, std::ios::trunc) << "timestamp,station,slot,result,bin\n"
                                       << "t,s,0,0,1\n"
                                       << "t,s,1,33295,0\n";
  ASSERT_EQ(LogYield(path, y), "");
  EXPECT_EQ(y.started, 2);
  EXPECT_EQ(y.failedPerStage.at("unknown"), 1);
  EXPECT_FALSE(y.disksPerHour);

  std::ofstream(path, std::ios::trunc) << "timestamp,result\nt,notanumber\n";
  EXPECT_NE(LogYield(path, y), "");
  EXPECT_NE(LogYield(path + ".missing", y), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kvx
