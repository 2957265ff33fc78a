#include "ui/lag_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/station_file.h"
#include "ui/main_window.h"

namespace kvx::ui {
namespace {

constexpr int kHeartbeatMs = 5;

QElapsedTimer StartedClock() {
  QElapsedTimer clock;
  clock.start();
  return clock;
}

}  // namespace

std::unique_ptr<LagLog> LagLog::Open(const std::string& path, MainWindow& window,
                                     std::string& error) {
  // Never through a link, never into a named pipe.
  OpenedFile opened = OpenFileForOverwrite(path);
  if (!opened) {
    error = "lag log " + opened.message;
    return nullptr;
  }
  std::FILE* file = ::fdopen(opened.fd.get(), "w");
  if (!file) {
    error = "lag log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  opened.fd.release();
  return std::unique_ptr<LagLog>(new LagLog(file, window));
}

void HeldMeter::beat(std::int64_t nowNs) {
  // Whatever the heartbeat waited beyond its own interval, the loop was held.
  longestNs_ = std::max(longestNs_, nowNs - lastBeatNs_ - intervalNs_);
  lastBeatNs_ = nowNs;
}

std::int64_t HeldMeter::takeLongestNs() {
  const std::int64_t longest = longestNs_;
  longestNs_ = 0;
  return longest;
}

LagLog::LagLog(std::FILE* file, MainWindow& window)
    : file_(file),
      window_(window),
      clock_(StartedClock()),
      held_(std::int64_t(kHeartbeatMs) * 1'000'000, clock_.nsecsElapsed()) {
  window_.takePollInterval();  // the log's first second starts now
  heartbeat_.setTimerType(Qt::PreciseTimer);
  connect(&heartbeat_, &QTimer::timeout, this, &LagLog::heartbeat);
  heartbeat_.start(kHeartbeatMs);
  connect(&second_, &QTimer::timeout, this, &LagLog::writeSecond);
  second_.start(1000);
}

LagLog::~LagLog() {
  writeSecond();
  std::fclose(file_);
}

void LagLog::heartbeat() { held_.beat(clock_.nsecsElapsed()); }

void LagLog::writeSecond() {
  heartbeat();  // a stall that is still going on counts in this second
  const auto poll = window_.takePollInterval();
  std::fprintf(file_, "%.3f held_ms=%.3f poll_ms=%.3f polls=%llu\n",
               double(clock_.nsecsElapsed()) * 1e-9, double(held_.takeLongestNs()) * 1e-6,
               double(poll.longestUs) * 1e-3, static_cast<unsigned long long>(poll.polls));
  std::fflush(file_);
}

}  // namespace kvx::ui
