// kvx-mp produce --watch and --failed over the simulator, each run a new
// runtime on the same station folder (as a restart of the program).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/mp/mp_run.h"
#include "config/config_test_support.h"
#include "engine/port_records.h"
#include "sim/simulator.h"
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

// Lines of a run's output that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (text.compare(at, prefix.size(), prefix) == 0) lines.push_back(text.substr(at, end - at));
  return lines;
}

// A --watch run prints a final line (or a JSON object, one a line) for
// every job as it ends, also the second job of a socket whose disk was
// replaced, and the failures' reasons, and ends with the batch's yield over
// exactly those jobs.
TEST_F(UnattendedCommandTest, WatchProducesTheDisksUntilCtrlCAndPrintsTheYieldOfEveryJob) {
  struct Case {
    bool json;
    bool replaceDisk0;  // disk 0 is taken out after its job and put in again
    int jobs, passed;
    const char* yield;
  } cases[] = {
      {false, false, 3, 2, "Yield: started 3, passed 2, failed 1 (66.7% passed)\n"},
      {true, true, 4, 3, "Yield: started 4, passed 3, failed 1 (75.0% passed)\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.json ? "--json, a disk replaced" : "plain");
    TempDir home;
    std::vector<std::string> args = {"--home", home.path().string(), "--sim", "3", "produce",
                                      "--watch"};
    if (t.json) args.push_back("--json");
    const ParseResult parsed = ParseCommandLine(args);
    ASSERT_TRUE(parsed.options) << parsed.message;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    TerminalOperator op(err);
    RuntimeOptions ro;
    ro.home = home.path();
    ro.simDisks = 3;
    ro.localeId = kLocaleEnglishUs;
    ro.makeSequence = [](ProductionEnvironment) {
      return std::make_unique<FailingPorts>(std::set<int>{2});
    };
    std::string error;
    auto rt = StationRuntime::Create(ro, op, error);
    ASSERT_TRUE(rt) << error;
    std::atomic<int> interrupt{0};
    // The operator: waits for the jobs (replacing disk 0 once its first job
    // ended), then presses Ctrl+C.
    std::thread operatorHand([&] {
      auto ended = [&](int n) { return rt->lastResults().yield().total() >= n; };
      test::WaitFor([&] { return ended(3); }, 60s);
      if (t.replaceDisk0) {
        SimulatorOf(*rt)->unplug(0);
        test::WaitFor([&] { return PortRecords::Of(rt->station(), 0).Present.load() == 0; }, 60s);
        SimulatorOf(*rt)->plug(0);
        test::WaitFor([&] { return ended(4); }, 60s);
      }
      interrupt = 2;
    });
    RunContext c;
    c.out = out;
    c.err = err;
    c.interrupt = &interrupt;
    c.plainPeriodMs = 100;
    const int status = ProduceWatch(*rt, *parsed.options, c);
    operatorHand.join();
    rt->shutdown();
    const std::string stdoutText = ReadAll(out), stderrText = ReadAll(err);
    std::fclose(out);
    std::fclose(err);

    EXPECT_EQ(status, kExitJobFailed) << stderrText;
    EXPECT_EQ(rt->lastResults().yield().total(), t.jobs);
    // What was produced, as the run's own output tells it.
    int jobs = 0, passed = 0;
    std::multiset<int> slots;
    if (t.json) {
      // JSON Lines: each job's object on a line of its own, as it ended.
      std::vector<nlohmann::json> objects;
      for (const std::string& line : LinesStarting(stdoutText, "")) {
        objects.push_back(nlohmann::json::parse(line));
        EXPECT_TRUE(objects.back().is_object()) << line;
      }
      for (const auto& j : objects) {
        ++jobs;
        passed += j["result"] == 0 ? 1 : 0;
        slots.insert(j["slot"].get<int>());
      }
    } else {
      for (const std::string& line : LinesStarting(stdoutText, "Port-")) {
        ++jobs;
        passed += line.find(" blue ") != std::string::npos ? 1 : 0;
        slots.insert(std::stoi(line.substr(5)) - 1);
      }
    }
    EXPECT_EQ(jobs, t.jobs) << stdoutText;
    EXPECT_EQ(passed, t.passed) << stdoutText;
    EXPECT_EQ(slots.count(0), t.replaceDisk0 ? 2u : 1u);
    EXPECT_EQ(slots.count(2), 1u);
    // The yield counts exactly those jobs; beside the JSON it goes to stderr.
    const std::string& yieldStream = t.json ? stderrText : stdoutText;
    EXPECT_NE(yieldStream.find(t.yield), std::string::npos) << yieldStream;
    EXPECT_NE(yieldStream.find("Failed per step:  "), std::string::npos) << yieldStream;
    EXPECT_EQ(LinesStarting(stderrText, "kvx-mp: Port-3  Port-1-1.3: ").size(), 1u) << stderrText;
  }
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
