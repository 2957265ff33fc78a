#pragma once
// A libpq connection with an owner, for the line's newer readers and writers
// (the presence beat, the line's view): connects with time limits, runs
// statements with text parameters, and words libpq's errors on one line with
// the URL's passwords taken out.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace kvx::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class Session {
 public:
  // `application` names the connection in pg_stat_activity; statements may
  // run `statementMs` at most.
  Session(std::string url, std::string application, int statementMs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects unless connected; false with the reason.
  bool connect(std::string& error);
  bool good() const;
  void drop();
  // libpq's last message, one line, without secrets.
  std::string error() const;
  // Runs `sql`; the result, whatever its status (null only without memory).
  Result run(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  std::string url_, application_, options_;
  PGconn* conn_ = nullptr;
};

// The SQLSTATE of a failed result ("42P01": no such table), empty when none.
std::string SqlState(const PGresult* r);

}  // namespace kvx::pg
