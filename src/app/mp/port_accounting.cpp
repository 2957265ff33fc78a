#include "app/mp/port_accounting.h"

#include <algorithm>
#include <set>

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

void NoteRemoval(StationRuntime& rt, JobSummary& job) {
  if (!rt.disks().attached(job.devicePath)) MarkRemoved(job);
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
    } else if (!rt.disks().attached(rec.DevicePath)) {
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
  std::set<std::string> held;
  {
    auto lock = rt.settingsLock();
    for (int k = 0; k < kPortCount; ++k)
      if (rt.station().record(k).Present.load()) held.insert(rt.station().record(k).DevicePath);
  }
  return rt.disks().withoutPort(held);
}

}  // namespace kvx::mp
