#pragma once
// What the front ends may ask of the disks themselves, simulated or real,
// without knowing which: only the runtime knows whether its disks are
// simulated. Real disks answer from the host (their device nodes); simulated
// ones from the simulator, which also measures their device time, writes them
// out as files and plays the operator's hand in a simulated shift.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/report/job_summary.h"

namespace kvx {

namespace sim {
class Simulator;
}

class AttachedDisks {
 public:
  virtual ~AttachedDisks() = default;

  // Whether the disk behind `devicePath` is attached now: a simulated disk is
  // plugged, a real disk's device node exists. A path that names no disk is
  // not attached. The one answer to "is the disk still there".
  virtual bool attached(const std::string& devicePath) const = 0;

  // A simulated disk's device time and commands, unless the job has them
  // already; nothing for real disks.
  virtual void addDeviceFigures(JobSummary& job) const = 0;

  // The device paths of the plugged disks in the USB tree that no port
  // holds (`held`: the paths the ports hold), as "sim:64"; empty on real
  // disks, where the topology only offers disks it gives a port.
  virtual std::vector<std::string> withoutPort(const std::set<std::string>& held) const = 0;

  // --- simulated disks written out as files (--export-dir) ---
  virtual bool canExport() const = 0;
  // Writes the disk behind `devicePath` to `dir` as diskN.nand (its raw
  // NAND) and, when it was produced, diskN.img (its logical view). Returns
  // what could not be written, one line each; a path that names no
  // simulated disk writes nothing.
  virtual std::vector<std::string> exportDisk(const std::string& devicePath, bool produced,
                                              const std::filesystem::path& dir) = 0;

  // --- a simulated shift (a profile's arrivals): the operator's hand ---
  // Whether disks come and go by themselves here.
  virtual bool replugs() const = 0;
  // Whether `devicePath` names a disk this hand can take out and put in.
  virtual bool canReplug(const std::string& devicePath) const = 0;
  virtual void takeOut(const std::string& devicePath) = 0;
  // A fresh disk into the socket of `devicePath`; false when the shift's
  // count has arrived already.
  virtual bool putInFresh(const std::string& devicePath) = 0;
  // Every disk of the shift has arrived and has been taken out again.
  virtual bool arrivalsDone() const = 0;
};

std::unique_ptr<AttachedDisks> MakeHostDisks();
std::unique_ptr<AttachedDisks> MakeSimulatedDisks(sim::Simulator& simulator);

}  // namespace kvx
