#include "postgres/postgres_backend.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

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

}  // namespace
}  // namespace kvx
