/*
 * Two ways of answering for the disks, picked by the factories at the end. HostDisks answers only
 * whether a device node exists; every other question gets an empty, false or no-op answer.
 * SimulatedDisks turns each device path into a simulator disk index through diskOf and passes the
 * question to the simulator. A path whose index lies outside the simulator's disks is treated like
 * a path that names no disk. The simulator is held by reference, so it must outlive the object.
 */
#include "runtime/attached_disks.h"

#include <unistd.h>

#include "sim/simulator.h"

namespace kvx {
namespace {

// Disks behind the host's device nodes.
class HostDisks final : public AttachedDisks {
 public:
  bool attached(const std::string& devicePath) const override {
    // Only the node's existence is checked, not whether it can be opened. An empty path is never
    // attached.
    return !devicePath.empty() && ::access(devicePath.c_str(), F_OK) == 0;
  }
  void addDeviceFigures(JobSummary&) const override {}
  std::vector<std::string> withoutPort(const std::set<std::string>&) const override { return {}; }
  bool canExport() const override { return false; }
  std::vector<std::string> exportDisk(const std::string&, bool,
                                      const std::filesystem::path&) override {
    return {};
  }
  bool replugs() const override { return false; }
  bool canReplug(const std::string&) const override { return false; }
  void takeOut(const std::string&) override {}
  bool putInFresh(const std::string&) override { return false; }
  bool arrivalsDone() const override { return false; }
};

class SimulatedDisks final : public AttachedDisks {
 public:
  explicit SimulatedDisks(sim::Simulator& sim) : sim_(sim) {}

  bool attached(const std::string& devicePath) const override {
    const int disk = diskOf(devicePath);
    return disk >= 0 && sim_.plugged(disk);
  }

  void addDeviceFigures(JobSummary& job) const override {
    const int disk = diskOf(job.devicePath);
    // Figures the job already carries are kept. The command count is written only together with
    // the device seconds.
    if (disk < 0 || job.deviceSeconds) return;
    job.deviceSeconds = sim_.disk(disk).deviceSeconds();
    job.commands = sim_.disk(disk).commandCount();
  }

  std::vector<std::string> withoutPort(const std::set<std::string>& held) const override {
    std::vector<std::string> out;
    for (int d = 0; d < sim_.diskCount(); ++d) {
      std::string hub;
      int port = 0;
      const std::string path = sim::Simulator::DevicePath(d);
      // A disk is listed only when it is plugged, the topology gives it a place (hub and port are
      // discarded), and the ports do not hold its path.
      if (sim_.plugged(d) && sim_.topology().placeOf(d, &hub, &port) && !held.count(path))
        out.push_back(path);
    }
    return out;
  }

  bool canExport() const override { return true; }

  std::vector<std::string> exportDisk(const std::string& devicePath, bool produced,
                                      const std::filesystem::path& dir) override {
    std::vector<std::string> failures;
    const int disk = diskOf(devicePath);
    if (disk < 0) return failures;
    // For example, disk 3 with dir /out gives /out/disk3.nand and /out/disk3.img.
    const std::string base = (dir / ("disk" + std::to_string(disk))).string();
    std::string error;
    // A failed raw write does not stop the attempt at the logical image. Each failure adds its own
    // line.
    if (!sim_.exportRawNand(disk, base + ".nand", &error))
      failures.push_back("raw NAND of disk " + std::to_string(disk) + " not written: " + error);
    // Only a produced disk has a logical view to export.
    if (produced && !sim_.exportLogicalImage(disk, base + ".img", &error))
      failures.push_back("logical image of disk " + std::to_string(disk) +
                         " not written: " + error);
    return failures;
  }

  bool replugs() const override { return sim_.replugs(); }
  bool canReplug(const std::string& devicePath) const override {
    // Both conditions are needed: the shift must replug, and the path must name one of the
    // simulator's disks.
    return sim_.replugs() && diskOf(devicePath) >= 0;
  }
  void takeOut(const std::string& devicePath) override {
    if (const int disk = diskOf(devicePath); disk >= 0) sim_.takeOut(disk);
  }
  bool putInFresh(const std::string& devicePath) override {
    const int disk = diskOf(devicePath);
    return disk >= 0 && sim_.putInFresh(disk);
  }
  bool arrivalsDone() const override { return sim_.arrivalsDone(); }

 private:
  // The simulated disk a path names, or -1 when it names none of ours.
  int diskOf(const std::string& devicePath) const {
    // An index at or beyond diskCount becomes -1. With 8 disks, index 8 names none of ours.
    const int disk = sim::Simulator::DiskOf(devicePath);
    return disk >= 0 && disk < sim_.diskCount() ? disk : -1;
  }

  sim::Simulator& sim_;
};

}  // namespace

std::unique_ptr<AttachedDisks> MakeHostDisks() { return std::make_unique<HostDisks>(); }

std::unique_ptr<AttachedDisks> MakeSimulatedDisks(sim::Simulator& simulator) {
  return std::make_unique<SimulatedDisks>(simulator);
}

}  // namespace kvx
