#pragma once
// The station's presence in the shared database: one row per station name in
// kvx_stations, its last_seen set by the server's clock (stations' clocks
// may differ; the line's view compares with the same clock).
//
// A connection of its own, so that a beat never waits behind a batch of job
// records or a serial take, nor they behind it.

#include <functional>
#include <memory>
#include <string>

#include "engine/report/station_presence.h"

namespace kvx {

class PostgresPresence final : public StationPresence {
 public:
  // `ensureSchema` brings the schema up to date (the production backend's
  // connect does); called before the first beat and again when the table
  // is missing. False with the reason.
  PostgresPresence(std::string url, std::function<bool(std::string&)> ensureSchema);
  ~PostgresPresence() override;
  std::string beat(const StationBeat& beat) override;

 private:
  struct Connection;
  std::string url_;
  std::function<bool(std::string&)> ensureSchema_;
  bool schemaChecked_ = false;
  std::unique_ptr<Connection> connection_;
};

}  // namespace kvx
