#include "postgres/postgres_backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "engine/serial_numbers.h"
#include "postgres/connection_string.h"

namespace kvx {
namespace {

// Serialises schema changes of stations that start together.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(724101)";

// Migration N brings the schema from version N-1 to N. Never edit one that
// has shipped: add the next.
const char* const kMigrations[] = {
    // 1: the counters and the job record.
    "CREATE TABLE kvx_serial_counters ("
    "  prefix text PRIMARY KEY,"
    "  last_number integer NOT NULL CHECK (last_number >= 0),"
    "  updated_at timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE kvx_jobs ("
    "  job_id text PRIMARY KEY,"
    "  station text NOT NULL,"
    "  finished_at timestamptz NOT NULL,"
    "  slot integer NOT NULL,"
    "  port_key text NOT NULL,"
    "  device_path text NOT NULL,"
    "  result integer NOT NULL,"
    "  colour text NOT NULL,"
    "  final_text text NOT NULL,"
    "  failure text NOT NULL,"
    "  bad_pages bigint NOT NULL,"
    "  disk_mib bigint NOT NULL,"
    "  fixed_mib bigint NOT NULL,"
    "  bin integer NOT NULL,"
    "  serial text NOT NULL,"
    "  elapsed_seconds bigint NOT NULL,"
    "  device_seconds double precision,"
    "  commands bigint,"
    "  stored_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX kvx_jobs_serial ON kvx_jobs (serial);"
    "CREATE INDEX kvx_jobs_station ON kvx_jobs (station, finished_at);"
    "CREATE INDEX kvx_jobs_finished_at ON kvx_jobs (finished_at);",
    // 2: the rest of what the production log keeps of a job. Rows from
    // before have no stage ('': the report counts their failures as
    // "unknown"), no times (NULL) and empty texts.
    "ALTER TABLE kvx_jobs"
    "  ADD COLUMN IF NOT EXISTS stage text NOT NULL DEFAULT '',"
    "  ADD COLUMN IF NOT EXISTS job_start timestamptz,"
    "  ADD COLUMN IF NOT EXISTS job_end timestamptz,"
    "  ADD COLUMN IF NOT EXISTS usb_serial text NOT NULL DEFAULT '',"
    "  ADD COLUMN IF NOT EXISTS link_warning text NOT NULL DEFAULT '',"
    "  ADD COLUMN IF NOT EXISTS removed boolean NOT NULL DEFAULT false;",
    // 3: the line's view. Each station's presence (PostgresPresence beats
    // it), and the jobs of one socket of one station found by index.
    "CREATE TABLE IF NOT EXISTS kvx_stations ("
    "  station text PRIMARY KEY,"
    "  host text NOT NULL DEFAULT '',"
    "  program text NOT NULL DEFAULT '',"
    "  ports_attached integer NOT NULL DEFAULT 0,"
    "  jobs_running integer NOT NULL DEFAULT 0,"
    "  started_at timestamptz,"
    "  last_seen timestamptz NOT NULL DEFAULT now(),"
    "  stopped_at timestamptz);"
    "CREATE INDEX IF NOT EXISTS kvx_jobs_socket ON kvx_jobs (station, port_key, finished_at);",
};
static_assert(std::size(kMigrations) == PostgresBackend::kSchemaVersion);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;


}  // namespace

struct PostgresBackend::Connection {
  explicit Connection(const std::string& url) : url(url) {}
  const std::string& url;
  PGconn* conn = nullptr;
  ~Connection() {
    if (conn) PQfinish(conn);
  }
  bool good() const { return conn && PQstatus(conn) == CONNECTION_OK; }
  // libpq's message, with the URL's passwords taken out: it quotes the part
  // of a URL it could not read, which may be the password.
  std::string error() const {
    return conn ? RedactDatabaseSecrets(OneLineMessage(PQerrorMessage(conn)), url)
                : "no connection";
  }

  // A command without rows; false with the reason.
  bool exec(const std::string& sql, std::string& why) {
    Result r(PQexec(conn, sql.c_str()));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)
      return true;
    why = error();
    return false;
  }
  Result query(const char* sql, const std::vector<const char*>& params) {
    return Result(PQexecParams(conn, sql, int(params.size()), nullptr, params.data(), nullptr,
                               nullptr, 0));
  }
};

PostgresBackend::PostgresBackend(std::string url, std::string station)
    : url_(std::move(url)), station_(std::move(station)) {}

PostgresBackend::~PostgresBackend() = default;

std::string PostgresBackend::describe() const {
  return (url_.empty() ? std::string("PostgreSQL (PG* environment)") : MaskedDatabaseUrl(url_)) +
         (station_.empty() ? "" : " as station " + station_);
}

std::unique_ptr<PostgresBackend::Connection> PostgresBackend::open(bool readOnly,
                                                                   std::string& error) const {
  auto connection = std::make_unique<Connection>(url_);
  // Given first, so the URL's own settings win (libpq: later keys override).
  // Job start waits for the serial: a server that stops answering must not
  // hold it for ever (10 s per statement, 10 s of unacknowledged sends). A
  // reader's transactions are read-only on the server too.
  const char* keys[] = {"connect_timeout", "application_name", "options", "tcp_user_timeout",
                        "dbname", nullptr};
  const char* values[] = {"3", "kvx-station",
                          readOnly ? "-c statement_timeout=10000 -c default_transaction_read_only=on"
                                   : "-c statement_timeout=10000",
                          "10000", url_.c_str(), nullptr};
  connection->conn = PQconnectdbParams(keys, values, 1);
  if (!connection->good()) {
    error = "database " + describe() + " cannot be reached: " + connection->error();
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not for the
  // operator's terminal.
  PQsetNoticeProcessor(connection->conn, [](void*, const char*) {}, nullptr);
  return connection;
}

bool PostgresBackend::connect(std::string& error) {
  if (connection_ && connection_->good()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAfter_) {
    error = connectError_;
    return false;
  }
  connection_ = open(false, error);
  if (!connection_) {
    connectError_ = error;
    retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return false;
  }
  // Bring the schema up to date, one station at a time.
  Connection& c = *connection_;
  std::string why;
  bool ok = c.exec("BEGIN", why) && c.exec(kMigrationLock, why) &&
            c.exec("CREATE TABLE IF NOT EXISTS kvx_schema_version (version integer NOT NULL)",
                   why);
  int version = 0;
  if (ok) {
    Result r = c.query("SELECT coalesce(max(version), 0) FROM kvx_schema_version", {});
    ok = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    if (ok) version = std::atoi(PQgetvalue(r.get(), 0, 0));
    else why = c.error();
  }
  if (ok && version > kSchemaVersion) {
    why = "its schema version " + std::to_string(version) + " is newer than this station's " +
          std::to_string(kSchemaVersion) + "; update the station";
    ok = false;
  }
  for (int v = version + 1; ok && v <= kSchemaVersion; ++v)
    ok = c.exec(kMigrations[v - 1], why) &&
         c.exec("DELETE FROM kvx_schema_version; INSERT INTO kvx_schema_version VALUES (" +
                    std::to_string(v) + ")",
                why);
  ok = ok && c.exec("COMMIT", why);
  if (!ok) {
    error = "database " + describe() + ": the schema cannot be set up: " + why;
    connection_.reset();
    return false;
  }
  return true;
}

SerialTake PostgresBackend::takeSerial(const std::string& prefix, std::int32_t localCounter) {
  std::lock_guard l(mutex_);
  // The station's own counter, as a floor: a station that joins the line
  // has given out its numbers up to there, whatever the database's counter
  // says. A floor at the last number takes nothing.
  const std::string floor = std::to_string(std::clamp(localCounter, 0, kLastSerialNumber));
  const std::string last = std::to_string(kLastSerialNumber);
  // One statement, one transaction: the number is stored as taken before it
  // is seen. It is above both the database's counter and the station's. A
  // counter at the last number is left as it is and no row comes back.
  const char* sql =
      "INSERT INTO kvx_serial_counters AS c (prefix, last_number) "
      "SELECT $1, $2::integer + 1 WHERE $2::integer < $3::integer "
      "ON CONFLICT (prefix) DO UPDATE SET last_number = greatest(c.last_number, $2::integer) + 1, "
      "updated_at = now() WHERE greatest(c.last_number, $2::integer) < $3::integer "
      "RETURNING last_number";
  std::string error;
  // A connection the server dropped is found by the first statement on it:
  // connect again once. Should the lost statement have been committed, its
  // number is simply never used.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect(error)) break;
    Result r = connection_->query(sql, {prefix.c_str(), floor.c_str(), last.c_str()});
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
      if (PQntuples(r.get()) == 0) return {kLastSerialNumber + 1, {}};
      const long n = std::atol(PQgetvalue(r.get(), 0, 0));
      return {std::int32_t(n), {}};
    }
    error = "database " + describe() + ": the serial counter of '" + prefix +
            "' cannot be advanced: " + connection_->error();
    if (connection_->good()) break;  // the server said no: connecting again would not help
    connection_.reset();
  }
  return {std::nullopt, "No serial number (Inc mode): " + error +
                            ". No local number is used instead, so none is given twice"};
}

namespace {

// One job's INSERT; a job id already stored changes nothing.
Result InsertJob(PGconn* conn, const JobRecord& rec) {
  const char* sql =
      "INSERT INTO kvx_jobs (job_id, station, finished_at, slot, port_key, device_path, result, "
      "colour, final_text, failure, bad_pages, disk_mib, fixed_mib, bin, serial, "
      "elapsed_seconds, device_seconds, commands, stage, job_start, job_end, usb_serial, "
      "link_warning, removed) VALUES ($1, $2, $3::timestamptz, $4::integer, $5, $6, $7::integer, "
      "$8, $9, $10, $11::bigint, $12::bigint, $13::bigint, $14::integer, $15, $16::bigint, "
      "$17::double precision, $18::bigint, $19, $20::timestamptz, $21::timestamptz, $22, $23, "
      "$24::boolean) ON CONFLICT (job_id) DO NOTHING";
  const JobSummary& j = rec.job;
  const std::string s[] = {std::to_string(j.slot),
                           std::to_string(j.result),
                           std::to_string(j.badPages),
                           std::to_string(j.diskMiB),
                           std::to_string(j.fixedMiB),
                           std::to_string(j.bin),
                           std::to_string(j.elapsedSeconds),
                           j.deviceSeconds ? std::to_string(*j.deviceSeconds) : "",
                           j.commands ? std::to_string(*j.commands) : "",
                           JobStageText(j),
                           LocalTimeText(j.started),
                           LocalTimeText(j.ended),
                           j.removed ? "true" : "false"};
  // NULL for what the job does not have.
  auto orNull = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
  const char* params[] = {rec.jobId.c_str(), rec.station.c_str(), rec.finishedAt.c_str(),
                          s[0].c_str(), j.portKey.c_str(), j.devicePath.c_str(), s[1].c_str(),
                          j.colour.c_str(), j.text.c_str(), j.failure.c_str(), s[2].c_str(),
                          s[3].c_str(), s[4].c_str(), s[5].c_str(), j.serial.c_str(),
                          s[6].c_str(), orNull(s[7]), orNull(s[8]), s[9].c_str(),
                          orNull(s[10]), orNull(s[11]), j.usbSerial.c_str(),
                          j.linkWarning.c_str(), s[12].c_str()};
  return Result(
      PQexecParams(conn, sql, int(std::size(params)), nullptr, params, nullptr, nullptr, 0));
}

// Whether the server refused a statement for what the record holds: a
// value it cannot take (class 22: a date past the calendar, a number out of
// range, bytes that are not UTF-8) or one the table's rules forbid (class
// 23). Anything else (rights, timeouts, a full server, a lost connection)
// is no fault of the record: it waits and goes again.
bool RefusedForItsValues(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state && (std::string(state, 2) == "22" || std::string(state, 2) == "23");
}

}  // namespace

std::string PostgresBackend::recordJobs(const std::vector<JobRecord>& records) {
  std::lock_guard l(mutex_);
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect(error)) return error;
    Connection& c = *connection_;
    std::string why;
    bool ok = c.exec("BEGIN", why);
    for (const JobRecord& rec : records) {
      if (!ok) break;
      Result r = InsertJob(c.conn, rec);
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        why = c.error();
        ok = false;
      }
    }
    if (ok && c.exec("COMMIT", why)) return {};
    error = "database " + describe() + ": job records not stored: " + why;
    if (c.good()) {
      c.exec("ROLLBACK", why);
      return error;
    }
    connection_.reset();
  }
  return error;
}

JobStoreOutcome PostgresBackend::storeJobs(const std::vector<JobRecord>& records) {
  std::lock_guard l(mutex_);
  JobStoreOutcome out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = {};
    if (!connect(out.error)) return out;
    Connection& c = *connection_;
    // One transaction, a savepoint per record: a refused record is rolled
    // back alone and the others are stored.
    std::string why;
    bool ok = c.exec("BEGIN", why);
    std::vector<std::string> refusals;
    for (const JobRecord& rec : records) {
      if (!ok) break;
      ok = c.exec("SAVEPOINT kvx_record", why);
      if (!ok) break;
      Result r = InsertJob(c.conn, rec);
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        refusals.emplace_back();
        ok = c.exec("RELEASE SAVEPOINT kvx_record", why);
      } else if (c.good() && RefusedForItsValues(r.get())) {
        refusals.push_back(c.error());
        ok = c.exec("ROLLBACK TO SAVEPOINT kvx_record", why);
      } else {
        why = c.error();
        ok = false;
      }
    }
    if (ok && c.exec("COMMIT", why)) {
      out.handled = refusals.size();
      out.refusals = std::move(refusals);
      return out;
    }
    out.error = "database " + describe() + ": job records not stored: " + why;
    if (c.good()) {
      c.exec("ROLLBACK", why);
      return out;
    }
    connection_.reset();
  }
  return out;
}

bool PostgresBackend::reachable() {
  std::lock_guard l(mutex_);
  std::string error;
  if (!connect(error)) return false;
  std::string why;
  if (connection_->exec("SELECT 1", why)) return true;
  connection_.reset();
  return connect(error);
}

bool PostgresBackend::reportGroups(const ReportFilter& filter, std::vector<ReportGroup>& groups,
                                   std::string& error) {
  std::lock_guard l(mutex_);
  // A report only reads: a connection of its own, read-only, that sets up
  // nothing, so an account allowed to SELECT and nothing else can report.
  const std::unique_ptr<Connection> reader = open(true, error);
  if (!reader) return false;
  const std::string where = "database " + describe() + ": ";
  {
    Result r = reader->query(
        "SELECT to_regclass('kvx_schema_version') IS NOT NULL AND "
        "to_regclass('kvx_jobs') IS NOT NULL",
        {});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      error = where + reader->error();
      return false;
    }
    if (std::string(PQgetvalue(r.get(), 0, 0)) != "t") {
      error = where + "it holds no job records of stations (no kvx_schema_version or kvx_jobs "
                      "table): no station has produced with it yet, or this is not the line's "
                      "database";
      return false;
    }
  }
  {
    Result r = reader->query("SELECT coalesce(max(version), 0) FROM kvx_schema_version", {});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      error = where + reader->error();
      return false;
    }
    const int version = std::atoi(PQgetvalue(r.get(), 0, 0));
    if (version < kSchemaVersion) {
      error = where + "its schema version " + std::to_string(version) +
              " is older than this program's " + std::to_string(kSchemaVersion) +
              "; a station of this version upgrades it when it starts with this database "
              "(kvx-mp produce, or the window), and report reads it then";
      return false;
    }
  }
  // A failed row stored before the stage was kept has none: "unknown".
  const char* sql =
      "SELECT station, to_char(finished_at, 'YYYY-MM-DD'), bin, result, "
      "CASE WHEN result = 0 THEN '' WHEN stage = '' THEN 'unknown' ELSE stage END, "
      "min(failure), count(*) "
      "FROM kvx_jobs WHERE ($1 = '' OR finished_at >= $1::date) AND ($2 = '' OR station = $2) "
      "GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5";
  Result r = reader->query(sql, {filter.since.c_str(), filter.station.c_str()});
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    error = where + reader->error();
    return false;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    ReportGroup g;
    g.station = PQgetvalue(r.get(), i, 0);
    g.day = PQgetvalue(r.get(), i, 1);
    g.bin = std::atoi(PQgetvalue(r.get(), i, 2));
    g.result = std::atoi(PQgetvalue(r.get(), i, 3));
    g.stage = PQgetvalue(r.get(), i, 4);
    g.failure = PQgetvalue(r.get(), i, 5);
    g.count = std::strtoull(PQgetvalue(r.get(), i, 6), nullptr, 10);
    groups.push_back(std::move(g));
  }
  return true;
}

}  // namespace kvx
