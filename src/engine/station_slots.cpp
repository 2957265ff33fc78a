// The station's side of port discovery: each finding is applied to the port
// slots under the control lock. Jobs start under the same lock (Start All,
// the port buttons), so whether a port is busy is decided in the same hold
// that replaces its handle: a job that starts just before keeps its handle,
// and none can start between the check and the close.

#include "engine/station.h"

namespace kvx {

bool Station::present(int slot) { return record(slot).Present.load() != 0; }

// Only the refresh writes the path, and one refresh runs at a time, so the
// path is read here without the lock.
bool Station::holds(int slot, const std::string& path) {
  const FORMATINFO& rec = record(slot);
  return rec.Present.load() && rec.DevicePath == path;
}

void Station::diskLeft(int slot) {
  std::lock_guard control(controlMutex_);
  releaseSlotLocked(slot);
}

void Station::releaseSlotLocked(int slot) {
  FORMATINFO& rec = record(slot);
  PortDisplay& d = writableDisplay(slot);
  if (busy(slot)) {
    // The job ends on its failing commands; its worker closes the handle.
    rec.Present.store(0);
    return;
  }
  d.setButtonEnabled(false);
  if (IsOpen(rec.hDevice)) devices_.close(rec.hDevice);
  if (rec.hDevice != kNeverOpened) rec.hDevice = kInvalidHandle;
  // A disk that was here leaves its last line, marked removed, until
  // another disk arrives in the socket; an empty socket stays as it is.
  if (rec.Present.exchange(0) != 0) d.setRemoved(true);
}

void Station::diskArrived(int slot, const std::string& key, const std::string& path) {
  std::lock_guard control(controlMutex_);
  if (busy(slot)) return;
  // One device, one slot: a stale slot holding the same device lets go of it.
  if (!path.empty()) {
    for (int other = 0; other < kPortCount; ++other) {
      if (other == slot) continue;
      const FORMATINFO& o = record(other);
      if (!o.Present.load() || o.DevicePath != path) continue;
      if (busy(other)) return;  // attach when that job has ended
      releaseSlotLocked(other);
    }
  }
  FORMATINFO& rec = record(slot);
  if (IsOpen(rec.hDevice)) devices_.close(rec.hDevice);
  rec.hDevice = kInvalidHandle;
  rec.DevicePath = path;
  rec.PortKey = key;
  // A new disk has no flash type until it has been identified.
  rec.FlashTypeIndex = -1;
  rec.ChipCount = 0;
  ++rec.Arrival;  // a new disk: auto-start may start it once
  rec.Present.store(1);
  // Nothing of the previous disk's job stays on the new disk's port, nor in
  // the bad-page report (auto-start does not empty it as Start All does).
  writableDisplay(slot).newDisk();
  tree_.removePort(slot);
  writableDisplay(slot).setButtonEnabled(true);
}

void Station::linkWarnings(const std::map<int, std::string>& bySlot) {
  std::lock_guard control(controlMutex_);
  for (int slot = 0; slot < kPortCount; ++slot) {
    const auto it = bySlot.find(slot);
    record(slot).LinkWarning = it == bySlot.end() ? std::string() : it->second;
  }
}

std::vector<std::pair<int, std::string>> Station::slotsToSetUp() {
  std::vector<std::pair<int, std::string>> slots;
  for (int slot = 0; slot < kPortCount; ++slot) {
    std::lock_guard control(controlMutex_);
    FORMATINFO& rec = record(slot);
    if (!rec.Present.load() || busy(slot) || IsOpen(rec.hDevice)) continue;
    // Not startable while it is being set up.
    rec.FlashTypeIndex = -1;
    slots.emplace_back(slot, rec.DevicePath);
  }
  return slots;
}

void Station::identified(int slot, DeviceHandle handle,
                         const std::function<SlotIdentity()>& resolve) {
  std::lock_guard control(controlMutex_);
  FORMATINFO& rec = record(slot);
  if (!IsOpen(handle)) {
    if (!busy(slot) && !IsOpen(rec.hDevice)) rec.hDevice = kInvalidHandle;
    return;
  }
  if (busy(slot) || IsOpen(rec.hDevice)) {
    // Nothing starts a port without a flash type; should a job have found
    // its way in all the same, it keeps its own handle.
    devices_.close(handle);
    return;
  }
  rec.hDevice = handle;
  const SlotIdentity found = resolve();
  const Identification& id = found.id;
  if (found.fromDisk) {
    rec.MultiChip = id.multiChip;
    rec.BlockCountOverride = id.blockCountOverride;
    if (id.matched) rec.LargePage = id.largePage;
  } else if (id.matched) {
    rec.MultiChip = id.multiChip;
  }
  rec.StatusText = id.statusText;
  rec.ChipCount = id.matched ? id.chipCount : 0;
  rec.FlashTypeIndex = id.matched ? id.flashTypeIndex : -1;
  writableDisplay(slot).setBar(rec.StatusText, id.matched ? BarColour::Blue : BarColour::Red, 0);
}

PortSlotView Station::portSlot(int port) {
  std::lock_guard control(controlMutex_);
  return slotViewLocked(port);
}

std::vector<PortSlotView> Station::portSlots() {
  std::vector<PortSlotView> all;
  all.reserve(kPortCount);
  std::lock_guard control(controlMutex_);
  for (int k = 0; k < kPortCount; ++k) all.push_back(slotViewLocked(k));
  return all;
}

PortSlotView Station::slotViewLocked(int port) {
  const FORMATINFO& rec = record(port);
  PortSlotView v;
  v.present = rec.Present.load() != 0;
  v.busy = busy(port);
  v.portKey = rec.PortKey;
  v.devicePath = rec.DevicePath;
  v.linkWarning = rec.LinkWarning;
  v.arrival = rec.Arrival;
  v.jobArrival = rec.JobArrival;
  v.elapsedSeconds = rec.ElapsedSeconds.load();
  // The handle and the result are the worker's until the port is no longer
  // busy (its worker opens the disk without this lock).
  if (!v.busy) {
    v.opened = IsOpen(rec.hDevice);
    v.lastResult = rec.LastResult;
    v.failureText = rec.FailureText;
  }
  return v;
}

bool Station::followMovedFlashTypesLocked(const std::vector<int>& newIndexOf) {
  bool identifyAgain = false;
  for (int k = 0; k < kPortCount; ++k) {
    FORMATINFO& rec = record(k);
    const int old = rec.FlashTypeIndex;
    if (old < 0) continue;
    rec.FlashTypeIndex = old < int(newIndexOf.size()) ? newIndexOf[std::size_t(old)] : -1;
    if (rec.FlashTypeIndex >= 0 || busy(k)) continue;
    rec.ChipCount = 0;
    if (IsOpen(rec.hDevice)) devices_.close(rec.hDevice);
    rec.hDevice = kInvalidHandle;
    rec.StatusText = "The flash type of this disk was removed from the list; identifying again";
    writableDisplay(k).setBar(rec.StatusText, BarColour::Red, 0);
    identifyAgain = true;
  }
  return identifyAgain;
}

}  // namespace kvx
