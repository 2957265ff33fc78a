#pragma once
// The line's view: what the stations of a line sharing one database are
// doing, as `kvx-mp serve` shows it. The database reader fills the raw
// figures (src/postgres/line_view_queries); the rules that judge them (is a
// station up, is a socket suspect, when does a serial range run out) are
// here, apart from any database, so they can be checked on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx {

// How the line's view judges what it reads.
struct LineViewRules {
  // A station whose last beat is at most this old is up.
  int upSeconds = 30;
  // Older than this (or stopped cleanly): gone; in between: stale.
  int goneSeconds = 600;
  // The window over which sockets are judged, hours back from now.
  int socketWindowHours = 24;
  // A socket is suspect with at least this many failures in the window and
  // a failure rate at least `suspectFactor` times that of its station's other
  // sockets together (a station with no other jobs gives no comparison).
  int suspectMinFailures = 3;
  double suspectFactor = 3.0;
};

enum class StationState { Up, Stale, Gone };
const char* StationStateName(StationState s);  // "up", "stale", "gone"

// A station's state from the age of its last beat (seconds, by the
// database's clock) and whether its last beat was a clean stop.
StationState JudgeStation(double secondsSinceSeen, bool stopped, const LineViewRules& rules);

struct StationRow {
  std::string station, host, program;
  int portsAttached = 0;
  int jobsRunning = 0;
  std::string startedAt, lastSeen, stoppedAt;  // ISO 8601; stoppedAt empty while it runs
  double secondsSinceSeen = 0;
  bool stopped = false;
  StationState state = StationState::Gone;
};

struct BinCount {
  int bin = 0;
  std::uint64_t passed = 0;
};

// One hour of today: its jobs (line-wide, or of one station).
struct HourRow {
  int hour = 0;  // 0..23, the database session's time zone
  std::uint64_t passed = 0, failed = 0;
};

// Passed and failed jobs of one station (or the whole line: station empty).
struct YieldRow {
  std::string station;
  std::uint64_t passed = 0, failed = 0;
  std::uint64_t lastHour = 0;  // jobs that ended in the last 60 minutes
  std::vector<BinCount> passedByBin;
  std::vector<HourRow> hours;  // a station's: today's hours up to now
};

struct StageCount {
  std::string station;  // empty: the whole line
  std::string stage;
  std::uint64_t count = 0;
};

// One socket (a station's hub path) over the socket window.
struct SocketRow {
  std::string station, portKey;
  std::uint64_t jobs = 0, failures = 0;
  std::vector<std::string> recentReasons;  // newest first, at most three
  double rate() const { return jobs ? double(failures) / double(jobs) : 0.0; }
};

struct StationJobs {
  std::string station;
  std::uint64_t jobs = 0, failures = 0;
  double rate() const { return jobs ? double(failures) / double(jobs) : 0.0; }
};

// The sockets that fail far more often than their station's others:
// `sockets` over the window, `stations` the same window's totals.
std::vector<SocketRow> SuspectSockets(const std::vector<SocketRow>& sockets,
                                      const std::vector<StationJobs>& stations,
                                      const LineViewRules& rules);

struct SerialRange {
  std::string prefix;
  std::int64_t used = 0;   // the counter's last number
  std::int64_t left = 0;   // numbers still free
  std::uint64_t usedToday = 0;  // today's job records carrying the prefix
  double perHour = 0;           // today's rate
  std::optional<double> hoursLeft;  // at today's rate; none without jobs today
};

// Fills `left`, `perHour` and `hoursLeft` of a range from its counter and
// today's use over `hoursToday` hours (since midnight, at least a minute).
void EstimateRunOut(SerialRange& range, std::int64_t lastNumber, double hoursToday);

struct LineView {
  std::string now;    // the database's time of the reading, ISO 8601
  std::string today;  // YYYY-MM-DD
  LineViewRules rules;
  std::vector<StationRow> stations;
  YieldRow line;                  // today, line-wide
  std::vector<YieldRow> yield;    // today, per station (stations with jobs today)
  std::vector<HourRow> hours;     // today's hours up to now
  std::vector<StageCount> stagesLine, stagesByStation;  // today's failures
  std::vector<SocketRow> suspects;
  std::vector<SerialRange> serials;
};

}  // namespace kvx
