/*
 * Runs two background loops on jthreads. RefreshWorker calls its refresh callback once per batch
 * of requests. HotplugWatcher checks PortDiscovery's change count every period, cutting a running
 * refresh short and requesting another. The count is reset only by PortDiscovery::RefreshPorts, so
 * requests repeat each period until a refresh begins.
 */
#include "device/hotplug_watcher.h"

namespace kvx {

RefreshWorker::RefreshWorker(std::function<void()> refresh)
    : refresh_(std::move(refresh)), thread_([this](std::stop_token st) { run(st); }) {}

RefreshWorker::~RefreshWorker() {
  thread_.request_stop();
  cv_.notify_all();
}

void RefreshWorker::request() {
  {
    std::lock_guard l(m_);
    pending_ = true;
  }
  cv_.notify_all();
}

void RefreshWorker::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock l(m_);
      // The wait returns false only when a stop is requested with nothing pending. Clearing
      // pending_ before refresh_ runs folds requests made during the refresh into a single
      // follow-up run.
      if (!cv_.wait(l, stop, [this] { return pending_; })) return;
      pending_ = false;
    }
    refresh_();
    ++completed_;
  }
}

HotplugWatcher::HotplugWatcher(PortDiscovery& discovery, HotplugSource& source,
                               std::function<void()> requestRefresh)
    : discovery_(discovery),
      source_(source),
      requestRefresh_(std::move(requestRefresh)) {}

HotplugWatcher::~HotplugWatcher() { stop(); }

void HotplugWatcher::start(bool announce) {
  stop();
  source_.start([this] { discovery_.noteDeviceChange(); });
  sourceStarted_ = true;
  if (announce) discovery_.noteDeviceChange();
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void HotplugWatcher::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  if (sourceStarted_) {
    source_.stop();
    sourceStarted_ = false;
  }
}

void HotplugWatcher::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (discovery_.deviceChangeCount() > 0) {
      if (discovery_.refreshRunning()) discovery_.cutShort();
      requestRefresh_();
    }
    ++looks_;
    std::unique_lock l(m_);
    // The predicate never holds, so this waits the full period unless a stop is requested.
    cv_.wait_for(l, stop, kPeriod, [] { return false; });
  }
}

}  // namespace kvx
