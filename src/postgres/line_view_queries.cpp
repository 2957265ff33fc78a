#include "postgres/line_view_queries.h"

#include <cstdlib>
#include <map>

#include "postgres/pg_session.h"
#include "postgres/postgres_backend.h"

namespace kvx {
namespace {

// Today in the session's time zone, as `kvx-mp report` counts its days.
constexpr const char* kToday =
    "finished_at >= date_trunc('day', now()) AND finished_at < date_trunc('day', now()) + "
    "interval '1 day'";
constexpr const char* kIso = "'YYYY-MM-DD\"T\"HH24:MI:SSOF'";

std::uint64_t U64(const PGresult* r, int row, int col) {
  return std::strtoull(PQgetvalue(r, row, col), nullptr, 10);
}
int Int(const PGresult* r, int row, int col) { return std::atoi(PQgetvalue(r, row, col)); }
std::string Text(const PGresult* r, int row, int col) { return PQgetvalue(r, row, col); }

}  // namespace

struct LineViewDatabase::Session : pg::Session {
  using pg::Session::Session;
};

LineViewDatabase::LineViewDatabase(std::string url)
    : session_(std::make_unique<Session>(std::move(url), "kvx-serve", 10000)) {}

LineViewDatabase::~LineViewDatabase() = default;

bool LineViewDatabase::read(const LineViewRules& rules, LineView& view, std::string& error) {
  view = LineView{};
  view.rules = rules;
  Session& s = *session_;
  if (!s.connect(error)) return false;
  std::string failed;  // the reason of the first statement that failed
  // Runs a statement; null (and `failed` set) when it did not give rows.
  auto q = [&](const std::string& sql, const std::vector<std::string>& params = {}) {
    pg::Result r = s.run(sql, params);
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      if (failed.empty()) failed = s.error();
      return pg::Result();
    }
    return r;
  };
  auto fail = [&](const std::string& why) {
    error = why;
    // A connection that broke is made again next time; a good one goes back
    // to no transaction.
    if (s.good()) s.run("ROLLBACK");
    else s.drop();
    return false;
  };

  if (!q("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"))
    return fail("the line cannot be read: " + failed);
  // The schema: the line's view reads; it never creates or upgrades.
  pg::Result r = q("SELECT to_regclass('kvx_schema_version') IS NOT NULL");
  if (!r) return fail("the line cannot be read: " + failed);
  if (Text(r.get(), 0, 0) != "t")
    return fail("the database holds no station tables (kvx_schema_version is missing): start a "
                "station with --db on it once, which sets them up; serve only reads");
  r = q("SELECT coalesce(max(version), 0) FROM kvx_schema_version");
  if (!r) return fail("the schema version cannot be read: " + failed);
  const int version = Int(r.get(), 0, 0);
  if (version < kNeededSchema)
    return fail("the database's schema is version " + std::to_string(version) +
                ", older than the version " + std::to_string(kNeededSchema) +
                " the line's view reads (it has no station presence): start a station of this "
                "version with --db once, which upgrades it; serve only reads");
  if (version > PostgresBackend::kSchemaVersion)
    return fail("the database's schema is version " + std::to_string(version) +
                ", newer than this program's " + std::to_string(PostgresBackend::kSchemaVersion) +
                "; update kvx-mp");

  r = q(std::string("SELECT to_char(now(), ") + kIso +
        "), to_char(now(), 'YYYY-MM-DD'), "
        "extract(epoch FROM now() - date_trunc('day', now())) / 3600.0");
  if (!r) return fail("the line cannot be read: " + failed);
  view.now = Text(r.get(), 0, 0);
  view.today = Text(r.get(), 0, 1);
  const double hoursToday = std::atof(PQgetvalue(r.get(), 0, 2));

  r = q(std::string("SELECT station, host, program, ports_attached, jobs_running, "
                    "coalesce(to_char(started_at, ") + kIso + "), ''), to_char(last_seen, " + kIso +
        "), coalesce(to_char(stopped_at, " + kIso +
        "), ''), extract(epoch FROM now() - last_seen), stopped_at IS NOT NULL "
        "FROM kvx_stations ORDER BY station");
  if (!r) return fail("the stations cannot be read: " + failed);
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    StationRow st;
    st.station = Text(r.get(), i, 0);
    st.host = Text(r.get(), i, 1);
    st.program = Text(r.get(), i, 2);
    st.portsAttached = Int(r.get(), i, 3);
    st.jobsRunning = Int(r.get(), i, 4);
    st.startedAt = Text(r.get(), i, 5);
    st.lastSeen = Text(r.get(), i, 6);
    st.stoppedAt = Text(r.get(), i, 7);
    st.secondsSinceSeen = std::atof(PQgetvalue(r.get(), i, 8));
    st.stopped = Text(r.get(), i, 9) == "t";
    st.state = JudgeStation(st.secondsSinceSeen, st.stopped, rules);
    view.stations.push_back(std::move(st));
  }

  // Today's yield by station and bin.
  r = q(std::string("SELECT station, bin, result = 0, count(*), "
                    "count(*) FILTER (WHERE finished_at > now() - interval '1 hour') "
                    "FROM kvx_jobs WHERE ") +
        kToday + " GROUP BY 1, 2, 3 ORDER BY 1, 2");
  if (!r) return fail("the yield cannot be read: " + failed);
  std::map<std::string, YieldRow> byStation;
  std::map<int, std::uint64_t> lineBins;
  auto addBin = [](std::vector<BinCount>& bins, int bin, std::uint64_t n) {
    for (BinCount& b : bins)
      if (b.bin == bin) {
        b.passed += n;
        return;
      }
    bins.push_back({bin, n});
  };
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const std::string station = Text(r.get(), i, 0);
    const int bin = Int(r.get(), i, 1);
    const bool passed = Text(r.get(), i, 2) == "t";
    const std::uint64_t n = U64(r.get(), i, 3), lastHour = U64(r.get(), i, 4);
    for (YieldRow* y : {&byStation[station], &view.line}) {
      (passed ? y->passed : y->failed) += n;
      y->lastHour += lastHour;
      if (passed) addBin(y->passedByBin, bin, n);
    }
    byStation[station].station = station;
  }
  for (auto& [name, y] : byStation) view.yield.push_back(std::move(y));

  r = q(std::string("SELECT station, extract(hour FROM finished_at)::integer, "
                    "count(*) FILTER (WHERE result = 0), count(*) FILTER (WHERE result <> 0) "
                    "FROM kvx_jobs WHERE ") +
        kToday + " GROUP BY 1, 2 ORDER BY 1, 2");
  if (!r) return fail("the hours cannot be read: " + failed);
  {
    // Every hour from midnight to now, also those without a job; an hour
    // past now (a clock ahead of the server's) widens the day.
    const int hoursNow = std::min(23, int(hoursToday));
    auto add = [hoursNow](std::vector<HourRow>& hours, int h, std::uint64_t passed,
                          std::uint64_t failedJobs) {
      if (hours.empty())
        for (int k = 0; k <= hoursNow; ++k) hours.push_back({k, 0, 0});
      while (int(hours.size()) <= h) hours.push_back({int(hours.size()), 0, 0});
      hours[std::size_t(h)].passed += passed;
      hours[std::size_t(h)].failed += failedJobs;
    };
    for (int k = 0; k <= hoursNow; ++k) view.hours.push_back({k, 0, 0});
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const std::string station = Text(r.get(), i, 0);
      const int h = Int(r.get(), i, 1);
      if (h < 0 || h > 23) continue;
      const std::uint64_t passed = U64(r.get(), i, 2), failedJobs = U64(r.get(), i, 3);
      add(view.hours, h, passed, failedJobs);
      for (YieldRow& y : view.yield)
        if (y.station == station) add(y.hours, h, passed, failedJobs);
    }
  }

  // Today's failures by the step they failed at; rows of an older schema
  // have none: "unknown", as the report counts them.
  r = q(std::string("SELECT station, CASE WHEN stage = '' THEN 'unknown' ELSE stage END, "
                    "count(*) FROM kvx_jobs WHERE result <> 0 AND ") +
        kToday + " GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2");
  if (!r) return fail("the failures cannot be read: " + failed);
  std::map<std::string, std::uint64_t> lineStages;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    StageCount c{Text(r.get(), i, 0), Text(r.get(), i, 1), U64(r.get(), i, 2)};
    lineStages[c.stage] += c.count;
    view.stagesByStation.push_back(std::move(c));
  }
  for (const auto& [stage, n] : lineStages) view.stagesLine.push_back({"", stage, n});
  std::stable_sort(view.stagesLine.begin(), view.stagesLine.end(),
                   [](const StageCount& a, const StageCount& b) { return a.count > b.count; });

  // Sockets over the window.
  const std::string hours = std::to_string(rules.socketWindowHours);
  r = q("SELECT station, port_key, count(*), count(*) FILTER (WHERE result <> 0) FROM kvx_jobs "
        "WHERE finished_at > now() - make_interval(hours => $1::integer) GROUP BY 1, 2",
        {hours});
  if (!r) return fail("the sockets cannot be read: " + failed);
  std::vector<SocketRow> sockets;
  std::map<std::string, StationJobs> stationJobs;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    SocketRow so{Text(r.get(), i, 0), Text(r.get(), i, 1), U64(r.get(), i, 2),
                 U64(r.get(), i, 3), {}};
    StationJobs& sj = stationJobs[so.station];
    sj.station = so.station;
    sj.jobs += so.jobs;
    sj.failures += so.failures;
    sockets.push_back(std::move(so));
  }
  std::vector<StationJobs> totals;
  for (auto& [name, sj] : stationJobs) totals.push_back(sj);
  view.suspects = SuspectSockets(sockets, totals, rules);
  for (SocketRow& so : view.suspects) {
    r = q("SELECT failure FROM kvx_jobs WHERE station = $1 AND port_key = $2 AND result <> 0 "
          "AND finished_at > now() - make_interval(hours => $3::integer) "
          "ORDER BY finished_at DESC LIMIT 3",
          {so.station, so.portKey, hours});
    if (!r) return fail("the reasons cannot be read: " + failed);
    for (int i = 0; i < PQntuples(r.get()); ++i) so.recentReasons.push_back(Text(r.get(), i, 0));
  }

  // Serial ranges and today's use of each.
  r = q("SELECT prefix, last_number FROM kvx_serial_counters ORDER BY prefix");
  if (!r) return fail("the serial counters cannot be read: " + failed);
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    SerialRange range;
    range.prefix = Text(r.get(), i, 0);
    const std::int64_t last = std::atoll(PQgetvalue(r.get(), i, 1));
    pg::Result u = q(std::string("SELECT count(*) FROM kvx_jobs WHERE serial <> '' AND "
                                 "left(serial, length($1)) = $1 AND ") +
                         kToday,
                     {range.prefix});
    if (!u) return fail("the serial use cannot be read: " + failed);
    range.usedToday = U64(u.get(), 0, 0);
    EstimateRunOut(range, last, hoursToday);
    view.serials.push_back(std::move(range));
  }
  if (!q("COMMIT")) return fail("the line cannot be read: " + failed);
  return true;
}

}  // namespace kvx
