#pragma once
// What became of every disk the station saw: the ports that held a disk after
// the refresh but got no job from Start All (with the reason), and simulated
// disks that no port holds at all (a profile with more disks than ports).

#include <string>
#include <vector>

#include "engine/report/job_summary.h"
#include "runtime/station_runtime.h"

namespace kvx::mp {

struct UnproducedPort {
  int slot = 0;
  std::string key, path;
  std::string reason;
  // The disk is gone, or the station refused its job (a serial number that
  // could not be given): a failed run, not a disk the station cannot make.
  bool failed = false;
};

// Marks `job` removed (MarkRemoved) when its disk is no longer attached
// (AttachedDisks::attached).
// Called as the job ends, on its worker before the port is free, so a disk
// taken out after its job (a shift's next disk going in) is not counted as
// lost mid-job; `produce` and `produce --watch` both decide it here.
void NoteRemoval(StationRuntime& runtime, JobSummary& job);

// The ports with a disk after the refresh that are not in `started`.
std::vector<UnproducedPort> UnproducedPorts(StationRuntime& runtime,
                                            const std::vector<int>& started);

// The device paths of the plugged simulated disks in the USB tree that no
// port holds ("sim:64", ...); empty on real disks.
std::vector<std::string> DisksWithoutPort(StationRuntime& runtime);

}  // namespace kvx::mp
