#pragma once
// The production backend of a line of stations: one PostgreSQL database
// (through libpq) holds the serial counter of every prefix and one row per
// finished job. The station creates and upgrades the schema itself; a
// report only reads.
//
// Credentials come from the URL, the PG* environment or ~/.pgpass, as libpq
// reads them; describe() and every error text show the URL with its password
// masked (postgres/connection_string.h).
//
// One connection, used by one call at a time; a call that finds it broken
// connects again once. Nothing here falls back to a local counter: when the
// database cannot be reached, takeSerial refuses.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/report/production_backend.h"
#include "engine/report/yield_report.h"

namespace kvx {

class PostgresBackend final : public ProductionBackend {
 public:
  // `url`: a libpq connection string (postgresql://... or key=value); empty
  // means the PG* environment alone. `station`: the name its rows carry.
  PostgresBackend(std::string url, std::string station);
  ~PostgresBackend() override;

  std::string describe() const override;
  SerialTake takeSerial(const std::string& prefix, std::int32_t localCounter) override;
  std::string recordJobs(const std::vector<JobRecord>& records) override;
  // A transaction with a savepoint per record.
  JobStoreOutcome storeJobs(const std::vector<JobRecord>& records) override;
  bool reachable() override;

  // The grouped rows a yield report is made of; false with the reason. Only
  // reads, on a read-only connection of its own: SELECT on the tables is
  // all the account needs. A database without the station's tables or with
  // an older schema is refused with a message that says so.
  bool reportGroups(const ReportFilter& filter, std::vector<ReportGroup>& groups,
                    std::string& error);

  // The schema version this build writes.
  static constexpr int kSchemaVersion = 3;

 private:
  struct Connection;
  // A new connection (the server's transactions read-only when `readOnly`),
  // or null with the reason.
  std::unique_ptr<Connection> open(bool readOnly, std::string& error) const;
  // Connects and brings the schema up to date when there is no good
  // connection; false with the reason.
  bool connect(std::string& error);

  std::string url_;
  std::string station_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  // After a failed connect, calls within a second get the same answer at
  // once: 64 ports starting against an unreachable server must not wait
  // for 64 connect timeouts.
  std::chrono::steady_clock::time_point retryAfter_{};
  std::string connectError_;
};

}  // namespace kvx
