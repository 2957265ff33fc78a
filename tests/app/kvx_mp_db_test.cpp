// kvx-mp on a line of stations that share one PostgreSQL database: the serial
// counter of Inc mode and one row per finished job. Each test starts a server
// of its own (tests/support/postgres_server.h).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "app/kvx_mp_process.h"
#include "config/config_test_support.h"
#include "engine/report/job_recorder.h"
#include "support/postgres_server.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using test::KvxMp;
using test::Outcome;
using test::TempDir;

// The first column of every row of a query, as text.
std::vector<std::string> Column(const std::string& url, const std::string& sql) {
  std::vector<std::string> values;
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) values.emplace_back(PQgetvalue(r, i, 0));
    else
      values.emplace_back(std::string("<error> ") + PQresultErrorMessage(r));
    PQclear(r);
  } else {
    values.emplace_back("<no connection>");
  }
  PQfinish(c);
  return values;
}
std::string Value(const std::string& url, const std::string& sql) {
  const auto v = Column(url, sql);
  return v.empty() ? "<no row>" : v[0];
}

// Sixteen small simulated disks; `latencyScale` slows their commands so that
// a production lasts long enough to be killed in the middle of it.
std::string Profile(double latencyScale) {
  nlohmann::json disks = nlohmann::json::array();
  for (int i = 0; i < 16; ++i)
    disks.push_back({{"blocksPerChip", 256}, {"pagesPerBlock", 32}, {"sectorsPerPage", 4}});
  return nlohmann::json{{"seed", 7},
                        {"latency",
                         {{"scale", latencyScale},
                          {"commandUs", 100},
                          {"programPageUs", 40},
                          {"eraseBlockUs", 200}}},
                        {"disks", disks}}
      .dump();
}

// A station folder in Inc mode with the serial prefix LINE.
struct LineStation {
  TempDir home, scratch;
  KvxMp mp{scratch.path()};
  std::string name;
  std::vector<std::string> args(const std::string& url, std::vector<std::string> more) const {
    std::vector<std::string> a{"--home", home.path().string(), "--sim-profile",
                               (home / "disks.json").string(), "--db", url, "--station", name};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

void SetUpStation(LineStation& s, const std::string& name, double latencyScale, int mode = 2) {
  s.name = name;
  test::WriteBytes(s.home / "disks.json", Profile(latencyScale));
  const std::string h = s.home.path().string(), p = (s.home / "disks.json").string();
  for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
           {"SerialMode", std::to_string(mode)}, {"SerialNumber", "LINE"}}) {
    const Outcome r = s.mp.run({"--home", h, "--sim-profile", p, "config", "set", kv.first, kv.second});
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// Serials of the jobs a run's JSON reports as produced.
std::vector<std::string> ProducedSerials(const Outcome& r) {
  std::vector<std::string> serials;
  const auto json = nlohmann::json::parse(r.out, nullptr, false);
  if (!json.is_array()) return serials;
  for (const auto& j : json)
    if (j["result"] == 0) serials.push_back(j["serial"].get<std::string>());
  return serials;
}

TEST(KvxMpDatabase, ThreeStationsOneKilledAtRandomNeverShareASerialAndLoseNoRow) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  const std::string url = server.url();
  LineStation stations[3];
  for (int s = 0; s < 3; ++s) SetUpStation(stations[s], "station-" + std::to_string(s), 0.15);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill moments drawn with seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> reported;  // serials the finished runs reported
  long lastCounter = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round <= kRounds; ++round) {
    pid_t pids[3];
    for (int s = 0; s < 3; ++s)
      pids[s] = stations[s].mp.spawn(stations[s].args(url, {"produce", "--json"}));
    // The last round kills nobody, so every folder's queue is sent at its
    // start and its end.
    const int victim = round < kRounds ? round % 3 : -1;
    if (victim >= 0) {
      // A random point of the round: once the shared counter has given out
      // a random number of this round's 48 serials (all three stations
      // take theirs, so the point is reached while the victim may be
      // anywhere in its jobs).
      const long target =
          lastCounter + std::uniform_int_distribution<long>(0, 47)(random);
      EXPECT_TRUE(test::WaitFor(
          [&] {
            const std::string v =
                Value(url, "SELECT last_number FROM kvx_serial_counters WHERE prefix = 'LINE'");
            // Before the first station made the table there is no number.
            return !v.empty() && std::isdigit(static_cast<unsigned char>(v[0])) &&
                   std::stol(v) >= target;
          },
          std::chrono::seconds(120)))
          << "the counter never reached " << target << " in round " << round;
      ::kill(pids[victim], SIGKILL);
    }
    for (int s = 0; s < 3; ++s) {
      const Outcome r = stations[s].mp.waitAtMost(pids[s], 120s);
      if (s == victim) {
        // It may have ended just before the kill.
        EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << r.status << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 0) << "round " << round << " station " << s << "\n" << r.err;
      const auto serials = ProducedSerials(r);
      EXPECT_EQ(serials.size(), 16u) << r.out;
      reported.insert(reported.end(), serials.begin(), serials.end());
    }
    const long counter =
        std::stol(Value(url, "SELECT last_number FROM kvx_serial_counters WHERE prefix = 'LINE'"));
    EXPECT_GE(counter, lastCounter) << "the counter went back in round " << round;
    lastCounter = counter;
  }

  // No serial went to two disks.
  EXPECT_EQ(Value(url,
                  "SELECT count(*) FROM (SELECT serial FROM kvx_jobs WHERE serial <> '' "
                  "GROUP BY serial HAVING count(*) > 1) d"),
            "0");
  // Every job a run reported as finished has exactly one row.
  std::set<std::string> unique(reported.begin(), reported.end());
  EXPECT_EQ(unique.size(), reported.size());
  for (const std::string& serial : reported)
    EXPECT_EQ(Value(url, "SELECT count(*) FROM kvx_jobs WHERE serial = '" + serial + "'"), "1")
        << serial;
  // Every serial stored is one the counter gave out.
  for (const std::string& serial :
       Column(url, "SELECT serial FROM kvx_jobs WHERE serial <> '' ORDER BY serial")) {
    ASSERT_EQ(serial.size(), 10u) << serial;
    EXPECT_EQ(serial.substr(0, 4), "LINE");
    EXPECT_LE(std::stol(serial.substr(4)), lastCounter);
  }
  // Nothing waits in a queue after the last round.
  for (const LineStation& s : stations)
    EXPECT_FALSE(std::filesystem::exists(s.home / "sim" / kJobQueueFileName));
}

TEST(KvxMpDatabase, ServerAwayRefusesIncJobsAndQueuedRecordsArriveOnceWhenBack) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  const std::string url = server.url();
  LineStation st;
  SetUpStation(st, "line-7", 0.0);

  Outcome r = st.mp.run(st.args(url, {"produce", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ProducedSerials(r).size(), 16u);

  server.stop();
  // Inc mode: no job starts; each disk says why, in red.
  r = st.mp.run(st.args(url, {"produce"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No serial number (Inc mode)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no port could be started"), std::string::npos) << r.err;

  // Auto mode goes on; its records wait in the station folder.
  ASSERT_EQ(st.mp.run({"--home", st.home.path().string(), "--sim-profile",
                       (st.home / "disks.json").string(), "config", "set", "SerialMode", "0"})
                .status,
            0);
  r = st.mp.run(st.args(url, {"produce", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ProducedSerials(r).size(), 16u);
  EXPECT_NE(r.err.find("16 job record(s) wait in"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(st.home / "sim" / kJobQueueFileName));

  ASSERT_TRUE(server.start()) << server.error();
  r = st.mp.run(st.args(url, {"produce", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("wait in"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(st.home / "sim" / kJobQueueFileName));
  EXPECT_EQ(Value(url, "SELECT count(*) FROM kvx_jobs WHERE station = 'line-7'"), "48");
  EXPECT_EQ(Value(url, "SELECT count(DISTINCT job_id) FROM kvx_jobs"), "48");
  EXPECT_EQ(Value(url, "SELECT last_number FROM kvx_serial_counters WHERE prefix = 'LINE'"), "16");

  // The yield report of the line, from the database.
  r = st.mp.run({"--db", url, "report", "--station", "line-7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Yield by station, day and bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line-7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("48       48   100.0"), std::string::npos) << r.out;
  // Another station's name has no jobs.
  r = st.mp.run({"--db", url, "report", "--station", "line-8"});
  EXPECT_NE(r.out.find("all                                             0        0"), std::string::npos)
      << r.out;
}

// report only reads: an account allowed to SELECT the station's tables and
// nothing else reports the line's yield; a database no station has used
// gets a message, and the report creates nothing there.
TEST(KvxMpDatabase, ReportWorksWithASelectOnlyAccount) {
  test::PostgresServer server;
  KVX_REQUIRE_POSTGRES(server);
  const std::string url = server.url();
  const std::string reader =
      "postgresql://reader@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
  Value(url, "CREATE ROLE reader LOGIN");
  LineStation st;
  SetUpStation(st, "line-r", 0.0, 0);

  Outcome r = st.mp.run({"--db", url, "report"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("holds no job records of stations"), std::string::npos) << r.err;
  EXPECT_EQ(Value(url, "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'kvx%'"), "0");

  r = st.mp.run(st.args(url, {"produce", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  Value(url, "GRANT SELECT ON kvx_jobs, kvx_schema_version TO reader");
  r = st.mp.run({"--db", reader, "report", "--station", "line-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("line-r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("16       16   100.0"), std::string::npos) << r.out;
}

// The password of the database URL reaches no output, no file of the
// station folder (config.dat, the queue, the last results) and no production
// log, whatever the database answers. No server: nothing listens on port 1.
TEST(KvxMpDatabase, NoPasswordInTheOutputTheStationFolderOrTheLog) {
  TempDir home, scratch, logs;
  const KvxMp mp(scratch.path());
  const std::string h = home.path().string(), log = (logs / "log.csv").string();
  ASSERT_EQ(mp.run({"--home", h, "--sim", "2", "config", "set", "SerialMode", "0"}).status, 0);
  // Every spelling of a password that libpq reads, and ones it cannot read
  // or reads otherwise than meant (it then quotes the password in its
  // message), with what the start-up line and the messages show of it.
  const struct {
    const char* url;
    const char* shown;
  } forms[] = {
      {"postgresql://kvx:TopSecret9@127.0.0.1:1/line", "postgresql://kvx:***@127.0.0.1:1/line"},
      {"postgresql://kvx:TopSecret9%zz@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
      {"host=127.0.0.1 port=1 user=kvx password = TopSecret9 dbname=line",
       "host=127.0.0.1 port=1 user=kvx password=*** dbname=line"},
      {"host=127.0.0.1 port=1 password=Top&Secret9", "host=127.0.0.1 port=1 password=***"},
      {"postgresql://kvx:Top?Secret9@127.0.0.1:1/line", "postgresql://kvx:***@127.0.0.1:1/line"},
      {"postgresql://kvx@127.0.0.1:1/line?%70assword=TopSecret9",
       "postgresql://kvx:***@127.0.0.1:1/line"},
      {"host=127.0.0.1 port=1 PASSWORD=TopSecret9",
       "a connection string libpq cannot read (not shown)"},
      {"postgresql://kvx:Top/Secret9@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
      {"postgresql://kvx:Top@Secret9@127.0.0.1:1/line", "postgresql://***@127.0.0.1:1/line"},
  };
  for (const auto& [url, shown] : forms) {
    SCOPED_TRACE(url);
    const Outcome produced = mp.run(
        {"--home", h, "--sim", "2", "--db", url, "produce", "--json", "--report", log});
    EXPECT_EQ(produced.status, 0) << produced.err;
    EXPECT_NE(produced.err.find("job record(s) wait in"), std::string::npos) << produced.err;
    EXPECT_NE(produced.err.find(std::string("serial counters and job records: ") + shown),
              std::string::npos)
        << produced.err;
    const Outcome report = mp.run({"--home", h, "--db", url, "report"});
    EXPECT_NE(report.status, 0);
    EXPECT_NE(report.err.find(shown), std::string::npos) << report.err;
    for (const Outcome& r : {produced, report}) {
      EXPECT_EQ(r.out.find("Secret"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("Secret"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(home / "sim" / kJobQueueFileName));
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::ReadBytes(e.path()).find("Secret"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(test::ReadBytes(log).find("Secret"), std::string::npos);
}

// A record that cannot be queued (here the queue's name is taken by a
// folder; a full disk is the same to the station) is said on the port and by
// kvx-mp while it runs, and the CSV row of the job is written all the same.
// No server: nothing listens on port 1.
TEST(KvxMpDatabase, ARecordThatCannotBeQueuedIsSaidOnThePortAndTheCsvRowIsWritten) {
  TempDir home, scratch, logs;
  const KvxMp mp(scratch.path());
  const std::string h = home.path().string(), log = (logs / "log.csv").string();
  ASSERT_EQ(mp.run({"--home", h, "--sim", "2", "config", "set", "SerialMode", "0"}).status, 0);
  std::filesystem::create_directory(home / "sim" / kJobQueueFileName);
  const Outcome r = mp.run({"--home", h, "--sim", "2", "--db", "postgresql://kvx@127.0.0.1:1/line",
                            "produce", "--json", "--report", log});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kvx-mp: warning: job record "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not queued: " + (home / "sim" / kJobQueueFileName).string()),
            std::string::npos)
      << r.err;
  // The whole record is in the output, so that the operator's log keeps it.
  EXPECT_NE(r.err.find("in memory only, neither queued nor sent: {"), std::string::npos) << r.err;
  const auto jobs = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(jobs.is_array()) << r.out;
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    EXPECT_EQ(j["result"], 0);
    EXPECT_NE(j["final_text"].get<std::string>().find("not queued"), std::string::npos) << j;
  }
  const std::string csv = test::ReadBytes(log);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;  // the header and two rows
}

}  // namespace
}  // namespace kvx
