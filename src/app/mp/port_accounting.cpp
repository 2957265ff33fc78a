/*
 * Accounts for the disks the station saw but did not produce: a snapshot of the port slots is read
 * once, and each occupied port outside the started list gets one reason. Disks that no port holds
 * are found by handing the held device paths to the attached-disk set.
 */
#include "app/mp/port_accounting.h"

#include <algorithm>
#include <set>

namespace kvx::mp {
namespace {

// Strips only spaces, at both ends; empty or all-space input gives an empty string.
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
  const std::vector<PortSlotView> slots = station.portSlots();
  for (int k = 0; k < kPortCount; ++k) {
    const PortSlotView& slot = slots[std::size_t(k)];
    if (!slot.present || std::find(started.begin(), started.end(), k) != started.end()) continue;
    UnproducedPort p;
    p.slot = k;
    p.key = slot.portKey;
    p.path = slot.devicePath;
    // The port display's current text, appended in parentheses to some reasons when it is not
    // empty.
    const std::string shown = Trimmed(station.display(k).snapshot().text);
    // Reasons are checked in this order, and only a refused start or a removed disk counts as
    // failed.
    if (!slot.failureText.empty()) {
      p.reason = "not started: " + slot.failureText;
      p.failed = true;
    } else if (!rt.disks().attached(slot.devicePath)) {
      p.reason = "the disk was removed before its job started";
      if (!shown.empty()) p.reason += " (" + shown + ")";
      p.failed = true;
    } else if (!slot.opened) {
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
  // The device paths of every occupied port; withoutPort returns the attached disks outside this
  // set.
  std::set<std::string> held;
  for (const PortSlotView& slot : rt.station().portSlots())
    if (slot.present) held.insert(slot.devicePath);
  return rt.disks().withoutPort(held);
}

}  // namespace kvx::mp
