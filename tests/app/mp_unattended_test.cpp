// kvx-mp produce --watch and --failed over the simulator, each run a new
// runtime on the same station folder (as a restart of the program).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/mp/mp_run.h"
#include "config/config_test_support.h"
#include "support/wait_for.h"

namespace kvx::mp {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

class FailingPorts : public ProductionSequence {
 public:
  explicit FailingPorts(std::set<int> fail) : fail_(std::move(fail)) {}
  std::int32_t RunProduction(PortJob& job) override {
    return fail_.count(job.port) ? msg::kScanError : 0;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override { return RunProduction(job); }

 private:
  std::set<int> fail_;
};

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

class UnattendedCommandTest : public ::testing::Test {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(std::vector<std::string> args, std::set<int> fail,
          const std::atomic<int>* interrupt = nullptr) {
    std::vector<std::string> all = {"--home", dir.path().string()};
    all.insert(all.end(), args.begin(), args.end());
    const ParseResult parsed = ParseCommandLine(all);
    EXPECT_TRUE(parsed.options) << parsed.message;
    if (!parsed.options) return {-1, "", ""};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    RunContext c;
    c.out = out;
    c.err = err;
    c.interrupt = interrupt;
    c.plainPeriodMs = 100;
    c.runtime.localeId = kLocaleEnglishUs;
    c.runtime.makeSequence = [fail](ProductionEnvironment) {
      return std::make_unique<FailingPorts>(fail);
    };
    Run r{RunCommand(*parsed.options, c), ReadAll(out), ReadAll(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
  }
  // Jobs recorded in the station folder's last results.
  int recorded() {
    const std::string text = test::ReadBytes(dir / "last-results.ini");
    return int(std::count(text.begin(), text.end(), '='));
  }
  TempDir dir;
};

TEST_F(UnattendedCommandTest, WatchProducesTheDisksUntilCtrlCAndPrintsTheYield) {
  std::atomic<int> interrupt{0};
  std::thread operatorHand([&] {
    test::WaitFor([&] { return recorded() == 3; }, 60s);
    interrupt = 2;
  });
  const Run r = run({"--sim", "3", "produce", "--watch"}, {2}, &interrupt);
  operatorHand.join();
  EXPECT_EQ(r.status, kExitJobFailed) << r.err;
  EXPECT_NE(r.out.find("yield: 2 passed, 1 failed of 3 jobs (66.7 %)"), std::string::npos) << r.out;
  for (const char* key : {"Port-1-1.1", "Port-1-1.2", "Port-1-1.3"})
    EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
}

TEST_F(UnattendedCommandTest, FailedStartsExactlyThePortsThatFailedLastTime) {
  EXPECT_EQ(run({"--sim", "4", "produce"}, {1, 3}).status, kExitJobFailed);
  // A restart: port 3 fails again, port 1 passes now.
  const Run again = run({"--sim", "4", "produce", "--failed", "--json"}, {3});
  EXPECT_EQ(again.status, kExitJobFailed);
  const auto jobs = nlohmann::json::parse(again.out);
  ASSERT_EQ(jobs.size(), 2u) << again.out;
  EXPECT_EQ(jobs[0]["slot"], 1);
  EXPECT_EQ(jobs[0]["result"], 0);
  EXPECT_EQ(jobs[1]["slot"], 3);
  EXPECT_NE(jobs[1]["result"], 0);
  // Then only port 3, and once it passed nothing is left.
  const Run third = run({"--sim", "4", "produce", "--failed", "--json"}, {});
  EXPECT_EQ(third.status, kExitOk) << third.err;
  ASSERT_EQ(nlohmann::json::parse(third.out).size(), 1u) << third.out;
  const Run none = run({"--sim", "4", "produce", "--failed"}, {});
  EXPECT_EQ(none.status, kExitOk);
  EXPECT_NE(none.err.find("no port whose last job failed"), std::string::npos) << none.err;
}

TEST_F(UnattendedCommandTest, WatchAndFailedDoNotGoTogether) {
  EXPECT_FALSE(ParseCommandLine({"--sim", "2", "produce", "--watch", "--failed"}).options);
}

}  // namespace
}  // namespace kvx::mp
