// kvx-mp produce --watch over a simulated shift (a profile's arrivals): the
// run ends by itself once the shift's disks are done, a disk lost mid-job is
// reported as `produce` reports it, and the memory of the process stays flat
// over thousands of disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::KvxMp;
using test::Outcome;
using test::TempDir;

// The smallest disk the demo settings produce quickly: 1 chip x 64 blocks x
// 8 pages x 2 KiB.
constexpr const char* kTinyDisk = R"({"blocksPerChip": 64, "pagesPerBlock": 8)";

// A profile of `disks` tiny disks without latency (`extra` is added to the
// last one's keys) and a shift of `arrivals` disks.
std::string ShiftProfile(int disks, long arrivals, const std::string& extra = "") {
  std::string list;
  for (int i = 0; i < disks; ++i)
    list += std::string(i ? "," : "") + kTinyDisk + (i == disks - 1 ? extra : "") + "}";
  return R"({"latency": {"scale": 0}, "disks": [)" + list +
         R"(], "arrivals": {"replug": true, "count": )" + std::to_string(arrivals) + "}}";
}

// The job objects of --json output: one array (produce) or one object a
// line (produce --watch).
std::vector<nlohmann::json> JobsOf(const std::string& out, bool watch) {
  std::vector<nlohmann::json> jobs;
  if (!watch) {
    for (const auto& j : nlohmann::json::parse(out)) jobs.push_back(j);
    return jobs;
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    jobs.push_back(nlohmann::json::parse(line));
    EXPECT_TRUE(jobs.back().is_object()) << line;
  }
  return jobs;
}

class KvxMpWatch : public ::testing::Test {
 protected:
  TempDir home, scratch;
  KvxMp mp{scratch.path()};
};

// A disk pulled mid-job (it vanishes after 300 commands) is `removed` with
// "disk removed" leading its failure, in produce and in produce --watch
// alike; the disk beside it is not.
TEST_F(KvxMpWatch, ADiskPulledMidJobIsRemovedInProduceAndInWatch) {
  test::WriteBytes(home / "pulled.json", ShiftProfile(2, 2, R"(, "faults": {"unplugAfter": 300})"));
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "produce --watch" : "produce");
    std::vector<std::string> args = {"--home", home.path().string(), "--sim-profile",
                                     (home / "pulled.json").string(), "produce", "--json"};
    if (watch) args.push_back("--watch");
    // The shift's two disks are done: the run ends by itself.
    const Outcome r = mp.waitAtMost(mp.spawn(args), 120s);
    ASSERT_EQ(r.status, 1) << r.err;
    const auto jobs = JobsOf(r.out, watch);
    ASSERT_EQ(jobs.size(), 2u) << r.out;
    for (const auto& j : jobs) {
      const bool pulled = j["device_path"] == "sim:1";
      SCOPED_TRACE(j.dump());
      EXPECT_EQ(j["removed"], pulled);
      EXPECT_EQ(j["result"] != 0, pulled);
      EXPECT_EQ(j["failure"].get<std::string>().rfind("disk removed: ", 0) == 0, pulled);
    }
    EXPECT_NE(r.err.find("Yield: started 2, passed 1, failed 1"), std::string::npos) << r.err;
  }
}

// The resident memory (VmRSS) of a --watch process, read while it runs.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A shift of thousands of tiny disks on 64 sockets: each job's line is
// printed as it ends and then forgotten, so the process holds no more
// memory over the last thousand disks than over the first thousand. Keeping
// every job's summary (about 1.4 KiB a disk) grows it by megabytes over the
// thousands between.
TEST_F(KvxMpWatch, MemoryStaysFlatOverAShiftOfThousandsOfDisks) {
#if defined(KVX_SANITIZED)
  // Several times slower under the sanitizers, where the sizes are not
  // compared (below).
  constexpr long kWindow = 400;
#else
  constexpr long kWindow = 800;
#endif
  constexpr long kDisks = 2 * kWindow;
  test::WriteBytes(home / "shift.json", ShiftProfile(64, kDisks));
  // So that the process's resident size shows what it keeps: one malloc
  // arena (with one per thread, the 64 workers' arenas move it by about a
  // megabyte either way, as much as the fault; with one it stays within
  // some 30 KiB once the first disks are done), and ASan's quarantine of
  // freed memory kept small.
  const pid_t pid = mp.spawn({"--home", home.path().string(), "--sim-profile",
                              (home / "shift.json").string(), "produce", "--watch", "--json"},
                             "C", {},
                             {{"MALLOC_ARENA_MAX", "1"}, {"ASAN_OPTIONS", "quarantine_size_mb=4"}});
  // The largest resident size while the first window of disks ended, and
  // while the last one did (the ended disks are the lines on stdout).
  const std::string out = (scratch / "stdout").string();
  long ended = 0, firstPeak = 0, lastPeak = 0;
  std::ifstream lines;
  std::string pending;
  int raw = 0;
  bool exited = false;
  const bool done = test::WaitFor(
      [&] {
        exited = ::waitpid(pid, &raw, WNOHANG) == pid;
        if (exited) return true;
        const long rss = ResidentKiB(pid);
        if (!lines.is_open()) lines.open(out);
        lines.clear();
        for (char c; lines.get(c);) ended += c == '\n';
        if (ended <= kWindow) firstPeak = std::max(firstPeak, rss);
        if (ended >= kDisks - kWindow) lastPeak = std::max(lastPeak, rss);
        return false;
      },
      600s);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  ASSERT_TRUE(done) << "the shift did not end by itself; " << ended << " disks ended";
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 0) << test::ReadBytes(scratch / "stderr");
  // Every disk of the shift had its job and its line.
  const std::string text = test::ReadBytes(scratch / "stdout");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kDisks);
  EXPECT_NE(test::ReadBytes(scratch / "stderr")
                .find("Yield: started " + std::to_string(kDisks) + ", passed " +
                      std::to_string(kDisks) + ", failed 0"),
            std::string::npos);
  RecordProperty("first_window_peak_kib", std::to_string(firstPeak));
  RecordProperty("last_window_peak_kib", std::to_string(lastPeak));
  ASSERT_GT(firstPeak, 0);
  ASSERT_GT(lastPeak, 0);
#if defined(KVX_SANITIZED)
  // Under the sanitizers the resident size is their allocator's: ASan's
  // quarantine and shadow fill up over the whole shift (measured +3.8 MiB
  // over 400 disks with nothing kept), so the size says nothing of what the
  // station keeps. There the shift runs for what the sanitizers check; the
  // plain build compares the sizes.
#else
  // The allowance, 384 KiB: a few times the 30 to 150 KiB the peak was
  // seen to move between windows, and under half of what a list of every
  // job grows by over the kWindow disks between the windows' ends (900 KiB
  // over 800 disks, measured with such a list put back in).
  EXPECT_LE(lastPeak - firstPeak, 384) << "first " << kWindow << " disks: " << firstPeak
                                       << " KiB, last " << kWindow << ": " << lastPeak << " KiB";
#endif
}

}  // namespace
}  // namespace kvx
