#include "app/mp/port_accounting.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "sim/simulator.h"

namespace kvx::mp {
namespace {

std::string Trimmed(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  s.erase(0, first);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

bool DiskAttached(StationRuntime& rt, const std::string& path) {
  if (path.empty()) return false;
  if (sim::Simulator* sim = rt.simulator()) {
    const int disk = sim::Simulator::DiskOf(path);
    return disk >= 0 && disk < sim->diskCount() && sim->plugged(disk);
  }
  return ::access(path.c_str(), F_OK) == 0;
}

void NoteRemoval(StationRuntime& rt, JobSummary& job) {
  if (!DiskAttached(rt, job.devicePath)) MarkRemoved(job);
}

std::vector<UnproducedPort> UnproducedPorts(StationRuntime& rt, const std::vector<int>& started) {
  std::vector<UnproducedPort> out;
  Station& station = rt.station();
  auto lock = rt.settingsLock();
  for (int k = 0; k < kPortCount; ++k) {
    const FORMATINFO& rec = station.record(k);
    if (!rec.Present.load() || std::find(started.begin(), started.end(), k) != started.end())
      continue;
    UnproducedPort p;
    p.slot = k;
    p.key = rec.PortKey;
    p.path = rec.DevicePath;
    const std::string shown = Trimmed(station.display(k).snapshot().text);
    if (!rec.FailureText.empty()) {
      p.reason = "not started: " + rec.FailureText;
      p.failed = true;
    } else if (!DiskAttached(rt, rec.DevicePath)) {
      p.reason = "the disk was removed before its job started";
      if (!shown.empty()) p.reason += " (" + shown + ")";
      p.failed = true;
    } else if (!IsOpen(rec.hDevice)) {
      p.reason = "not started: the disk could not be opened";
    } else {
      p.reason = "not started: its flash was not identified";
      if (!shown.empty()) p.reason += " (" + shown + ")";
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> DisksWithoutPort(StationRuntime& rt) {
  sim::Simulator* sim = rt.simulator();
  if (!sim) return {};
  std::set<std::string> held;
  {
    auto lock = rt.settingsLock();
    for (int k = 0; k < kPortCount; ++k)
      if (rt.station().record(k).Present.load()) held.insert(rt.station().record(k).DevicePath);
  }
  std::vector<std::string> out;
  for (int d = 0; d < sim->diskCount(); ++d) {
    std::string hub;
    int port = 0;
    const std::string path = sim::Simulator::DevicePath(d);
    if (sim->plugged(d) && sim->topology().placeOf(d, &hub, &port) && !held.count(path))
      out.push_back(path);
  }
  return out;
}

}  // namespace kvx::mp
