// The window's lag log: a stall shows in the second it happened; the
// option and a file that cannot be written.
#include "ui/lag_log.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <regex>

#include "ui/station_options.h"
#include "window_test_support.h"

namespace kvx::test {
namespace {

// The largest held_ms of the log's lines so far, and how many lines.
std::pair<double, int> Held(const std::string& path) {
  std::ifstream in(path);
  const std::regex line(R"(^[0-9.]+ held_ms=([0-9.]+) poll_ms=([0-9.]+) polls=([0-9]+)$)");
  double held = -1;
  int lines = 0;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) return {-2, lines};  // a malformed line
    held = std::max(held, std::stod(m[1]));
    ++lines;
  }
  return {held, lines};
}

// A stall shows as the lateness of the heartbeat that follows it, in the
// period it happened, and not again in the next one (times are given, no
// clock is read).
TEST(LagLog, AStallIsHowLateTheNextHeartbeatCame) {
  constexpr std::int64_t ms = 1'000'000;
  ui::HeldMeter meter(5 * ms, 1000 * ms);
  meter.beat(1005 * ms);
  meter.beat(1010 * ms);
  EXPECT_EQ(meter.takeLongestNs(), 0) << "beats on time hold nothing";
  meter.beat(1015 * ms);
  meter.beat(1165 * ms);  // the loop was busy for 145 ms beyond the interval
  meter.beat(1172 * ms);  // 2 ms late
  EXPECT_EQ(meter.takeLongestNs(), 145 * ms);
  meter.beat(1177 * ms);
  EXPECT_EQ(meter.takeLongestNs(), 0) << "a new period starts clean";
}

// The running window writes one well-formed line a second.
TEST(LagLog, TheWindowWritesWellFormedLines) {
  WindowFixture f;
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("lag.log")).toStdString();
  std::string error;
  auto log = ui::LagLog::Open(path, *f.window, error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(WaitUntil([&] { return Held(path).second >= 1; }, 5000));
  const auto [held, lines] = Held(path);
  EXPECT_GE(held, 0.0) << "a malformed line in the log";
  EXPECT_GE(lines, 1);
}

TEST(LagLog, AFileThatCannotBeWrittenIsRefusedWithItsPath) {
  WindowFixture f;
  std::string error;
  EXPECT_FALSE(ui::LagLog::Open("/nonexistent-folder/lag.log", *f.window, error));
  EXPECT_NE(error.find("/nonexistent-folder/lag.log"), std::string::npos) << error;
}

TEST(LagLog, Option) {
  auto r = ui::ParseStationOptions({"--sim", "64", "--lag-log", "/tmp/lag.log"});
  ASSERT_TRUE(r.options) << r.message;
  EXPECT_EQ(r.options->lagLog, "/tmp/lag.log");
  r = ui::ParseStationOptions({"--lag-log=a", "--lag-log", "b"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, ui::kExitUsage);
  r = ui::ParseStationOptions({"--lag-log"});
  EXPECT_FALSE(r.options);
}

}  // namespace
}  // namespace kvx::test
