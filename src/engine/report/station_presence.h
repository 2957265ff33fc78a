#pragma once
// A station's presence on its line: every few seconds, and once at a clean
// exit, the station says who and where it is and what it is doing, so the
// line's view can tell the stations that run from those that stopped or
// vanished. A station on its own has nobody to tell; a line keeps it in the
// shared database beside the job records.

#include <string>

namespace kvx {

struct StationBeat {
  std::string station;  // the name its job records carry
  std::string host;
  std::string program;  // "kvx-mp 1.0.0"
  int portsAttached = 0;
  int jobsRunning = 0;
  bool first = false;    // the first beat of this run: its start time
  bool stopped = false;  // the last beat of a clean exit
};

class StationPresence {
 public:
  virtual ~StationPresence() = default;
  // Records one beat. Empty on success, else the reason. May block for a
  // network round trip.
  virtual std::string beat(const StationBeat& beat) = 0;
};

}  // namespace kvx
