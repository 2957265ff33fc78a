#pragma once
// What the stations of a line share: the Inc mode's serial counter and the
// production record (one row per finished job). A station on its own keeps
// both locally (config.dat and the CSV log); a line of stations points them at
// one database. The engine sees only this seam; the front ends choose the
// implementation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/report/job_summary.h"

namespace kvx {

// One finished job as the production record keeps it.
struct JobRecord {
  std::string jobId;       // unique per job; a resend carries the same id
  std::string station;     // the station's name
  std::string finishedAt;  // local time, ISO 8601 with offset: 2026-12-13T02:00:00+0100
  JobSummary job;
};

// The outcome of taking a serial number.
struct SerialTake {
  // The number taken, already stored as used. Past kLastSerialNumber when
  // the prefix has run out (nothing was taken then).
  std::optional<std::int32_t> number;
  std::string error;  // why no number was taken: the whole red reason
};

// What became of records sent to be stored one by one. The first `handled`
// were dealt with: stored, or refused for what they hold (refusals[i] is then
// the backend's reason). The rest were not sent, for `error` (the backend
// cannot be reached, or said no for a reason that is not the record's).
struct JobStoreOutcome {
  std::size_t handled = 0;
  std::vector<std::string> refusals;  // one per handled record; empty: stored
  std::string error;
};

class ProductionBackend {
 public:
  virtual ~ProductionBackend() = default;

  // What the window and the terminal show: "local" or the database URL with
  // its password masked, never a secret.
  virtual std::string describe() const = 0;

  // Inc mode: the next number of the counter of `prefix` (the first 10
  // characters of the serial-number setting). The number is stored as used
  // before it is returned, so a crash loses numbers but never repeats one.
  // `localCounter` is the station's own counter (config.dat): a shared
  // backend takes a number above both its own counter and this one, so a
  // station that joins a line never repeats a number it gave out alone.
  virtual SerialTake takeSerial(const std::string& prefix, std::int32_t localCounter) = 0;

  // Stores finished jobs. Storing a record whose jobId is already stored
  // changes nothing, so a resend after a lost answer is safe. Empty on
  // success, else the reason (then some or none were stored).
  virtual std::string recordJobs(const std::vector<JobRecord>& records) = 0;

  // Stores finished jobs one by one, so that a record the backend refuses
  // (a value it cannot take) never holds the others back. This default sends
  // them together through recordJobs: all stored, or none handled.
  virtual JobStoreOutcome storeJobs(const std::vector<JobRecord>& records);

  // Whether the backend can be reached now. May block for a network round
  // trip: never call it from a window's thread.
  virtual bool reachable() = 0;
};

// The embedded default: the counter in config.dat (advanced and persisted by
// `advance` before a number is handed out) and the CSV production log at
// `logPath` (no log when empty).
class LocalProductionBackend final : public ProductionBackend {
 public:
  LocalProductionBackend(std::function<SerialTake()> advance, std::string logPath,
                         std::string stationFolder);
  std::string describe() const override { return "local"; }
  SerialTake takeSerial(const std::string& prefix, std::int32_t localCounter) override;
  std::string recordJobs(const std::vector<JobRecord>& records) override;
  bool reachable() override { return true; }

 private:
  std::function<SerialTake()> advance_;
  std::string logPath_;
  std::string stationFolder_;
};

// A fresh job id: the station's name and 128 random bits in hex.
std::string NewJobId(const std::string& station);

// The current local time as ISO 8601 with offset.
std::string LocalIsoTimestamp();

// One record as one line of JSON (no newline): the job's fields as
// JobJsonFields names them, with job_id, station and finished_at. And back:
// a line an older station wrote, without the fields added since, reads too;
// nullopt for a line that is not a whole record (a torn last line of a
// queue file).
std::string JobRecordToJsonLine(const JobRecord& record);
std::optional<JobRecord> JobRecordFromJsonLine(const std::string& line);

}  // namespace kvx
