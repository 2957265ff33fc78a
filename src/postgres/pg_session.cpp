/*
 * Wraps one libpq connection that a Session owns and reopens on demand. The constructor fixes the
 * URL, the application name and a per-statement time limit, and connect() reuses a healthy
 * connection or opens a new one with them. run() sends text parameters and hands back an owned
 * result. error() and SqlState() turn failures into one-line, redacted text and codes.
 */
#include "postgres/pg_session.h"

#include "engine/report/production_backend.h"
#include "postgres/connection_string.h"

namespace kvx::pg {

Session::Session(std::string url, std::string application, int statementMs)
    : url_(std::move(url)),
      application_(std::move(application)),
      options_("-c statement_timeout=" + std::to_string(statementMs)) {}

Session::~Session() { drop(); }

void Session::drop() {
  if (conn_) PQfinish(conn_);
  // Nulling the pointer makes good() false and lets drop() run again, as the destructor does,
  // without a second PQfinish.
  conn_ = nullptr;
}

bool Session::good() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

bool Session::connect(std::string& error) {
  if (good()) return true;
  drop();
  // Given first, so the URL's own settings win (libpq: later keys override).
  const char* keys[] = {"connect_timeout", "application_name", "options", "tcp_user_timeout",
                        "dbname", nullptr};
  const char* values[] = {"3", application_.c_str(), options_.c_str(), "10000", url_.c_str(),
                          nullptr};
  // The final 1 lets the "dbname" value be a whole connection string or URL, so its keys override
  // the ones given before it.
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!good()) {
    // The message is read before drop(), which nulls conn_ and would leave only "no connection".
    error = "database " + MaskedDatabaseUrl(url_) + " cannot be reached: " + this->error();
    drop();
    return false;
  }
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  return true;
}

std::string Session::error() const {
  return conn_ ? RedactDatabaseSecrets(OneLineMessage(PQerrorMessage(conn_)), url_)
               : "no connection";
}

Result Session::run(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  return Result(PQexecParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
}

std::string SqlState(const PGresult* r) {
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

}  // namespace kvx::pg
