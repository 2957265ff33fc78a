// Which backend the runtime chooses for the serial counter and the job
// records, and what a station does when its database cannot be reached (no
// server needed: nothing listens on port 1); and what a station that joins a
// line's database takes and records there (a server of the test's own).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "config/config_test_support.h"
#include "config/ini_file.h"
#include "config/settings_file.h"
#include "engine/port_records.h"
#include "postgres/postgres_backend.h"
#include "runtime/demo_settings.h"
#include "runtime/simulation_folder.h"
#include "runtime/station_runtime.h"
#include "support/postgres_server.h"
#include "support/wait_for.h"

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
    if (!o.makeSequence)
      o.makeSequence = [](ProductionEnvironment) { return std::make_unique<QuickSequence>(); };
    std::string error;
    auto rt = StationRuntime::Create(o, op, error);
    EXPECT_TRUE(rt) << error;
    return rt;
  }
  // The demo settings in `mode`, the counter at `counter`, saved as
  // config.dat.
  void writeConfig(int mode, std::int32_t counter = 41) {
    ConfigImage image;
    FillDemoSettings(image, {{0xECD35195, false, 256, 32, 4}});
    image.setU8(I::kSerialMode, std::uint8_t(mode));
    image.setText(I::kSerialNumber, I::kSerialNumberWidth, "ABC");
    image.SetSerialStartValue(counter);
    ASSERT_TRUE(SaveSettingsFile(own() / "config.dat", image));
  }
  void produce(StationRuntime& rt) {
    rt.refreshNow();
    rt.station().StartAll();
    rt.station().WaitForIdle();
  }
  std::size_t queuedLines() {
    std::ifstream in(own() / kJobQueueFileName);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Where a simulated station keeps its files (made here, so a test may
  // write them before the first start).
  std::filesystem::path own() const {
    std::filesystem::create_directories(dir / kSimulationFolderName);
    return dir / kSimulationFolderName;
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
  IniFile ini(own() / kStationIniName);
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
    const FORMATINFO& rec = PortRecords::Of(rt->station(), k);
    EXPECT_EQ(rec.SerialText, "");
    EXPECT_NE(rec.FailureText.find("No serial number (Inc mode)"), std::string::npos)
        << rec.FailureText;
    EXPECT_EQ(rec.FailureText.find("s3cret"), std::string::npos) << rec.FailureText;
    EXPECT_EQ(rt->station().display(k).snapshot().colour, BarColour::Red);
  }
  // No local number was used instead.
  ConfigImage file;
  LoadSettingsFile(own() / "config.dat", file);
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
    EXPECT_EQ(PortRecords::Of(rt->station(), k).LastResult, 0);
    EXPECT_FALSE(PortRecords::Of(rt->station(), k).SerialText.empty());
  }
  EXPECT_EQ(queuedLines(), 2u);
  EXPECT_EQ(rt->jobRecorder()->flush(), 2u);
  EXPECT_NE(rt->jobRecorder()->lastError().find("cannot be reached"), std::string::npos);
  EXPECT_EQ(rt->jobRecorder()->lastError().find("s3cret"), std::string::npos);
}

// A job that ends in a later second than it began: the records keep whole
// seconds, so its end time shows whether it was taken at the end.
class NextSecondSequence : public ProductionSequence {
 public:
  std::int32_t RunProduction(PortJob&) override {
    using namespace std::chrono;
    const auto began = floor<seconds>(system_clock::now());
    return test::WaitFor([&] { return floor<seconds>(system_clock::now()) > began; }) ? 0 : 1;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override { return RunProduction(job); }
};

// The first column of every row of a query, as text.
std::vector<std::string> Column(const std::string& url, const std::string& sql) {
  std::vector<std::string> values;
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
    values.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return values;
}

// Station X, whose own counter is at 900, joins a line where station Y
// (counter 0) has taken the first number: X's disks get numbers above its
// own, never one it gave out before. Its job records end when the jobs
// ended, as its CSV rows do.
TEST_F(RuntimeBackendTest, AStationJoiningALineTakesAboveItsOwnCounterAndRecordsRealEndTimes) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  ASSERT_EQ(PostgresBackend(server.url(), "Y").takeSerial("ABC", 0).number,
            std::optional<std::int32_t>(1));
  writeConfig(2, 900);
  RuntimeOptions o;
  o.databaseUrl = server.url();
  o.stationName = "X";
  o.recordRetryPeriod = std::chrono::milliseconds(0);
  o.makeSequence = [](ProductionEnvironment) { return std::make_unique<NextSecondSequence>(); };
  auto rt = make(o);
  ASSERT_TRUE(rt);
  produce(*rt);
  std::vector<std::string> serials;
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(PortRecords::Of(rt->station(), k).LastResult, 0)
        << PortRecords::Of(rt->station(), k).FailureText;
    serials.push_back(PortRecords::Of(rt->station(), k).SerialText);
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"ABC000901", "ABC000902"}));
  EXPECT_EQ(Column(server.url(), "SELECT last_number FROM kvx_serial_counters"),
            std::vector<std::string>{"902"});

  EXPECT_EQ(rt->jobRecorder()->flush(), 0u) << rt->jobRecorder()->lastError();
  EXPECT_EQ(Column(server.url(),
                   "SELECT serial || ' ' || (job_end > job_start) FROM kvx_jobs ORDER BY serial"),
            (std::vector<std::string>{"ABC000901 true", "ABC000902 true"}));
}

}  // namespace
}  // namespace kvx
