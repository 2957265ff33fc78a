/*
 * Applies LineViewRules to figures read from the database: a station's state from the age of its
 * last beat, which sockets fail far above their station's other sockets, and how long a serial
 * range lasts at today's pace. Each function works only on the values passed to it.
 */
#include "engine/report/line_view.h"

#include <algorithm>
#include <map>

#include "engine/serial_numbers.h"

namespace kvx {

const char* StationStateName(StationState s) {
  switch (s) {
    case StationState::Up:
      return "up";
    case StationState::Stale:
      return "stale";
    case StationState::Gone:
      return "gone";
  }
  // A value outside the three states reads as "gone".
  return "gone";
}

StationState JudgeStation(double secondsSinceSeen, bool stopped, const LineViewRules& rules) {
  // With the default rules, a beat 20 seconds old is Up, 45 is Stale and 700 is Gone; a clean stop
  // is Gone at any age.
  if (stopped || secondsSinceSeen > rules.goneSeconds) return StationState::Gone;
  return secondsSinceSeen <= rules.upSeconds ? StationState::Up : StationState::Stale;
}

std::vector<SocketRow> SuspectSockets(const std::vector<SocketRow>& sockets,
                                      const std::vector<StationJobs>& stations,
                                      const LineViewRules& rules) {
  std::map<std::string, const StationJobs*> stationOf;
  for (const StationJobs& s : stations) stationOf[s.station] = &s;
  std::vector<SocketRow> suspects;
  for (const SocketRow& s : sockets) {
    // A minimum of zero or less still needs one failure.
    if (s.failures < std::uint64_t(std::max(1, rules.suspectMinFailures))) continue;
    // The socket is measured against its station's other sockets: its own
    // failures would raise the station's rate and hide it (one bad socket
    // of two would never be three times its station's rate).
    const auto it = stationOf.find(s.station);
    StationJobs rest;
    if (it != stationOf.end()) {
      const StationJobs& all = *it->second;
      rest.jobs = all.jobs > s.jobs ? all.jobs - s.jobs : 0;
      rest.failures = all.failures > s.failures ? all.failures - s.failures : 0;
    }
    // A socket whose station is missing from `stations` is compared with a rate of zero and so is
    // always kept.
    if (rest.jobs == 0 && it != stationOf.end()) continue;  // nothing to compare it with
    // Example: a station has 100 jobs and 10 failures, and a socket has 20 jobs and 8 failures.
    // The rest then has 80 jobs and 2 failures (a rate of 0.025), and 0.4 ≥ 3 × 0.025, so the
    // socket is suspect.
    if (s.rate() >= rules.suspectFactor * rest.rate()) suspects.push_back(s);
  }
  // The worst first.
  std::stable_sort(suspects.begin(), suspects.end(), [](const SocketRow& a, const SocketRow& b) {
    // A higher rate comes first and more failures break a tie; stable_sort keeps full ties in
    // input order.
    return a.rate() != b.rate() ? a.rate() > b.rate() : a.failures > b.failures;
  });
  return suspects;
}

void EstimateRunOut(SerialRange& range, std::int64_t lastNumber, double hoursToday) {
  range.used = lastNumber;
  // `left` stays at zero once the counter has passed kLastSerialNumber.
  range.left = std::max<std::int64_t>(0, std::int64_t(kLastSerialNumber) - lastNumber);
  // The one-minute floor keeps the hours just after midnight from dividing by zero.
  const double hours = std::max(hoursToday, 1.0 / 60.0);
  range.perHour = double(range.usedToday) / hours;
  range.hoursLeft.reset();
  // Example: 120 numbers used over 4 hours give 30 per hour, and 600 numbers left last 20 hours;
  // no use today leaves hoursLeft empty.
  if (range.perHour > 0) range.hoursLeft = double(range.left) / range.perHour;
}

}  // namespace kvx
