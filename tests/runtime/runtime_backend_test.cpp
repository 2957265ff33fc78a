// Which backend the runtime chooses for the serial counter and the job
// records, and what a station does when its database cannot be reached (no
// server needed: nothing listens on port 1).
#include <gtest/gtest.h>

#include <fstream>

#include "config/config_test_support.h"
#include "config/ini_file.h"
#include "config/settings_file.h"
#include "runtime/demo_settings.h"
#include "runtime/station_runtime.h"

namespace kvx {
namespace {

using I = ConfigImage;
using test::TempDir;

class QuickSequence : public ProductionSequence {
 public:
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

constexpr const char* kNowhere = "postgresql://kvx:s3cret@127.0.0.1:1/line";

class RuntimeBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<StationRuntime> make(RuntimeOptions o = {}) {
    o.home = dir.path();
    o.localeId = kLocaleEnglishUs;
    o.simDisks = 2;
    o.makeSequence = [](ProductionEnvironment) { return std::make_unique<QuickSequence>(); };
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    EXPECT_TRUE(rt) << error;
    return rt;
  }
  // The demo settings in `mode`, counter at 41, saved as config.dat.
  void writeConfig(int mode) {
    ConfigImage image;
    FillDemoSettings(image, {{0xECD35195, false, 256, 32, 4}});
    image.setU8(I::kSerialMode, std::uint8_t(mode));
    image.setText(I::kSerialNumber, I::kSerialNumberWidth, "ABC");
    image.SetSerialStartValue(41);
    ASSERT_TRUE(SaveSettingsFile(dir / "config.dat", image));
  }
  void produce(StationRuntime& rt) {
    rt.refreshNow();
    rt.station().StartAll();
    rt.station().WaitForIdle();
  }
  std::size_t queuedLines() {
    std::ifstream in(dir / kJobQueueFileName);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  TempDir dir;
  FixedAnswerOperator op{true};
};

TEST_F(RuntimeBackendTest, TheIniOrTheOptionsChooseTheDatabaseAndNoPasswordShows) {
  {
    auto rt = make();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->backend().describe(), "local");
    EXPECT_EQ(rt->jobRecorder(), nullptr);
  }
  IniFile ini(dir / kStationIniName);
  ASSERT_TRUE(ini.WriteString("Database", "Url", kNowhere));
  ASSERT_TRUE(ini.WriteString("Database", "Station", "left"));
  {
    auto rt = make();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->backend().describe(), "postgresql://kvx:***@127.0.0.1:1/line as station left");
    EXPECT_NE(rt->jobRecorder(), nullptr);
    EXPECT_EQ(rt->stationName(), "left");
  }
  RuntimeOptions o;
  o.databaseUrl = "postgresql://kvx@127.0.0.1:1/other";
  o.stationName = "right";
  auto rt = make(o);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->backend().describe(), "postgresql://kvx@127.0.0.1:1/other as station right");
}

TEST_F(RuntimeBackendTest, DatabaseAwayRefusesIncJobsInRedAndLeavesConfigDatsCounter) {
  writeConfig(2);
  RuntimeOptions o;
  o.databaseUrl = kNowhere;
  auto rt = make(o);
  ASSERT_TRUE(rt);
  produce(*rt);
  for (int k = 0; k < 2; ++k) {
    const FORMATINFO& rec = rt->station().record(k);
    EXPECT_EQ(rec.SerialText, "");
    EXPECT_NE(rec.FailureText.find("No serial number (Inc mode)"), std::string::npos)
        << rec.FailureText;
    EXPECT_EQ(rec.FailureText.find("s3cret"), std::string::npos) << rec.FailureText;
    EXPECT_EQ(rt->station().display(k).snapshot().colour, BarColour::Red);
  }
  // No local number was used instead.
  ConfigImage file;
  LoadSettingsFile(dir / "config.dat", file);
  EXPECT_EQ(file.SerialStartValue(), 41);
  EXPECT_EQ(queuedLines(), 0u);  // no job ran, so there is nothing to record
}

TEST_F(RuntimeBackendTest, DatabaseAwayLetsAutoJobsRunAndQueuesTheirRecords) {
  writeConfig(0);
  RuntimeOptions o;
  o.databaseUrl = kNowhere;
  o.stationName = "left";
  auto rt = make(o);
  ASSERT_TRUE(rt);
  produce(*rt);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(rt->station().record(k).LastResult, 0);
    EXPECT_FALSE(rt->station().record(k).SerialText.empty());
  }
  EXPECT_EQ(queuedLines(), 2u);
  EXPECT_EQ(rt->jobRecorder()->flush(), 2u);
  EXPECT_NE(rt->jobRecorder()->lastError().find("cannot be reached"), std::string::npos);
  EXPECT_EQ(rt->jobRecorder()->lastError().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kvx
