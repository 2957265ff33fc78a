#pragma once
// SimDisk: one simulated USB disk as the host sees it: plugged or not, its
// open handles, its transport faults, its latency, and the unit behind it.
// Each disk has its own lock; no lock is shared between disks, so 64 port
// workers never wait for each other.
//
// Latency: each disk keeps a clock of modelled device time. A command is due
// when the disk has finished the commands before it (or when it arrives, if
// the disk was idle) plus its own modelled time, and the command's thread
// sleeps until then. A sleep that wakes late is paid back by the next
// command, which starts that much earlier, so a disk's wall time follows its
// modelled time however short its commands are and however late a loaded
// machine wakes its threads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/scsi.h"
#include "sim/sim_types.h"
#include "sim/sim_unit.h"

namespace kvx::sim {

class SimDisk {
 public:
  // `onVanish` is called (without the disk's lock) when the disk unplugs
  // itself through an injected fault.
  SimDisk(const DiskSpec& desc, const Latency& latency, std::function<void()> onVanish);

  DiskKind kind() const { return kind_; }

  // Handles are made by the simulator; the disk only keeps which are open.
  bool open(DeviceHandle h);
  void close(DeviceHandle h);
  ScsiResult send(DeviceHandle h, DataDirection dir, const Cdb& cdb, void* buffer,
                  std::uint32_t length, std::uint32_t timeout_s);

  // Unplug: every open handle is dead for good; commands answer ENODEV and
  // opens fail. Plug: a power-on (RAM state lost, the flash kept).
  // Both return false when nothing changed.
  bool unplug();
  bool plug();
  bool plugged() const { return plugged_.load(std::memory_order_acquire); }
  // Another disk of the description `desc` in place of this one, while it is
  // unplugged (false, nothing changed, while it is plugged): blank flash and
  // the description's defects, its faults and counts from zero, the latency
  // this disk has now. Handles of the disk before stay dead.
  bool renew(const DiskSpec& desc);

  // Faults added at run time (on top of the profile's).
  void addFaults(const Faults& f);
  void setLatency(const Latency& l);
  // Commands received (answered or not) and the modelled device time they
  // took, since the disk was made.
  std::uint64_t commandCount() const;
  double deviceSeconds() const;
  // The same modelled time in microseconds, latency and timeouts together
  // (what a test checks instead of a clock).
  double modelledWaitUs() const;

  using Clock = std::chrono::steady_clock;
  // When a command of `us` modelled microseconds that starts at `start` is
  // done. Saturates at the clock's last instant instead of overflowing; a
  // cost that is not positive (or not a number) takes no time.
  static Clock::time_point DueAfter(Clock::time_point start, double us);

  // Inspection and export (under the disk's lock).
  template <typename F>
  auto withUnit(F&& f) {
    std::lock_guard lock(m_);
    return f(*unit_);
  }

 private:
  bool unplugLocked();
  // Books `us` of device time on the disk's clock; returns when it is done.
  Clock::time_point scheduleLocked(double us);
  // Sleeps until `due`, then notes how late it woke.
  void waitUntil(Clock::time_point due);

  DiskKind kind_;
  std::unique_ptr<SimUnit> unit_;
  std::function<void()> onVanish_;
  mutable std::mutex m_;
  std::atomic<bool> plugged_{true};
  std::vector<DeviceHandle> open_;  // handles that work
  std::vector<DeviceHandle> dead_;  // handles of a previous plug-in: ENODEV
  Faults faults_;
  Latency latency_;
  std::uint64_t commands_ = 0;
  double deviceNs_ = 0;
  Clock::time_point due_{};                // when the last booked command is done
  Clock::duration late_{};                 // the last sleep's overshoot, still owed
  std::array<std::uint32_t, 256> seen_{};  // commands per opcode since power-on of the profile
  ScsiResult lastSense_ = 0;
};

}  // namespace kvx::sim
