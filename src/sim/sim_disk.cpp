#include "sim/sim_disk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace kvx::sim {
namespace {

constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint32_t kFixedSenseBytes = 18;

bool Matches(std::uint32_t occurrence, std::uint32_t nth, std::uint32_t count) {
  return occurrence >= nth && (count == 0 || occurrence < std::uint64_t(nth) + count);
}

std::unique_ptr<SimUnit> MakeUnit(const DiskSpec& desc) {
  if (desc.kind == DiskKind::Generic) return std::make_unique<GenericUnit>(desc);
  return std::make_unique<ControllerUnit>(desc);
}

}  // namespace

SimDisk::SimDisk(const DiskSpec& desc, const Latency& latency, std::function<void()> onVanish)
    : kind_(desc.kind), unit_(MakeUnit(desc)), onVanish_(std::move(onVanish)),
      faults_(desc.faults), latency_(desc.latency.value_or(latency)) {
  plugged_.store(desc.plugged);
}

bool SimDisk::renew(const DiskSpec& desc) {
  // Built before the lock: a large flash takes a while to set up.
  std::unique_ptr<SimUnit> unit = MakeUnit(desc);
  std::lock_guard lock(m_);
  if (plugged_.load()) return false;
  // The kind stays (read without the lock): the caller renews a disk from
  // its own description.
  unit_ = std::move(unit);
  faults_ = desc.faults;
  commands_ = 0;
  deviceNs_ = 0;
  due_ = {};
  late_ = {};
  seen_.fill(0);
  lastSense_ = 0;
  return true;
}

bool SimDisk::open(DeviceHandle h) {
  std::lock_guard lock(m_);
  if (!plugged_.load()) return false;
  open_.push_back(h);
  return true;
}

void SimDisk::close(DeviceHandle h) {
  std::lock_guard lock(m_);
  std::erase(open_, h);
  std::erase(dead_, h);
}

bool SimDisk::unplugLocked() {
  if (!plugged_.load()) return false;
  plugged_.store(false, std::memory_order_release);
  dead_.insert(dead_.end(), open_.begin(), open_.end());
  open_.clear();
  return true;
}

bool SimDisk::unplug() {
  std::lock_guard lock(m_);
  return unplugLocked();
}

bool SimDisk::plug() {
  std::lock_guard lock(m_);
  if (plugged_.load()) return false;
  unit_->powerOn();
  lastSense_ = 0;
  plugged_.store(true, std::memory_order_release);
  return true;
}

void SimDisk::addFaults(const Faults& f) {
  std::lock_guard lock(m_);
  if (f.unplugAfter) faults_.unplugAfter = commands_ + f.unplugAfter;
  // Counted from now, like unplugAfter.
  for (UnplugFault u : f.unplugOn) {
    u.nth += seen_[u.opcode];
    faults_.unplugOn.push_back(u);
  }
  faults_.timeouts.insert(faults_.timeouts.end(), f.timeouts.begin(), f.timeouts.end());
  faults_.senses.insert(faults_.senses.end(), f.senses.begin(), f.senses.end());
}

void SimDisk::setLatency(const Latency& l) {
  std::lock_guard lock(m_);
  latency_ = l;
}

std::uint64_t SimDisk::commandCount() const {
  std::lock_guard lock(m_);
  return commands_;
}

double SimDisk::deviceSeconds() const {
  std::lock_guard lock(m_);
  return deviceNs_ * 1e-9;
}

double SimDisk::modelledWaitUs() const {
  std::lock_guard lock(m_);
  return deviceNs_ / 1e3;
}

SimDisk::Clock::time_point SimDisk::scheduleLocked(double us) {
  const auto now = Clock::now();
  // The host's own time since the last answer is idle time of the disk; the
  // last sleep's overshoot is not, so the command starts that much earlier.
  const auto start = std::max(due_, now - late_);
  due_ = DueAfter(start, us);
  deviceNs_ += double(std::chrono::duration_cast<std::chrono::nanoseconds>(due_ - start).count());
  return due_;
}

SimDisk::Clock::time_point SimDisk::DueAfter(Clock::time_point start, double us) {
  // Compared in double before anything is converted: a cost that does not
  // fit the clock's range from `start` on ends at the clock's last instant.
  if (!(us > 0)) return start;
  const double ns = us * 1e3;
  // Room left on the clock after `start` (all of it for a start before the
  // clock's epoch, where the difference itself would not fit).
  const Clock::duration left = start.time_since_epoch() < Clock::duration::zero()
                                   ? Clock::duration::max()
                                   : Clock::time_point::max() - start;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // The double of `room` may round up by a few hundred; below it `ns` fits
  // 64 bits, and the exact comparison is made in integers.
  if (!(ns < double(room))) return Clock::time_point::max();
  const std::int64_t n = std::int64_t(ns);
  if (n >= room) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n));
}

void SimDisk::waitUntil(Clock::time_point due) {
  if (Clock::now() < due) std::this_thread::sleep_until(due);
  const auto woke = Clock::now();
  std::lock_guard lock(m_);
  // Only the latest command's overshoot counts (commands of one disk end in
  // order); whatever is still owed is paid back by the next commands.
  if (due == due_) late_ = std::max(Clock::duration::zero(), woke - due);
}

ScsiResult SimDisk::send(DeviceHandle h, DataDirection dir, const Cdb& cdb, void* buffer,
                         std::uint32_t length, std::uint32_t timeout_s) {
  double sleepUs = 0;
  std::optional<Clock::time_point> due;
  bool vanished = false;
  ScsiResult result = 0;
  {
    std::lock_guard lock(m_);
    if (std::find(open_.begin(), open_.end(), h) == open_.end())
      return std::find(dead_.begin(), dead_.end(), h) != dead_.end() ? ENODEV : EBADF;
    if (length > 0 && buffer == nullptr) return EFAULT;
    ++commands_;
    const std::uint32_t occurrence = ++seen_[cdb[0]];
    bool unplugNow = faults_.unplugAfter != 0 && commands_ > faults_.unplugAfter;
    if (unplugNow) faults_.unplugAfter = 0;  // once: a disk plugged back in stays
    for (auto u = faults_.unplugOn.begin(); u != faults_.unplugOn.end(); ++u) {
      if (u->opcode == cdb[0] && u->nth == occurrence) {
        faults_.unplugOn.erase(u);
        unplugNow = true;
        break;
      }
    }
    if (unplugNow) {
      unplugLocked();
      vanished = true;
      result = ENODEV;
    } else {
      const Latency lat = latency_;
      for (const auto& t : faults_.timeouts) {
        if (t.opcode == cdb[0] && Matches(occurrence, t.nth, t.count)) {
          // The command never answers: the host gives up after its timeout.
          sleepUs = double(timeout_s) * 1e6 * lat.timeoutScale;
          result = ETIMEDOUT;
          break;
        }
      }
      if (result == 0) {
        for (const auto& s : faults_.senses) {
          if (s.opcode == cdb[0] && Matches(occurrence, s.nth, s.count)) {
            result = PackSense(s.key, s.asc, s.ascq);
            break;
          }
        }
      }
      Work work;
      if (result == 0 && cdb[0] == kRequestSense) {
        // The sense of the command before, else the standing condition (a
        // blank controller keeps reporting that no medium is there).
        const ScsiResult kept = lastSense_ != 0 ? lastSense_ : unit_->condition();
        std::uint8_t sense[kFixedSenseBytes] = {0x70, 0, std::uint8_t((kept >> 16) & 0x0F),
                                                0, 0, 0, 0, 10};
        sense[12] = std::uint8_t(kept >> 8), sense[13] = std::uint8_t(kept);
        if (dir == DataDirection::In) {
          const std::uint32_t n = std::min<std::uint32_t>(length, kFixedSenseBytes);
          if (n > 0) std::memcpy(buffer, sense, n);
          if (length > n) std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, length - n);
        }
        lastSense_ = 0;
      } else if (result == 0) {
        Request req{dir, cdb, static_cast<std::uint8_t*>(buffer), length, {}};
        result = unit_->execute(req);
        work = req.work;
      }
      // A packed sense is kept for the REQUEST SENSE that follows; any other
      // command replaces it, so a later REQUEST SENSE never reports an old failure.
      if (cdb[0] != kRequestSense) lastSense_ = result >= 0x10000 ? result : 0;
      if (result != ETIMEDOUT && lat.scale > 0) {
        sleepUs = lat.scale * (lat.commandUs + work.reads * lat.readPageUs +
                               work.programs * lat.programPageUs + work.erases * lat.eraseBlockUs +
                               double(work.bytes) / 1024.0 * lat.perKiBUs);
      }
      if (sleepUs > 0) due = scheduleLocked(sleepUs);
    }
  }
  if (vanished && onVanish_) onVanish_();
  if (due) waitUntil(*due);
  return result;
}

}  // namespace kvx::sim
