/*
 * Records one station's presence row through its own Session, named "kvx-station-presence", whose
 * statements may run 5 s at most. beat() upserts the row by station name, and the server's now()
 * sets the times. Before the first write, and again after the server reports a missing table or
 * column, the ensureSchema callback supplied at construction is run. schemaChecked_ carries that
 * state from one call to the next.
 */
#include "postgres/postgres_presence.h"

#include "postgres/pg_session.h"

namespace kvx {

struct PostgresPresence::Connection : pg::Session {
  using pg::Session::Session;
};

PostgresPresence::PostgresPresence(std::string url, std::function<bool(std::string&)> ensureSchema)
    : url_(std::move(url)),
      ensureSchema_(std::move(ensureSchema)),
      connection_(std::make_unique<Connection>(url_, "kvx-station-presence", 5000)) {}

PostgresPresence::~PostgresPresence() = default;

std::string PostgresPresence::beat(const StationBeat& b) {
  // The server's clock stamps last_seen; a clean exit leaves stopped_at.
  static const char* const sql =
      "INSERT INTO kvx_stations AS s (station, host, program, ports_attached, jobs_running, "
      "started_at, last_seen, stopped_at) VALUES ($1, $2, $3, $4::integer, $5::integer, now(), "
      "now(), CASE WHEN $6::boolean THEN now() END) "
      "ON CONFLICT (station) DO UPDATE SET host = EXCLUDED.host, program = EXCLUDED.program, "
      "ports_attached = EXCLUDED.ports_attached, jobs_running = EXCLUDED.jobs_running, "
      "started_at = CASE WHEN $7::boolean THEN now() ELSE s.started_at END, "
      "last_seen = now(), stopped_at = EXCLUDED.stopped_at";
  // These fill $1 to $7 in order. A stopped beat sets stopped_at, and any other beat clears it to
  // NULL. A first beat restarts started_at, while later beats keep the stored value.
  const std::vector<std::string> params{b.station,
                                        b.host,
                                        b.program,
                                        std::to_string(b.portsAttached),
                                        std::to_string(b.jobsRunning),
                                        b.stopped ? "true" : "false",
                                        b.first ? "true" : "false"};
  std::string error;
  // A second pass happens only after a missing table or column, or after a dropped connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!schemaChecked_) {
      if (!ensureSchema_(error)) return error;
      schemaChecked_ = true;
    }
    if (!connection_->connect(error)) return error;
    pg::Result r = connection_->run(sql, params);
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return {};
    error = "station presence not recorded: " + connection_->error();
    const std::string state = pg::SqlState(r.get());
    // The table of an older schema is missing: set the schema up, once more.
    if (state == "42P01" || state == "42703") {
      // Clearing the flag makes the next pass run ensureSchema_ again. If this happens on the
      // second pass, the loop ends and this error is returned.
      schemaChecked_ = false;
      continue;
    }
    if (connection_->good()) break;  // the server said no
    connection_->drop();             // a dropped connection: connect again once
  }
  return error;
}

}  // namespace kvx
