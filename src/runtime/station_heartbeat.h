#pragma once
// The station's heartbeat: a thread that samples the station every `period`
// and hands the beat to the line (StationPresence); stopping it sends one
// last beat that says the station stopped cleanly. A process killed outright
// sends none: the line's view then sees its beats end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/report/station_presence.h"

namespace kvx {

class StationHeartbeat {
 public:
  // `sample` fills the ports and jobs of a beat; called on the heartbeat's
  // thread.
  StationHeartbeat(StationPresence& presence, StationBeat identity,
                   std::function<void(StationBeat&)> sample, std::chrono::milliseconds period);
  // Stops the thread and sends the last beat (stopped).
  ~StationHeartbeat();
  StationHeartbeat(const StationHeartbeat&) = delete;
  StationHeartbeat& operator=(const StationHeartbeat&) = delete;

  // Why the last beat was not recorded; empty after one that was.
  std::string lastError() const;

 private:
  void run();
  void send(bool first, bool stopped);

  StationPresence& presence_;
  const StationBeat identity_;
  const std::function<void(StationBeat&)> sample_;
  const std::chrono::milliseconds period_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string lastError_;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace kvx
