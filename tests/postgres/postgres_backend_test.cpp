#include "postgres/postgres_backend.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/report/job_recorder.h"
#include "engine/serial_numbers.h"
#include "support/postgres_server.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// One SQL answer as text (first column of the first row), for checks.
std::string Query(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string value = "<no connection>";
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
            : PQresultStatus(r) == PGRES_COMMAND_OK                  ? ""
                                                                     : PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return value;
}

JobRecord Record(const std::string& id, const std::string& serial, std::int32_t result = 0) {
  JobRecord r;
  r.jobId = id;
  r.station = "line-1";
  r.finishedAt = "2026-12-13T02:00:00+0000";
  r.job.portKey = "Port-1-1.1";
  r.job.devicePath = "sim:0";
  r.job.colour = result ? "red" : "blue";
  r.job.result = result;
  r.job.failure = result ? "Scan failed" : "";
  r.job.serial = serial;
  r.job.bin = 1;
  return r;
}

class PostgresBackendTest : public ::testing::Test {
 protected:
  test::PostgresServer server;
};

TEST_F(PostgresBackendTest, SchemaIsCreatedOnceAndNewerSchemasAreRefused) {
  KVX_REQUIRE_POSTGRES(server);
  {
    PostgresBackend a(server.url(), "a");
    EXPECT_TRUE(a.reachable());
  }
  // A second station on the same database finds the schema in place.
  PostgresBackend b(server.url(), "b");
  EXPECT_TRUE(b.reachable());
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM kvx_schema_version"), "1");
  EXPECT_EQ(Query(server.url(), "SELECT version FROM kvx_schema_version"),
            std::to_string(PostgresBackend::kSchemaVersion));
  // A database a newer station has upgraded is not written by an older one.
  Query(server.url(), "UPDATE kvx_schema_version SET version = 99");
  PostgresBackend old(server.url(), "old");
  const SerialTake take = old.takeSerial("X", 0);
  EXPECT_FALSE(take.number);
  EXPECT_NE(take.error.find("newer"), std::string::npos) << take.error;
}

TEST_F(PostgresBackendTest, ConcurrentStationsNeverTakeTheSameNumber) {
  KVX_REQUIRE_POSTGRES(server);
  constexpr int kStations = 6, kTakes = 60;
  std::vector<std::vector<std::int32_t>> taken(kStations);
  {
    std::vector<std::jthread> stations;
    for (int s = 0; s < kStations; ++s)
      stations.emplace_back([&, s] {
        PostgresBackend db(server.url(), "s" + std::to_string(s));
        for (int i = 0; i < kTakes; ++i) {
          const SerialTake t = db.takeSerial("LINE", 0);
          taken[std::size_t(s)].push_back(t.number.value_or(-1));
        }
      });
  }
  std::set<std::int32_t> all;
  for (const auto& numbers : taken) {
    // Each station sees its own numbers rise.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    all.insert(numbers.begin(), numbers.end());
  }
  EXPECT_EQ(all.size(), std::size_t(kStations * kTakes));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kStations * kTakes);
  // Another prefix counts on its own, from after the station's own counter.
  PostgresBackend db(server.url(), "x");
  EXPECT_EQ(db.takeSerial("OTHER", 41).number, std::optional<std::int32_t>(42));
  EXPECT_EQ(db.takeSerial("OTHER", 0).number, std::optional<std::int32_t>(43));
}

// A station joining the line has given out its own numbers up to its
// counter: each number taken is above both the database's counter and the
// station's.
TEST_F(PostgresBackendTest, AJoiningStationNeverTakesANumberItGaveOutItself) {
  KVX_REQUIRE_POSTGRES(server);
  PostgresBackend y(server.url(), "Y"), x(server.url(), "X");
  const struct {
    PostgresBackend& station;
    std::int32_t ownCounter;
    std::int32_t taken;
  } takes[] = {
      {y, 0, 1},      // the first station on the line
      {x, 900, 901},  // X has given out up to 900 before it joined
      {y, 1, 902},    // Y goes on above X's numbers
      {x, 900, 903},
      {x, 950, 951},  // X's own counter moved on (it worked alone meanwhile)
      {y, -5, 952},   // a counter below zero counts as zero
  };
  for (const auto& t : takes) {
    SCOPED_TRACE(t.ownCounter);
    EXPECT_EQ(t.station.takeSerial("LINE", t.ownCounter).number,
              std::optional<std::int32_t>(t.taken));
  }
  // A station whose own numbers are used up takes none, on a known prefix
  // or a new one, and the counters stay as they are.
  for (const char* prefix : {"LINE", "NEW"}) {
    const SerialTake full = x.takeSerial(prefix, kLastSerialNumber);
    ASSERT_TRUE(full.number) << full.error;
    EXPECT_GT(*full.number, kLastSerialNumber);
  }
  EXPECT_EQ(Query(server.url(), "SELECT string_agg(prefix || '=' || last_number, ',') "
                                "FROM kvx_serial_counters"),
            "LINE=952");
}

TEST_F(PostgresBackendTest, AUsedUpPrefixIsRefusedAndItsCounterStays) {
  KVX_REQUIRE_POSTGRES(server);
  PostgresBackend db(server.url(), "a");
  EXPECT_EQ(db.takeSerial("FULL", kLastSerialNumber - 2).number,
            std::optional<std::int32_t>(kLastSerialNumber - 1));
  EXPECT_EQ(db.takeSerial("FULL", 0).number, std::optional<std::int32_t>(kLastSerialNumber));
  const SerialTake over = db.takeSerial("FULL", 0);
  ASSERT_TRUE(over.number);
  EXPECT_GT(*over.number, kLastSerialNumber);
  EXPECT_EQ(Query(server.url(), "SELECT last_number FROM kvx_serial_counters WHERE prefix='FULL'"),
            std::to_string(kLastSerialNumber));
  // What the job start makes of it: refused, never a 17-character serial.
  const std::tm t{};
  const SerialOutcome out = MakeSerial(
      SerialMode::Inc, "FULL", [&] { return db.takeSerial("FULL", 0).number; }, t, 0);
  EXPECT_FALSE(out.ok);
}

TEST_F(PostgresBackendTest, RecordsAreStoredOnceHoweverOftenTheyAreSent) {
  KVX_REQUIRE_POSTGRES(server);
  PostgresBackend db(server.url(), "line-1");
  const std::vector<JobRecord> jobs{Record("j1", "A000001"), Record("j2", "A000002", 7)};
  ASSERT_EQ(db.recordJobs(jobs), "");
  ASSERT_EQ(db.recordJobs(jobs), "");
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM kvx_jobs"), "2");
  EXPECT_EQ(Query(server.url(), "SELECT failure FROM kvx_jobs WHERE job_id='j2'"), "Scan failed");
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(db.reportGroups({"2026-12-01", "line-1"}, groups, error)) << error;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].result, 0);
  EXPECT_EQ(groups[1].result, 7);
  EXPECT_EQ(groups[1].failure, "Scan failed");
  groups.clear();
  ASSERT_TRUE(db.reportGroups({"2026-12-14", ""}, groups, error)) << error;
  EXPECT_TRUE(groups.empty());
}

TEST_F(PostgresBackendTest, ServerAwayRefusesSerialsAndQueuedRecordsArriveOnceWhenBack) {
  KVX_REQUIRE_POSTGRES(server);
  char pattern[] = "/tmp/kvx-queue-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  PostgresBackend db(server.url(), "line-1");
  ASSERT_EQ(db.takeSerial("P", 0).number, std::optional<std::int32_t>(1));
  {
    JobRecorder recorder(db, dir / kJobQueueFileName, std::chrono::milliseconds(0));
    ASSERT_EQ(recorder.record(Record("before", "P000001")), "");
    EXPECT_EQ(recorder.queued(), 0u);

    server.stop();
    const SerialTake refused = db.takeSerial("P", 0);
    EXPECT_FALSE(refused.number);
    EXPECT_NE(refused.error.find("cannot be reached"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find("password"), std::string::npos);
    ASSERT_EQ(recorder.record(Record("while-down-1", "")), "");
    ASSERT_EQ(recorder.record(Record("while-down-2", "")), "");
    EXPECT_EQ(recorder.queued(), 2u);
    EXPECT_EQ(recorder.lastReachable(), std::optional<bool>(false));
  }
  ASSERT_TRUE(server.start()) << server.error();
  // A new start of the station (the same folder) sends what waited.
  JobRecorder recorder(db, dir / kJobQueueFileName, std::chrono::milliseconds(0));
  EXPECT_TRUE(test::WaitFor([&] { return recorder.flush() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(recorder.flush(), 0u);
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM kvx_jobs"), "3");
  EXPECT_EQ(Query(server.url(), "SELECT count(DISTINCT job_id) FROM kvx_jobs"), "3");
  // The counter went on where it was: nothing was taken while it was away.
  EXPECT_EQ(db.takeSerial("P", 0).number, std::optional<std::int32_t>(2));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The schema as stations of schema version 1 made it, with one row of theirs.
constexpr const char* kVersionOneDatabase =
    "CREATE TABLE kvx_schema_version (version integer NOT NULL);"
    "INSERT INTO kvx_schema_version VALUES (1);"
    "CREATE TABLE kvx_serial_counters ("
    "  prefix text PRIMARY KEY,"
    "  last_number integer NOT NULL CHECK (last_number >= 0),"
    "  updated_at timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE kvx_jobs ("
    "  job_id text PRIMARY KEY, station text NOT NULL, finished_at timestamptz NOT NULL,"
    "  slot integer NOT NULL, port_key text NOT NULL, device_path text NOT NULL,"
    "  result integer NOT NULL, colour text NOT NULL, final_text text NOT NULL,"
    "  failure text NOT NULL, bad_pages bigint NOT NULL, disk_mib bigint NOT NULL,"
    "  fixed_mib bigint NOT NULL, bin integer NOT NULL, serial text NOT NULL,"
    "  elapsed_seconds bigint NOT NULL, device_seconds double precision, commands bigint,"
    "  stored_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX kvx_jobs_serial ON kvx_jobs (serial);"
    "CREATE INDEX kvx_jobs_station ON kvx_jobs (station, finished_at);"
    "CREATE INDEX kvx_jobs_finished_at ON kvx_jobs (finished_at);"
    "INSERT INTO kvx_serial_counters VALUES ('P', 17);"
    "INSERT INTO kvx_jobs (job_id, station, finished_at, slot, port_key, device_path, result,"
    "  colour, final_text, failure, bad_pages, disk_mib, fixed_mib, bin, serial, elapsed_seconds)"
    "  VALUES ('v1-failed', 'line-1', '2026-12-13T01:00:00+0000', 2, 'Port-1-1.3', 'sim:2', 7,"
    "  'red', 'Failed.', 'Scan failed', 0, 0, 0, 0, 'P000017', 5);";

// A line of an older station's queue file (no stage, times, USB serial).
constexpr const char* kOldQueueLine =
    R"({"bad_pages":0,"bin":0,"colour":"red","device_path":"sim:3","disk_mib":0,)"
    R"("elapsed_seconds":4,"failure":"Copy error","final_text":"Failed.","fixed_mib":0,)"
    R"("finished_at":"2026-12-13T02:00:00+0000","job_id":"queued-old","port_key":"Port-1-1.4",)"
    R"("result":33295,"serial":"P000018","slot":3,"station":"line-1"})";

// A database an older station made, and its queue file, taken over by this
// station: the schema is upgraded in place, its rows and counter stay, the
// old queue line is sent, and new rows keep everything the CSV log keeps.
TEST_F(PostgresBackendTest, AnOlderStationsDatabaseAndQueueAreUpgradedInPlace) {
  KVX_REQUIRE_POSTGRES(server);
  ASSERT_EQ(Query(server.url(), kVersionOneDatabase), "");
  char pattern[] = "/tmp/kvx-queue-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  std::ofstream(dir / kJobQueueFileName) << kOldQueueLine << "\n";

  PostgresBackend db(server.url(), "line-1");
  JobRecorder recorder(db, dir / kJobQueueFileName, std::chrono::milliseconds(0));
  EXPECT_EQ(recorder.flush(), 0u) << recorder.lastError();
  EXPECT_EQ(Query(server.url(), "SELECT version FROM kvx_schema_version"),
            std::to_string(PostgresBackend::kSchemaVersion));
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM kvx_schema_version"), "1");
  EXPECT_EQ(db.takeSerial("P", 0).number, std::optional<std::int32_t>(18));
  // The old row, with the new columns' defaults.
  EXPECT_EQ(Query(server.url(),
                  "SELECT concat_ws('|', failure, stage, usb_serial, link_warning, removed, "
                  "job_start IS NULL) FROM kvx_jobs WHERE job_id = 'v1-failed'"),
            "Scan failed||||f|t");
  EXPECT_EQ(Query(server.url(), "SELECT stage FROM kvx_jobs WHERE job_id = 'queued-old'"),
            "unknown");

  JobRecord r = Record("new-failed", "P000019", 33295);
  r.job.failure = "Copy error: zone 1";
  r.job.stage = JobStage::FileCopy;
  r.job.usbSerial = "2026121302050117";
  r.job.linkWarning = "USB 1.1 link";
  r.job.removed = true;
  r.job.started = std::chrono::system_clock::from_time_t(1'800'000'000);
  r.job.ended = r.job.started + std::chrono::seconds(75);
  ASSERT_EQ(recorder.record(r), "");
  ASSERT_EQ(recorder.record(Record("new-passed", "P000020")), "");
  EXPECT_EQ(Query(server.url(),
                  "SELECT concat_ws('|', station, failure, stage, usb_serial, link_warning, "
                  "removed, extract(epoch FROM job_start)::bigint, "
                  "extract(epoch FROM job_end - job_start)::bigint) FROM kvx_jobs "
                  "WHERE job_id = 'new-failed'"),
            "line-1|Copy error: zone 1|file-copy|2026121302050117|USB 1.1 link|t|1800000000|75");
  EXPECT_EQ(Query(server.url(),
                  "SELECT concat_ws('|', stage, job_start IS NULL) FROM kvx_jobs "
                  "WHERE job_id = 'new-passed'"),
            "|t");

  // The report counts failures by their step; the rows without one as
  // "unknown", whatever their result code.
  std::vector<ReportGroup> groups;
  std::string error;
  ASSERT_TRUE(db.reportGroups({}, groups, error)) << error;
  const std::string text = FormatYieldReport(groups);
  EXPECT_NE(text.find("\nfile-copy               1  Copy error: zone 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nunknown                 2  "), std::string::npos) << text;
  EXPECT_NE(text.find("line-1                   2026-12-13    1        2        1    50.0"),
            std::string::npos)
      << text;
  // A second start finds nothing to do.
  PostgresBackend again(server.url(), "line-1");
  EXPECT_TRUE(again.reachable());
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM kvx_jobs"), "4");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A report only reads: an account allowed to SELECT the station's tables and
// nothing else reports, and a report changes nothing in the database. One
// without the tables or with an older schema gets a message that says so.
TEST_F(PostgresBackendTest, AReportOnlyReadsAndNeedsNoMoreThanSelect) {
  KVX_REQUIRE_POSTGRES(server);
  const std::string reader =
      "postgresql://reader@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
  ASSERT_EQ(Query(server.url(), "CREATE ROLE reader LOGIN"), "");
  std::vector<ReportGroup> groups;
  std::string error;
  // No station has used the database: no tables, and the report makes none.
  for (const std::string& url : {server.url(), reader}) {
    SCOPED_TRACE(url);
    PostgresBackend db(url, "");
    EXPECT_FALSE(db.reportGroups({}, groups, error));
    EXPECT_NE(error.find("holds no job records of stations"), std::string::npos) << error;
  }
  EXPECT_EQ(Query(server.url(), "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'kvx%'"),
            "0");

  PostgresBackend station(server.url(), "line-1");
  ASSERT_EQ(station.recordJobs({Record("j1", "A000001"), Record("j2", "A000002", 7)}), "");
  ASSERT_EQ(Query(server.url(), "GRANT SELECT ON kvx_jobs, kvx_schema_version TO reader"), "");
  // The reader may not write: the server says so.
  EXPECT_NE(Query(reader, "INSERT INTO kvx_schema_version VALUES (1)").find("permission denied"),
            std::string::npos);
  PostgresBackend db(reader, "");
  ASSERT_TRUE(db.reportGroups({}, groups, error)) << error;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].count + groups[1].count, 2u);
  EXPECT_EQ(groups[1].failure, "Scan failed");

  // A database of an older schema, which only a station upgrades.
  ASSERT_EQ(Query(server.url(), "UPDATE kvx_schema_version SET version = 1"), "");
  groups.clear();
  EXPECT_FALSE(db.reportGroups({}, groups, error));
  EXPECT_NE(error.find("schema version 1 is older than this program's"), std::string::npos)
      << error;
  EXPECT_EQ(Query(server.url(), "SELECT version FROM kvx_schema_version"), "1");
}

// What libpq says about a URL it cannot read quotes the part it stumbled
// on, which may be the password: no message of the backend carries it.
TEST(PostgresBackendErrors, NoMessageShowsThePassword) {
  for (const char* url : {"postgresql://kvx:s3cret@127.0.0.1:1/line",
                          "postgresql://kvx:s3 cret@127.0.0.1:1/line",
                          "postgresql://kvx:s3cret%zz@127.0.0.1:1/line",
                          "host=127.0.0.1 port=1 user=kvx password=s3cret dbname=line"}) {
    SCOPED_TRACE(url);
    PostgresBackend db(url, "line-1");
    const SerialTake take = db.takeSerial("P", 0);
    std::vector<ReportGroup> groups;
    std::string reportError;
    EXPECT_FALSE(db.reportGroups({}, groups, reportError));
    for (const std::string& said :
         {db.describe(), take.error, db.recordJobs({Record("j", "")}), reportError}) {
      EXPECT_FALSE(said.empty());
      EXPECT_EQ(said.find("s3"), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace kvx
