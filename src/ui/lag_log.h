#pragma once
// Opt-in lag log of the window's thread: once a second one line with the
// longest time the event loop was held (nothing else could run on the
// window's thread) and the longest port poll in that second:
//   <seconds since start> held_ms=<ms> poll_ms=<ms> polls=<n>
// "held" is measured by a fast heartbeat timer: a heartbeat that comes late
// by t means the loop was busy (or blocked) for t. Turned on by
// `--lag-log FILE` or the environment variable KVX_LAG_LOG=FILE.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kvx::ui {

class MainWindow;

inline constexpr const char* kLagLogEnvironment = "KVX_LAG_LOG";

// The longest hold of an event loop, worked out from the times its heartbeat
// came: a beat that comes later than its interval means the loop was held for
// the difference. Plain arithmetic on given times, so it is tested without a
// clock.
class HeldMeter {
 public:
  HeldMeter(std::int64_t intervalNs, std::int64_t startNs)
      : intervalNs_(intervalNs), lastBeatNs_(startNs) {}
  void beat(std::int64_t nowNs);
  // The longest hold since the last call (0 when none); starts a new period.
  std::int64_t takeLongestNs();

 private:
  std::int64_t intervalNs_;
  std::int64_t lastBeatNs_;
  std::int64_t longestNs_ = 0;
};

class LagLog : public QObject {
  Q_OBJECT
 public:
  // Opens `path` for writing (truncated); null with `error` set when it
  // cannot be opened.
  static std::unique_ptr<LagLog> Open(const std::string& path, MainWindow& window,
                                      std::string& error);
  ~LagLog() override;

 private:
  LagLog(std::FILE* file, MainWindow& window);
  void heartbeat();
  void writeSecond();

  std::FILE* file_;
  MainWindow& window_;
  QTimer heartbeat_, second_;
  QElapsedTimer clock_;
  HeldMeter held_;
};

}  // namespace kvx::ui
