/*
 * Tests the text of a finished job's result line and the per-port display state behind it.
 * `ResultLine` joins a catalogue message with the sizes, the elapsed time from `ElapsedText` and
 * the bin. `PortDisplay` keeps a job's percent, bar, colour, stage and stop flag, and raises
 * `version()` only on a real change. `LineWithHeadline` and `FailureHeadline` turn a snapshot of
 * that state into the line shown, so the tests drive a display with `beginJob`, `setBar` and
 * `endJob` first.
 */
#include "core/result_line.h"

#include <gtest/gtest.h>

#include "core/port_display.h"

namespace kvx {
namespace {

// Seconds split into hours, minutes and seconds with a leading space and no padding: 3725 gives 1
// h, 2 min and 5 s, so " 1:2:5".
TEST(ResultLine, ElapsedTextHasNoLeadingZeros) {
  EXPECT_EQ(ElapsedText(3725), " 1:2:5");
  EXPECT_EQ(ElapsedText(0), " 0:0:0");
  EXPECT_EQ(ElapsedText(59), " 0:0:59");
  EXPECT_EQ(ElapsedText(36000 + 600 + 1), " 10:10:1");
}

TEST(ResultLine, ByteExactInEachLanguage) {
  // The two sizes are divided by 2048: 1031680 gives 503 and 1024000 gives 500. 3725 s is shown as
  // " 1:2:5", and the last field is the bin.
  const JobOutcome o{12, 1031680, 1024000, 3725, 3};
  struct {
    Language language;
    const char* line;
  } cases[] = {
      {Language::English,
       "Finished. Bad Pages 12  Size: 503 (Fixed: 500)MB    1:2:5       BIN-3"},
      {Language::SimplifiedChinese,
       "量产完毕。坏页数: 12  容量: 503MB（固定为: 500MB）    1:2:5       BIN-3"},
      {Language::TraditionalChinese,
       "格式化完畢。壞頁數: 12  容量：503 (固定為：500)MB    1:2:5       BIN-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultLine(MessageCatalogue(c.language), o), c.line);
}

TEST(ResultLine, SizesAreTruncatedMebibytes) {
  // The sizes are truncated, not rounded: 2047 / 2048 gives 0 and 4095 / 2048 gives 1.
  const JobOutcome o{0, 2047, 4095, 0, 0};
  EXPECT_EQ(ResultLine(MessageCatalogue(Language::English), o),
            "Finished. Bad Pages 0  Size: 0 (Fixed: 1)MB    0:0:0       BIN-0");
}

// `ExpandPercent` replaces every "$p" and leaves a lone "$" or "$ p" alone. `setPercent` clamps to
// 100, so 150 and then 100 store the same value, and the second call does not raise the version.
TEST(PortDisplay, ExpandPercentAndChangeCounter) {
  EXPECT_EQ(ExpandPercent("$p%", 45), "45%");
  EXPECT_EQ(ExpandPercent("a $p b $p", 7), "a 7 b 7");
  EXPECT_EQ(ExpandPercent("$ p $", 7), "$ p $");
  PortDisplay d;
  const auto v0 = d.version();
  d.setPercent(150);
  EXPECT_EQ(d.snapshot().percent, 100);
  const auto v1 = d.version();
  EXPECT_GT(v1, v0);
  d.setPercent(100);
  EXPECT_EQ(d.version(), v1) << "an unchanged value does not count as a change";
  d.setBar("x", BarColour::Red, 3);
  EXPECT_GT(d.version(), v1);
  EXPECT_EQ(d.snapshot().colour, BarColour::Red);
}

// A failed job's line leads with the failure; a passed job's line is the
// result line alone. The result line itself stays as the job wrote it.
TEST(PortDisplay, AFailureLeadsItsLineInTheStationsLanguage) {
  // A passed job's line is exactly this text, and a failed one ends with it after three spaces.
  const std::string result = "Finished. Bad Pages 2  Size: 14 (Fixed: 14)MB    0:0:3       BIN-0";
  struct Case {
    const char* what;
    PortState state;
    JobStage stage;
    bool stopped;
    std::string reason;
    std::string text;
    Language language;
    std::string line;
  } cases[] = {
      {"passed", PortState::Passed, JobStage::Done, false, "", result, Language::English, result},
      {"failed", PortState::Failed, JobStage::BadBlockScan, false, "disk removed: Erase error",
       result, Language::English,
       "FAILED at Bad-block scan: disk removed: Erase error   " + result},
      {"stopped", PortState::Failed, JobStage::HighFormat, true, "Cancel", result,
       Language::English, "Stopped by the operator   " + result},
      {"simplified", PortState::Failed, JobStage::Firmware, false, "下载错误", result,
       Language::SimplifiedChinese, "失败于固件下载：下载错误   " + result},
      {"traditional", PortState::Failed, JobStage::FileCopy, false, "複製錯誤", result,
       Language::TraditionalChinese, "失敗於檔案複製：複製錯誤   " + result},
      {"stopped, Chinese", PortState::Failed, JobStage::Start, true, "Cancel", result,
       Language::SimplifiedChinese, "已由操作员停止   " + result},
      {"a reason of several lines stays on one", PortState::Failed, JobStage::ConfigTable, false,
       "no answer\nwithin 30 s\n", result, Language::English,
       "FAILED at Configuration table: no answer within 30 s   " + result},
      {"place holders inside the reason are text", PortState::Failed, JobStage::FileCopy, false,
       "cannot copy %1%2.txt", result, Language::English,
       "FAILED at File copy: cannot copy %1%2.txt   " + result},
      {"a job that never started shows its reason once", PortState::Failed, JobStage::Start, false,
       "The serial counter cannot be saved", " The serial counter cannot be saved",
       Language::English, "FAILED at Start: The serial counter cannot be saved"},
      {"no reason, no dangling colon", PortState::Failed, JobStage::Unknown, false, "", result,
       Language::English, "FAILED at Unknown step   " + result},
      {"no reason in Chinese", PortState::Failed, JobStage::Start, false, "", result,
       Language::SimplifiedChinese, "失败于启动   " + result},
  };
  // Each case runs a whole job on a fresh display: begin, write the bar text, then end with the
  // case's state, reason, stage and stop flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortDisplay d;
    d.beginJob();
    d.setBar(c.text, c.state == PortState::Failed ? BarColour::Red : BarColour::Blue, 0);
    d.endJob(c.state, c.reason, 0, c.stage, c.stopped);
    EXPECT_EQ(LineWithHeadline(d.snapshot(), c.language), c.line);
  }
}

// `beginJob` clears the previous job's stage back to `Done` and its stop flag. `endJob` with
// `Passed` ignores the stage and stop flag it is given, so the headline stays empty.
TEST(PortDisplay, ANewJobForgetsWhereTheLastOneFailed) {
  PortDisplay d;
  d.beginJob();
  d.endJob(PortState::Failed, "Cancel", 0, JobStage::HighFormat, true);
  EXPECT_TRUE(d.snapshot().stoppedByOperator);
  d.beginJob();
  EXPECT_EQ(d.snapshot().stage, JobStage::Done);
  EXPECT_FALSE(d.snapshot().stoppedByOperator);
  // A pass never carries a failed step, whatever the caller hands over.
  d.endJob(PortState::Passed, "", 1, JobStage::FileCopy, true);
  EXPECT_EQ(d.snapshot().stage, JobStage::Done);
  EXPECT_FALSE(d.snapshot().stoppedByOperator);
  EXPECT_EQ(FailureHeadline(d.snapshot(), Language::English), "");
}

}  // namespace
}  // namespace kvx
