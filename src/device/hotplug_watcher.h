#pragma once
// Keeps the port map current without the operator: counts disk arrivals and
// removals from a HotplugSource, and every 200 ms, when any were counted,
// cuts a running refresh short and asks for a new one. Refreshes run on a
// thread of their own (the enumeration thread), one at a time; requests that
// arrive while one runs fold into a single follow-up refresh.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "device/port_discovery.h"
#include "device/usb_topology.h"

namespace kvx {

// Runs refreshes on its own thread when asked.
class RefreshWorker {
 public:
  explicit RefreshWorker(std::function<void()> refresh);
  ~RefreshWorker();
  void request();
  // Refreshes completed so far.
  std::uint64_t completed() const { return completed_.load(); }

 private:
  void run(std::stop_token stop);

  std::function<void()> refresh_;
  std::mutex m_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::atomic<std::uint64_t> completed_{0};
  std::jthread thread_;
};

class HotplugWatcher {
 public:
  static constexpr std::chrono::milliseconds kPeriod{200};

  // `requestRefresh` is called on the watcher thread; it must not block for long.
  HotplugWatcher(PortDiscovery& discovery, HotplugSource& source,
                 std::function<void()> requestRefresh);
  ~HotplugWatcher();

  // Starts the source and the 200 ms loop. With `announce`, one change is
  // counted at once, so the first refresh happens by itself when disks are
  // already attached at start-up.
  void start(bool announce = true);
  void stop();
  // How many times the watcher has looked for changes so far.
  std::uint64_t looks() const { return looks_.load(); }

 private:
  void run(std::stop_token stop);

  PortDiscovery& discovery_;
  HotplugSource& source_;
  std::function<void()> requestRefresh_;
  std::atomic<std::uint64_t> looks_{0};
  std::mutex m_;
  std::condition_variable_any cv_;
  std::jthread thread_;
  bool sourceStarted_ = false;
};

}  // namespace kvx
