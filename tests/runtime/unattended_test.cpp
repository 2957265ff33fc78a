// Unattended production on the simulator: auto-start driven by hot-plug
// notices, and re-running the ports whose last job failed (also after a
// restart, from the results kept in the station folder).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "config/config_test_support.h"
#include "engine/last_results.h"
#include "engine/port_records.h"
#include "runtime/station_runtime.h"
#include "sim/simulator.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::WaitFor;

// Counts the jobs of every port; the ports in `fail` end with a scan error.
struct JobCounts {
  std::array<std::atomic<int>, kPortCount> jobs{};
  int total() const {
    int n = 0;
    for (const auto& j : jobs) n += j.load();
    return n;
  }
};

class CountingSequence : public ProductionSequence {
 public:
  CountingSequence(std::shared_ptr<JobCounts> counts, std::set<int> fail)
      : counts_(std::move(counts)), fail_(std::move(fail)) {}
  std::int32_t RunProduction(PortJob& job) override {
    ++counts_->jobs[std::size_t(job.port)];
    return fail_.count(job.port) ? msg::kScanError : 0;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override { return RunProduction(job); }

 private:
  std::shared_ptr<JobCounts> counts_;
  std::set<int> fail_;
};

class UnattendedTest : public ::testing::Test {
 protected:
  std::unique_ptr<StationRuntime> make(int disks, std::set<int> fail = {}) {
    RuntimeOptions o;
    o.home = dir.path();
    o.localeId = kLocaleEnglishUs;
    o.simDisks = disks;
    o.makeSequence = [c = counts, fail](ProductionEnvironment) {
      return std::make_unique<CountingSequence>(c, fail);
    };
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    EXPECT_TRUE(rt) << error;
    return rt;
  }
  // Every started job has ended (its result is recorded).
  static bool settled(StationRuntime& rt, int jobs) {
    return rt.lastResults().yield().total() == jobs && !rt.station().anyBusy();
  }

  TempDir dir;
  FixedAnswerOperator op{true};
  std::shared_ptr<JobCounts> counts = std::make_shared<JobCounts>();
};

TEST_F(UnattendedTest, AutoStartProducesEachArrivingDiskOnceAndANewDiskInAFinishedSocket) {
  auto rt = make(3);
  ASSERT_TRUE(rt);
  sim::Simulator& sim = *SimulatorOf(*rt);
  for (int d = 0; d < 3; ++d) sim.unplug(d);
  rt->setAutoStart(true);
  rt->startHotplug();

  // Disks plugged one after another: each is produced once, on its own slot.
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    sim.plug(d);
    ASSERT_TRUE(WaitFor([&] { return settled(*rt, d + 1); }, 20s));
    EXPECT_EQ(counts->jobs[std::size_t(d)].load(), 1);
  }
  EXPECT_EQ(counts->total(), 3);

  // Disks left in place are not produced again, whatever refreshes come.
  rt->refreshNow();
  EXPECT_FALSE(rt->station().anyBusy());
  EXPECT_EQ(counts->total(), 3);

  // A disk taken out and another one put into that socket: that one starts.
  sim.unplug(1);
  ASSERT_TRUE(WaitFor([&] { return PortRecords::Of(rt->station(), 1).Present.load() == 0; }, 20s));
  sim.plug(1);
  ASSERT_TRUE(WaitFor([&] { return settled(*rt, 4); }, 20s));
  EXPECT_EQ(counts->jobs[1].load(), 2);
  EXPECT_EQ(counts->total(), 4);

  // Stop All ends the unattended run: a disk arriving afterwards waits.
  rt->station().StopAll();
  EXPECT_FALSE(rt->autoStart());
  sim.unplug(2);
  ASSERT_TRUE(WaitFor([&] { return PortRecords::Of(rt->station(), 2).Present.load() == 0; }, 20s));
  sim.plug(2);
  ASSERT_TRUE(WaitFor([&] { return PortRecords::Of(rt->station(), 2).FlashTypeIndex >= 0; }, 20s));
  EXPECT_FALSE(rt->station().anyBusy());
  EXPECT_EQ(counts->total(), 4);
  // Turning it on again starts the disk that waits, and only that one.
  rt->setAutoStart(true);
  ASSERT_TRUE(WaitFor([&] { return settled(*rt, 5); }, 20s));
  EXPECT_EQ(counts->jobs[2].load(), 2);
  EXPECT_EQ(counts->total(), 5);
  EXPECT_EQ(rt->lastResults().yield().passed, 5);
}

TEST_F(UnattendedTest, AutoStartIsOffUntilAskedAndStartAllDisksAreNotStartedTwice) {
  auto rt = make(2);
  ASSERT_TRUE(rt);
  rt->refreshNow();
  EXPECT_FALSE(rt->station().anyBusy());  // off by default
  rt->station().StartAll();
  rt->station().WaitForIdle();
  EXPECT_EQ(counts->total(), 2);
  // The disks Start All produced have had their job.
  rt->setAutoStart(true);
  rt->refreshNow();
  EXPECT_FALSE(rt->station().anyBusy());
  EXPECT_EQ(counts->total(), 2);
}

TEST_F(UnattendedTest, TheAutoStartSettingIsStoredInTheStationFolder) {
  {
    auto rt = make(1);
    ASSERT_TRUE(rt);
    EXPECT_FALSE(rt->autoStartSetting());
    std::string error;
    ASSERT_TRUE(rt->storeAutoStartSetting(true, error)) << error;
  }
  auto rt = make(1);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->autoStartSetting());
  // The setting is the window's; the runtime itself starts with it off.
  EXPECT_FALSE(rt->autoStart());
}

TEST_F(UnattendedTest, ReRunStartsExactlyTheFailedPortsWithTheirDiskAlsoAfterARestart) {
  {
    auto rt = make(4, {1, 3});
    ASSERT_TRUE(rt);
    rt->refreshNow();
    rt->station().StartAll();
    rt->station().WaitForIdle();
    EXPECT_EQ(rt->startFailed(), (std::vector<int>{1, 3}));
    rt->station().WaitForIdle();
    EXPECT_EQ(counts->jobs[1].load(), 2);
    EXPECT_EQ(counts->jobs[0].load(), 1);
    // A new disk in a failed port's socket is not the disk that failed.
    SimulatorOf(*rt)->unplug(3);
    rt->refreshNow();
    SimulatorOf(*rt)->plug(3);
    rt->refreshNow();
    EXPECT_EQ(PortsToRerun(rt->station(), rt->lastResults()), (std::vector<int>{1}));
  }
  {
    // A restart on the same folder: the kept results name ports 1 and 3;
    // the disk of port 1 is gone now.
    auto rt = make(4);
    ASSERT_TRUE(rt);
    SimulatorOf(*rt)->unplug(1);
    rt->refreshNow();
    EXPECT_EQ(rt->startFailed(), (std::vector<int>{3}));
    rt->station().WaitForIdle();
  }
  {
    // Port 3 passed this time: only port 1 failed last, and it has no disk.
    auto rt = make(4);
    ASSERT_TRUE(rt);
    rt->refreshNow();
    EXPECT_EQ(rt->startFailed(), (std::vector<int>{1}));
    rt->station().WaitForIdle();
    EXPECT_TRUE(rt->startFailed().empty());
  }
}

TEST(LastResultsFile, AnUnreadableOrOddFileGivesNoFailedPorts) {
  TempDir dir;
  const auto path = dir / LastResults::kFileName;
  test::WriteBytes(path,
                   "[LastResults]\nPort-1-1.1=0,-1\nPort-1-1.2=x,3\nPort-1-1.3=99,5\nPort-1-1.4=3,7\n");
  LastResults r(path);
  std::string error;
  ASSERT_TRUE(r.load(error)) << error;
  ASSERT_TRUE(r.of(0));
  EXPECT_EQ(r.of(0)->result, -1);
  EXPECT_EQ(r.of(0)->portKey, "Port-1-1.1");
  EXPECT_FALSE(r.of(1));  // the bad lines are skipped
  ASSERT_TRUE(r.of(3));
  EXPECT_EQ(r.of(3)->result, 7);
  // A record rewrites the whole list and the reload reads it back.
  ASSERT_TRUE(r.record(5, "Port-2-1", 0, error)) << error;
  LastResults again(path);
  ASSERT_TRUE(again.load(error));
  ASSERT_TRUE(again.of(5));
  EXPECT_EQ(again.of(5)->portKey, "Port-2-1");
  EXPECT_TRUE(again.of(0));
  EXPECT_EQ(r.yield().passed, 1);
  EXPECT_EQ(again.yield().total(), 0);  // a session counts its own jobs only
}

// 64 jobs that end at once share the file's rewrites: each record returns
// only once the file holds its own result (a reload finds all 64), and a
// folder that cannot be written fails every one of them with the reason.
TEST(LastResultsFile, JobsEndingTogetherAreAllInTheFileOrAllToldWhyNot) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable folder" : "missing folder");
    TempDir dir;
    const auto path =
        writable ? dir / LastResults::kFileName : dir / "gone" / LastResults::kFileName;
    LastResults r(path);
    std::array<std::string, kPortCount> errors;
    std::array<bool, kPortCount> stored{};
    {
      std::vector<std::jthread> jobs;
      for (int k = 0; k < kPortCount; ++k)
        jobs.emplace_back([&, k] {
          stored[std::size_t(k)] = r.record(k, "Port-1-" + std::to_string(k + 1),
                                            k % 3 == 0 ? 7 : 0, errors[std::size_t(k)]);
        });
    }
    EXPECT_EQ(r.yield().total(), kPortCount);
    for (int k = 0; k < kPortCount; ++k) {
      EXPECT_EQ(stored[std::size_t(k)], writable) << "port " << k;
      if (!writable) {
        EXPECT_NE(errors[std::size_t(k)].find(path.string()), std::string::npos)
            << errors[std::size_t(k)];
      }
    }
    if (!writable) continue;
    LastResults again(path);
    std::string error;
    ASSERT_TRUE(again.load(error)) << error;
    for (int k = 0; k < kPortCount; ++k) {
      ASSERT_TRUE(again.of(k)) << "port " << k;
      EXPECT_EQ(again.of(k)->result, k % 3 == 0 ? 7 : 0);
      EXPECT_EQ(again.of(k)->portKey, "Port-1-" + std::to_string(k + 1));
    }
  }
}

}  // namespace
}  // namespace kvx
