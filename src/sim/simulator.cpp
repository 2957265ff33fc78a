/*
 * Runs a set of simulated disks behind device paths: one SimDisk per profile disk, opened into
 * handles that carry the disk index in their low bits, with SCSI commands forwarded to the disk.
 * SimTopology serves the USB tree built from the profile as hub IDs and port states, and asks the
 * Simulator whether each disk is plugged. Plugging, unplugging and disk callbacks all call notify.
 * The arrival counters are shared under arrivalsMutex_, and the NAND hooks reach a controller
 * disk's flash through withUnit.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kvx::sim {

// --- topology ---

SimTopology::SimTopology(const Simulator& sim, std::vector<UsbBus> buses)
    : sim_(sim), buses_(std::move(buses)) {
  // Records each hub as an ID plus a pointer into buses_, which is never changed after this point,
  // so the pointers stay valid. The root hub is "usb<bus>", a hub on its port k is "<bus>-k", and
  // deeper hubs append ".k", e.g. "1-2.3".
  auto walk = [&](auto& self, const std::string& id, const std::vector<UsbNode>& ports,
                  const std::string& childPrefix) -> void {
    hubs_.emplace_back(id, &ports);
    for (std::size_t k = 0; k < ports.size(); ++k) {
      if (ports[k].kind != UsbNode::Kind::Hub) continue;
      const std::string child = childPrefix + std::to_string(k + 1);
      self(self, child, ports[k].ports, child + ".");
    }
  };
  for (const auto& b : buses_)
    walk(walk, "usb" + std::to_string(b.bus), b.ports, std::to_string(b.bus) + "-");
}

std::vector<UsbRootHub> SimTopology::rootHubs() {
  std::vector<UsbRootHub> out;
  for (const auto& b : buses_) out.push_back({b.bus, "usb" + std::to_string(b.bus), b.controller});
  // Sorted by bus number, whatever order the profile listed the buses in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.bus < b.bus; });
  return out;
}

// A linear search; an unknown ID gives nullptr.
const std::vector<UsbNode>* SimTopology::hub(const std::string& id) const {
  for (const auto& [name, ports] : hubs_)
    if (name == id) return ports;
  return nullptr;
}

int SimTopology::portCount(const std::string& hubId) {
  const auto* ports = hub(hubId);
  return ports ? int(ports->size()) : -1;
}

UsbPortState SimTopology::portState(const std::string& hubId, int port) {
  UsbPortState s;
  const auto* ports = hub(hubId);
  // An unknown hub reports QueryFailed, while a port number out of range gives a default state.
  if (!ports) return s.kind = UsbAttachment::QueryFailed, s;
  if (port < 1 || port > int(ports->size())) return s;
  const UsbNode& n = (*ports)[port - 1];
  switch (n.kind) {
    case UsbNode::Kind::Empty: break;
    case UsbNode::Kind::Mouse: s.kind = UsbAttachment::Mouse; break;
    case UsbNode::Kind::Other: s.kind = UsbAttachment::Other; break;
    case UsbNode::Kind::Hub:
      s.kind = UsbAttachment::Hub;
      // Builds the same ID as the constructor: port 2 of "usb1" gives "1-2", and port 3 of "1-2"
      // gives "1-2.3".
      s.hubId = (hubId.rfind("usb", 0) == 0 ? hubId.substr(3) + "-" : hubId + ".") +
                std::to_string(port);
      break;
    case UsbNode::Kind::Disk:
      // An unplugged disk's port keeps the default state, so it shows no device and no path.
      if (sim_.plugged(n.disk)) {
        s.kind = UsbAttachment::MassStorage;
        s.devicePath = Simulator::DevicePath(n.disk);
        s.speedMbps = n.speedMbps;
      }
      break;
  }
  return s;
}

// Returns false, leaving both outputs untouched, for a disk that is in no port.
bool SimTopology::placeOf(int disk, std::string* hubId, int* port) const {
  for (const auto& [name, ports] : hubs_)
    for (std::size_t k = 0; k < ports->size(); ++k)
      if ((*ports)[k].kind == UsbNode::Kind::Disk && (*ports)[k].disk == disk) {
        *hubId = name;
        *port = int(k + 1);
        return true;
      }
  return false;
}

void SimTopology::start(std::function<void()> onChange) {
  std::lock_guard lock(m_);
  onChange_ = std::move(onChange);
}

void SimTopology::stop() {
  std::lock_guard lock(m_);
  onChange_ = nullptr;
}

// The callback is copied under the lock and run after the lock is released, so the lock is not
// held while it runs.
void SimTopology::notify() {
  std::function<void()> cb;
  {
    std::lock_guard lock(m_);
    cb = onChange_;
  }
  if (cb) cb();
}

// --- simulator ---

Simulator::Simulator(Profile profile) : arrivals_(profile.arrivals) {
  // Disk indexes must fit the handle's kDiskBits low bits.
  if (profile.disks.size() > (1u << kDiskBits)) throw ProfileError("simulation profile: at most 256 disks");
  for (std::size_t i = 0; i < profile.disks.size(); ++i) {
    disks_.push_back(std::make_unique<SimDisk>(profile.disks[i], profile.latency,
                                               [this] { topology_->notify(); }));
    // Only in replug mode are controller disks plugged at the start marked as in and counted as
    // arrived; this matches the lower bound ParseArrivals enforces.
    const bool arrival = arrivals_.replug && profile.disks[i].kind == DiskKind::Controller &&
                         profile.disks[i].plugged;
    in_.push_back(arrival);
    if (arrival) ++arrived_;
  }
  // The specs are kept so putInFresh can renew a disk from its original description.
  if (arrivals_.replug) specs_ = profile.disks;
  // An empty bus list, as a parsed empty "usb" list gives, is replaced by the default tree.
  if (profile.buses.empty()) profile.buses = DefaultTree(int(profile.disks.size()));
  topology_ = std::make_unique<SimTopology>(*this, std::move(profile.buses));
}

Simulator::~Simulator() = default;

std::unique_ptr<Simulator> Simulator::FromJson(const std::string& text) {
  return std::make_unique<Simulator>(ParseProfile(text));
}
std::unique_ptr<Simulator> Simulator::FromFile(const std::string& path) {
  return std::make_unique<Simulator>(LoadProfile(path));
}
std::unique_ptr<Simulator> Simulator::FromShortForm(int disks, std::uint64_t seed) {
  return std::make_unique<Simulator>(ShortFormProfile(disks, seed));
}

DeviceHandle Simulator::open(const std::string& path) {
  const std::string prefix = kPathPrefix;
  // Takes the prefix, then decimal digits only. An empty tail, trailing text, or an index at or
  // beyond diskCount() gives kInvalidHandle.
  if (path.compare(0, prefix.size(), prefix) != 0) return kInvalidHandle;
  int index = -1;
  const char* first = path.data() + prefix.size();
  const char* last = path.data() + path.size();
  auto [end, ec] = std::from_chars(first, last, index);
  if (ec != std::errc() || end != last || first == last || index < 0 || index >= diskCount())
    return kInvalidHandle;
  const std::uint64_t serial = nextSerial_.fetch_add(1);
  if (serial >= (std::uint64_t(1) << (40 - kDiskBits))) return kInvalidHandle;  // 2^32 opens
  // The serial sits above the index bits, so each open gives a distinct handle. The serial limit
  // keeps the handle within 40 bits.
  const DeviceHandle h = DeviceHandle(serial << kDiskBits | std::uint64_t(index));
  return disks_[index]->open(h) ? h : kInvalidHandle;
}

void Simulator::close(DeviceHandle handle) {
  if (!IsOpen(handle)) return;
  // The low kDiskBits bits carry the disk index, as packed by open.
  const auto index = std::size_t(handle & ((1 << kDiskBits) - 1));
  if (index < disks_.size()) disks_[index]->close(handle);
}

ScsiResult Simulator::send(DataDirection direction, DeviceHandle handle, const Cdb& cdb,
                           void* buffer, std::uint32_t length, std::uint8_t lun,
                           std::uint32_t timeout_s) {
  if (!IsOpen(handle)) return EBADF;
  const auto index = std::size_t(handle & ((1 << kDiskBits) - 1));
  if (index >= disks_.size()) return EBADF;
  (void)lun;  // one logical unit per disk; the LUN travels in no CDB here
  return disks_[index]->send(handle, direction, cdb, buffer, length, timeout_s);
}

// notify runs only when the plug state actually changed.
bool Simulator::unplug(int disk) {
  const bool changed = disks_.at(disk)->unplug();
  if (changed) topology_->notify();
  return changed;
}

bool Simulator::plug(int disk) {
  const bool changed = disks_.at(disk)->plug();
  if (changed) topology_->notify();
  return changed;
}

// Unplugs first, then counts the disk as taken out only once per arrival; a second takeOut on the
// same socket changes no count.
void Simulator::takeOut(int disk) {
  unplug(disk);
  std::lock_guard lock(arrivalsMutex_);
  if (!in_.at(std::size_t(disk))) return;
  in_[std::size_t(disk)] = false;
  ++takenOut_;
}

bool Simulator::putInFresh(int disk) {
  {
    std::lock_guard lock(arrivalsMutex_);
    // Refused when not in replug mode, when all `count` disks have arrived, when the socket still
    // holds a disk, or when renew fails.
    if (!arrivals_.replug || arrived_ >= arrivals_.count || in_.at(std::size_t(disk))) return false;
    if (!disks_.at(std::size_t(disk))->renew(specs_.at(std::size_t(disk)))) return false;
    in_[std::size_t(disk)] = true;
    ++arrived_;
  }
  // Plugging happens after the lock is released, since plug notifies listeners.
  return plug(disk);
}

bool Simulator::arrivalsDone() const {
  std::lock_guard lock(arrivalsMutex_);
  // With a count of 3 and 2 disks plugged at the start, this is true only after one more
  // putInFresh and after all 3 disks have been taken out.
  return arrivals_.replug && arrived_ >= arrivals_.count && takenOut_ == arrived_;
}

std::uint64_t Simulator::arrived() const {
  std::lock_guard lock(arrivalsMutex_);
  return arrived_;
}

// Returns 0 for a disk that is not a controller disk and for a block beyond the port.
std::uint32_t Simulator::eraseCount(int disk, std::uint32_t portBlock) {
  return disks_.at(disk)->withUnit([&](SimUnit& unit) -> std::uint32_t {
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    if (!ctrl || portBlock >= ctrl->nand().geometry().totalBlocks()) return 0;
    return ctrl->nand().eraseCount(portBlock);
  });
}

double Simulator::modelledWaitUs(int disk) const { return disks_.at(disk)->modelledWaitUs(); }

// Copies every programmed page of one chip into a chip of another disk. Pages not programmed on
// the source are left as they are on the target. The pages are collected inside the source's
// withUnit and written inside the target's, so the two disks are never entered together. Chip
// counts may differ, but blocks, pages and sectors per chip must match.
bool Simulator::transplantChip(int from, std::uint32_t fromChip, int to, std::uint32_t toChip,
                               std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (from < 0 || from >= diskCount() || to < 0 || to >= diskCount()) return fail("no such disk");
  struct Page {
    std::uint32_t address;
    std::vector<std::uint8_t> raw;
  };
  std::vector<Page> pages;
  Geometry source;
  const bool read = disks_[std::size_t(from)]->withUnit([&](SimUnit& unit) {
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    if (!ctrl || fromChip >= ctrl->nand().geometry().chips) return false;
    source = ctrl->nand().geometry();
    ctrl->nand().forEachProgrammed(
        [&](std::uint32_t chip, std::uint32_t page, std::span<const std::uint8_t> raw) {
          if (chip == fromChip) pages.push_back({page, {raw.begin(), raw.end()}});
        });
    return true;
  });
  if (!read) return fail("the source disk has no such chip");
  const bool written = disks_[std::size_t(to)]->withUnit([&](SimUnit& unit) {
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    if (!ctrl || toChip >= ctrl->nand().geometry().chips) return false;
    const Geometry& g = ctrl->nand().geometry();
    if (g.blocksPerChip != source.blocksPerChip || g.pagesPerBlock != source.pagesPerBlock ||
        g.sectorsPerPage != source.sectorsPerPage)
      return false;
    for (const Page& p : pages) ctrl->nand().overwrite(toChip, p.address, 0, p.raw);
    return true;
  });
  // fail always returns false, so the result is false with `error` set whenever nothing was
  // written.
  return written || fail("the target disk has no such chip or another geometry");
}

bool Simulator::editPage(int disk, std::uint32_t chip, std::uint32_t pageAddress,
                         const std::function<void(std::span<std::uint8_t> raw)>& edit) {
  if (disk < 0 || disk >= diskCount()) return false;
  return disks_[std::size_t(disk)]->withUnit([&](SimUnit& unit) {
    auto* ctrl = dynamic_cast<ControllerUnit*>(&unit);
    if (!ctrl) return false;
    const Geometry& g = ctrl->nand().geometry();
    if (chip >= g.chips || pageAddress >= g.pagesPerChip()) return false;
    // The raw page size is taken from the geometry, so the edit sees data and spare bytes
    // together.
    std::vector<std::uint8_t> raw(g.rawPageBytes());
    ctrl->nand().readPage(chip, pageAddress, raw);
    const std::vector<std::uint8_t> before = raw;
    edit(raw);
    // An untouched page stays as it was (an erased page stays erased).
    if (raw != before) ctrl->nand().overwrite(chip, pageAddress, 0, raw);
    return true;
  });
}

void Simulator::injectFaults(int disk, const Faults& faults) { disks_.at(disk)->addFaults(faults); }

void Simulator::setLatency(const Latency& latency) {
  for (auto& d : disks_) d->setLatency(latency);
}

// Digits only, at most six, so n stays below 10^6 and cannot overflow. The result is not checked
// against the disk count: the prefix followed by "12" gives 12.
int Simulator::DiskOf(const std::string& path) {
  const std::string prefix = kPathPrefix;
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() || path.size() > prefix.size() + 6)
    return -1;
  int n = 0;
  for (std::size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return -1;
    n = n * 10 + (path[i] - '0');
  }
  return n;
}

}  // namespace kvx::sim
