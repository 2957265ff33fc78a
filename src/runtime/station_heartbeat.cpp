/*
 * A thread started in the constructor sends a beat through the presence each period. The
 * destructor sets stop_, wakes the thread and joins it, and the thread then sends one last beat
 * marked stopped. m_ guards stop_ and lastError_, while the beat itself is sent unlocked.
 */
#include "runtime/station_heartbeat.h"

namespace kvx {

StationHeartbeat::StationHeartbeat(StationPresence& presence, StationBeat identity,
                                   std::function<void(StationBeat&)> sample,
                                   std::chrono::milliseconds period)
    : presence_(presence),
      identity_(std::move(identity)),
      sample_(std::move(sample)),
      period_(period),
      thread_([this] { run(); }) {}

StationHeartbeat::~StationHeartbeat() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string StationHeartbeat::lastError() const {
  std::lock_guard l(m_);
  return lastError_;
}

void StationHeartbeat::send(bool first, bool stopped) {
  StationBeat b = identity_;
  // The live figures are sampled into a copy of the identity. A stopped beat always reports zero
  // running jobs.
  sample_(b);
  b.first = first;
  b.stopped = stopped;
  if (stopped) b.jobsRunning = 0;
  const std::string error = presence_.beat(b);
  std::lock_guard l(m_);
  lastError_ = error;
}

void StationHeartbeat::run() {
  bool first = true;
  std::unique_lock l(m_);
  while (!stop_) {
    l.unlock();
    // A beat that failed leaves the next one to try again: the start time
    // is kept by the first beat that arrives.
    send(first, false);
    l.lock();
    // first stays true until a beat succeeds, so the start is sent again.
    if (lastError_.empty()) first = false;
    // The predicate ends the wait early once stop_ is set.
    wake_.wait_for(l, period_, [this] { return stop_; });
  }
  l.unlock();
  send(first, true);
}

}  // namespace kvx
