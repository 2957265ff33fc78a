// The line's view read from a real database: with a SELECT-only account, the
// missing or older schema named, the stations' presence and the sockets.
#include "postgres/line_view_queries.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "engine/report/production_backend.h"
#include "postgres/postgres_backend.h"
#include "postgres/postgres_presence.h"
#include "support/postgres_server.h"

namespace kvx {
namespace {

std::string Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return error;
}

std::string ViewerUrl(const test::PostgresServer& server) {
  return "postgresql://viewer@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
}

JobRecord Job(const std::string& station, const std::string& socket, int n, bool failed) {
  JobRecord r;
  r.jobId = station + "-" + socket + "-" + std::to_string(n);
  r.station = station;
  r.finishedAt = LocalIsoTimestamp();
  r.job.portKey = socket;
  r.job.devicePath = "sim:0";
  r.job.result = failed ? 7 : 0;
  r.job.colour = failed ? "red" : "blue";
  r.job.failure = failed ? "Write failed at block " + std::to_string(n) : "";
  r.job.stage = failed ? JobStage::BadBlockScan : JobStage::Done;
  r.job.bin = failed ? 0 : 2;
  return r;
}

TEST(LineViewQueries, MissingAndOlderSchemasAreNamedAndNothingIsCreated) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  ASSERT_EQ(Exec(server.url(), "CREATE ROLE viewer LOGIN"), "");
  LineViewDatabase db(ViewerUrl(server));
  LineView v;
  std::string error;
  EXPECT_FALSE(db.read({}, v, error));
  EXPECT_NE(error.find("holds no station tables"), std::string::npos) << error;
  // The schema of the last round: named as older, left as it is.
  ASSERT_EQ(Exec(server.url(),
                 "CREATE TABLE kvx_schema_version (version integer NOT NULL);"
                 "INSERT INTO kvx_schema_version VALUES (2);"
                 "GRANT SELECT ON kvx_schema_version TO viewer"),
            "");
  EXPECT_FALSE(db.read({}, v, error));
  EXPECT_NE(error.find("schema is version 2, older than the version 3"), std::string::npos) << error;
  EXPECT_EQ(Exec(server.url(), "SELECT 1 FROM kvx_stations"),
            "ERROR:  relation \"kvx_stations\" does not exist\nLINE 1: SELECT 1 FROM kvx_stations\n"
            "                      ^\n");
}

TEST(LineViewQueries, ASelectOnlyAccountReadsStationsYieldAndSuspectSockets) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  PostgresBackend backend(server.url(), "a");
  ASSERT_TRUE(backend.reachable());  // sets the schema up
  // Station a: eight sockets of four jobs, socket 1-1.3 failing each; one
  // more failure elsewhere. Station b: one job, failed.
  std::vector<JobRecord> jobs;
  for (int s = 0; s < 8; ++s)
    for (int n = 0; n < 4; ++n)
      jobs.push_back(Job("a", "1-1." + std::to_string(s), n, s == 3 || (s == 5 && n == 0)));
  jobs.push_back(Job("b", "1-1.1", 0, true));
  ASSERT_EQ(backend.recordJobs(jobs), "");
  PostgresPresence presence(server.url(), [](std::string&) { return true; });
  ASSERT_EQ(presence.beat({"a", "host-a", "kvx-mp 1.0.0", 8, 2, true, false}), "");
  ASSERT_EQ(presence.beat({"b", "host-b", "kvx-mp 1.0.0", 1, 0, true, false}), "");
  ASSERT_EQ(presence.beat({"b", "host-b", "kvx-mp 1.0.0", 1, 0, false, true}), "");  // clean stop

  ASSERT_EQ(Exec(server.url(), "CREATE ROLE viewer LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA "
                               "public TO viewer"),
            "");
  LineViewDatabase db(ViewerUrl(server));
  LineView v;
  std::string error;
  ASSERT_TRUE(db.read({}, v, error)) << error;
  ASSERT_EQ(v.stations.size(), 2u);
  EXPECT_EQ(v.stations[0].station, "a");
  EXPECT_EQ(v.stations[0].state, StationState::Up);
  EXPECT_EQ(v.stations[0].portsAttached, 8);
  EXPECT_EQ(v.stations[0].jobsRunning, 2);
  EXPECT_EQ(v.stations[0].program, "kvx-mp 1.0.0");
  EXPECT_EQ(v.stations[1].state, StationState::Gone);
  EXPECT_FALSE(v.stations[1].stoppedAt.empty());

  EXPECT_EQ(v.line.passed, 27u);
  EXPECT_EQ(v.line.failed, 6u);
  EXPECT_EQ(v.line.lastHour, 33u);
  ASSERT_EQ(v.yield.size(), 2u);
  EXPECT_EQ(v.yield[0].passed, 27u);
  EXPECT_EQ(v.yield[1].failed, 1u);
  ASSERT_EQ(v.line.passedByBin.size(), 1u);
  EXPECT_EQ(v.line.passedByBin[0].bin, 2);
  std::uint64_t hourly = 0;
  for (const HourRow& h : v.hours) hourly += h.passed + h.failed;
  EXPECT_EQ(hourly, 33u);
  // Each station's own hours hold its own jobs, and as many hours as the line's.
  for (const YieldRow& y : v.yield) {
    std::uint64_t own = 0;
    for (const HourRow& h : y.hours) own += h.passed + h.failed;
    EXPECT_EQ(own, y.passed + y.failed) << y.station;
    EXPECT_EQ(y.hours.size(), v.hours.size()) << y.station;
  }
  ASSERT_EQ(v.stagesLine.size(), 1u);
  EXPECT_EQ(v.stagesLine[0].count, 6u);

  // Only the socket that fails every job; b's single failure is too few.
  ASSERT_EQ(v.suspects.size(), 1u);
  EXPECT_EQ(v.suspects[0].station, "a");
  EXPECT_EQ(v.suspects[0].portKey, "1-1.3");
  EXPECT_EQ(v.suspects[0].failures, 4u);
  EXPECT_EQ(v.suspects[0].recentReasons.size(), 3u);

  // The reading wrote nothing: the viewer may not, and needs not.
  EXPECT_NE(Exec(ViewerUrl(server), "DELETE FROM kvx_stations"), "");
}

}  // namespace
}  // namespace kvx
