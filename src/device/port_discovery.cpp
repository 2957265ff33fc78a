#include "device/port_discovery.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

#include "core/port_record.h"  // kPortCount
#include "device/transport.h"

namespace kvx {

struct PortDiscovery::Walk {
  std::map<std::string, int> slotOfKey;  // valid lines only; the first owner of a slot wins
  std::set<int> usedSlots;
  int nextSlot = 0;
  // Link bookkeeping: the controller being walked, the devices counted on
  // each controller and the slots behind it, the ports' own warnings.
  std::string controller;
  std::map<std::string, int> devicesOn;
  std::map<std::string, std::set<int>> slotsOn;
  std::map<int, std::string> portWarnings;
};

namespace {

// A slot value from the ini file: a plain decimal 0..63, anything else is none.
int ParseSlot(const std::string& text) {
  int value = -1;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return PortDiscovery::kNoSlot;
  return (value >= 0 && value < kPortCount) ? value : PortDiscovery::kNoSlot;
}

// The English warning of an overloaded controller (the terminal station and
// the JSON show it; the window words the same data in its language).
std::string ControllerLoadText(const ControllerLoad& load) {
  std::string text = "host controller " + load.controller + " carries " +
                     std::to_string(load.devices) + " USB devices (limit " +
                     std::to_string(load.limit) + ")";
  if (!load.slotsBehind.empty()) {
    text += "; slots behind it:";
    for (int s : load.slotsBehind) text += " Port-" + std::to_string(s + 1);
  }
  return text;
}

// The same warning at each port behind the controller: short, since the
// controller's own warning (given once) has the count and the slots, and a
// 64-port station would otherwise repeat the list of all ports 64 times.
std::string ControllerPortText(const ControllerLoad& load) {
  return "host controller " + load.controller + " overloaded";
}

// The key of a bus's root hub, "Port-1"; its sockets' keys grow from it.
std::string RootKey(int bus) {
  return "Port-" + std::to_string(bus);
}

// The key of socket `port` of the hub whose key is `hubKey` at `depth` (0:
// the root hub): "Port-1-3" below the root, "Port-1-3.2" below a hub, as
// sysfs names the ports.
std::string SocketKey(const std::string& hubKey, int depth, int port) {
  return hubKey + (depth == 0 ? "-" : ".") + std::to_string(port);
}

}  // namespace

PortDiscovery::PortDiscovery(PortFindings& slots, UsbTopology& topology, PortMapStore& portMap,
                             const FlashTypeCatalog& flashTypes, FlashSelection& selection)
    : slots_(slots),
      topology_(topology),
      portMap_(portMap),
      flashTypes_(flashTypes),
      selection_(selection) {}

void PortDiscovery::noteDeviceChange() {
  std::lock_guard l(changeMutex_);
  ++deviceChangeCount_;
}

std::uint32_t PortDiscovery::deviceChangeCount() const {
  std::lock_guard l(changeMutex_);
  return deviceChangeCount_;
}

LinkWarnings PortDiscovery::linkWarnings() const {
  std::lock_guard l(listMutex_);
  return links_;
}

std::string PortDiscovery::portWarning(int slot) const {
  std::lock_guard l(listMutex_);
  const auto it = links_.ports.find(slot);
  return it == links_.ports.end() ? std::string() : it->second;
}

std::vector<std::string> PortDiscovery::portList() const {
  std::lock_guard l(listMutex_);
  return portList_;
}

void PortDiscovery::ClearPorts() {
  std::lock_guard r(refreshMutex_);
  portMap_.erase();
  std::lock_guard l(listMutex_);
  portList_.clear();
}

void PortDiscovery::RefreshPorts() {
  std::lock_guard refresh(refreshMutex_);
  {
    std::lock_guard l(changeMutex_);
    deviceChangeCount_ = 0;
  }
  refreshRunning_.store(true);

  Walk walk;
  const auto lines = portMap_.lines();
  for (const auto& [key, value] : lines) {
    const int slot = ParseSlot(value);
    if (slot == kNoSlot || walk.slotOfKey.count(key) || walk.usedSlots.count(slot)) continue;
    walk.slotOfKey[key] = slot;
    walk.usedSlots.insert(slot);
  }
  walk.nextSlot = int(lines.size());

  bool complete = true;
  for (const UsbRootHub& root : topology_.rootHubs()) {
    if (!refreshRunning_.load()) {
      complete = false;
      break;
    }
    const int ports = topology_.portCount(root.hubId);
    if (ports < 0) continue;
    walk.controller = root.controller.empty() ? root.hubId : root.controller;
    walkHub(walk, root.hubId, ports, RootKey(root.bus), 0);
  }
  complete = complete && refreshRunning_.load();
  setUpSlots();

  {
    std::vector<std::string> list;
    for (const auto& [key, value] : portMap_.lines()) list.push_back(key + "=" + value);
    LinkWarnings links;
    links.ports = std::move(walk.portWarnings);
    for (const auto& [slot, warning] : links.ports) links.slowLinks.insert(slot);
    const int limit = controllerLimit_.load();
    for (const auto& [controller, devices] : walk.devicesOn) {
      if (devices <= limit) continue;
      const auto& slots = walk.slotsOn[controller];
      const ControllerLoad& load = links.overloaded.emplace_back(
          ControllerLoad{controller, devices, limit, {slots.begin(), slots.end()}});
      // Each slot behind it is marked; the whole warning is the controller's.
      const std::string mark = ControllerPortText(load);
      for (int s : load.slotsBehind) {
        std::string& w = links.ports[s];
        w += (w.empty() ? "" : "; ") + mark;
      }
      links.controllers.push_back(ControllerLoadText(load));
    }
    if (complete) slots_.linkWarnings(links.ports);
    std::lock_guard l(listMutex_);
    portList_ = std::move(list);
    // A walk cut short saw only part of the tree: the last complete one stands.
    if (complete) links_ = std::move(links);
  }
  refreshRunning_.store(false);
}

std::vector<std::string> PortDiscovery::SocketsInHubOrder() {
  std::vector<std::string> sockets;
  for (const UsbRootHub& root : topology_.rootHubs()) {
    const int ports = topology_.portCount(root.hubId);
    for (int i = 1; i <= ports; ++i) {
      const std::string key = SocketKey(RootKey(root.bus), 0, i);
      const UsbPortState state = topology_.portState(root.hubId, i);
      if (state.kind == UsbAttachment::Hub)
        collectSockets(state.hubId, key, 1, sockets);
      else if (state.kind == UsbAttachment::MassStorage)
        sockets.push_back(key);
    }
  }
  if (sockets.size() > std::size_t(kPortCount)) sockets.resize(std::size_t(kPortCount));
  return sockets;
}

void PortDiscovery::collectSockets(const std::string& hubId, const std::string& key, int depth,
                                   std::vector<std::string>& out) {
  const int ports = topology_.portCount(hubId);
  if (ports <= 0 || depth >= kMaxHubDepth) return;
  // The hub's own sockets, in its order; a hub chained into one is walked
  // in its place.
  std::vector<std::string> own;
  bool holdsDisk = false;
  for (int i = 1; i <= ports; ++i) {
    const std::string socket = SocketKey(key, depth, i);
    const UsbPortState state = topology_.portState(hubId, i);
    if (state.kind == UsbAttachment::Hub) {
      std::vector<std::string> chained;
      collectSockets(state.hubId, socket, depth + 1, chained);
      // A chained hub's sockets count as this hub's when either holds a disk.
      if (!chained.empty()) holdsDisk = true;
      own.insert(own.end(), chained.begin(), chained.end());
      continue;
    }
    if (state.kind == UsbAttachment::MassStorage) holdsDisk = true;
    own.push_back(socket);
  }
  if (holdsDisk) out.insert(out.end(), own.begin(), own.end());
}

void PortDiscovery::NumberSockets(const std::vector<std::string>& sockets) {
  std::lock_guard r(refreshMutex_);
  portMap_.erase();
  for (std::size_t slot = 0; slot < sockets.size() && slot < std::size_t(kPortCount); ++slot)
    portMap_.write(sockets[slot], int(slot));
  std::lock_guard l(listMutex_);
  portList_.clear();
}

void PortDiscovery::walkHub(Walk& walk, const std::string& hubId, int ports,
                            const std::string& prefix, int depth) {
  for (int i = 1; i <= ports && refreshRunning_.load(); ++i) {
    const std::string key = SocketKey(prefix, depth, i);
    examinePort(walk, key, topology_.portState(hubId, i), depth);
  }
}

void PortDiscovery::examinePort(Walk& walk, const std::string& key, const UsbPortState& state,
                                int depth) {
  const auto found = walk.slotOfKey.find(key);
  int slot = found == walk.slotOfKey.end() ? kNoSlot : found->second;
  // Every device on the controller counts, hubs and mice included.
  if (state.kind != UsbAttachment::Empty && state.kind != UsbAttachment::QueryFailed)
    ++walk.devicesOn[walk.controller];

  switch (state.kind) {
    case UsbAttachment::QueryFailed:
    case UsbAttachment::Mouse:
      return;
    case UsbAttachment::Empty:
      if (slot != kNoSlot) slots_.diskLeft(slot);
      return;
    case UsbAttachment::Hub: {
      if (slot != kNoSlot && slots_.present(slot)) slots_.diskLeft(slot);
      if (depth + 1 >= kMaxHubDepth) return;
      const int ports = topology_.portCount(state.hubId);
      if (ports > 0) walkHub(walk, state.hubId, ports, key, depth + 1);
      return;
    }
    case UsbAttachment::MassStorage:
      // The kernel has not made the SCSI node yet: not attached until it has.
      if (state.devicePath.empty()) return;
      break;
    case UsbAttachment::Other:
      break;
  }

  if (slot != kNoSlot) {
    noteLink(walk, slot, state);
    if (slots_.holds(slot, state.devicePath)) return;
    slots_.diskArrived(slot, key, state.devicePath);
    return;
  }
  while (walk.usedSlots.count(walk.nextSlot)) ++walk.nextSlot;
  if (walk.nextSlot >= kPortCount) return;  // no slot left: nothing is written
  slot = walk.nextSlot++;
  portMap_.write(key, slot);
  walk.slotOfKey[key] = slot;
  walk.usedSlots.insert(slot);
  noteLink(walk, slot, state);
  slots_.diskArrived(slot, key, state.devicePath);
}

void PortDiscovery::noteLink(Walk& walk, int slot, const UsbPortState& state) {
  walk.slotsOn[walk.controller].insert(slot);
  // Full speed (12 Mbit/s) or low speed: a high-speed disk that came up on a
  // USB 1.1 link runs some 40 times slower than it should.
  if (state.kind == UsbAttachment::MassStorage && state.speedMbps > 0 && state.speedMbps <= 12)
    walk.portWarnings[slot] = LinkWarnings::kSlowLink;
}

// One slot's set-up: its disk's node, and what opening and identifying the
// disk gave. Applied after all of them.
struct PortDiscovery::SetUp {
  int slot = kNoSlot;
  std::string path;
  bool tried = false;  // false: the refresh was cut short before this disk
  DeviceHandle handle = kInvalidHandle;
  bool automatic = false;
  Identification id;
};

void PortDiscovery::setUpSlots() {
  std::vector<SetUp> work;
  for (auto& [slot, path] : slots_.slotsToSetUp()) {
    SetUp& s = work.emplace_back();
    s.slot = slot;
    s.path = std::move(path);
  }
  // Each disk is opened and identified on a task of its own, a few at a
  // time: identification is a handful of round trips per disk, and 64 disks
  // one after another would hold the refresh for 64 of them. Device I/O runs
  // without the station's lock, so Start All and the port buttons never wait
  // for an identification; the ports cannot be started meanwhile (no flash
  // type).
  std::atomic<std::size_t> next{0};
  auto identifyNext = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) {
      // A cut-short refresh opens no more disks; those not reached are set
      // up by the next refresh.
      if (!refreshRunning_.load()) return;
      identify(work[i]);
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>(work.size(), kMaxParallelIdentifications) - (work.empty() ? 0 : 1);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) tasks.emplace_back(identifyNext);
    identifyNext();
  }
  // In slot order, as one after another would have: the last identified
  // port's type is the operator's selection.
  for (SetUp& s : work) {
    if (!s.tried) continue;
    slots_.identified(s.slot, s.handle, [this, &s] { return resolve(s); });
  }
}

void PortDiscovery::identify(SetUp& s) {
  s.tried = true;
  s.handle = slots_.devices().open(s.path);
  if (!IsOpen(s.handle)) return;  // tried again at the next refresh and at job start
  CommandContext& ctx = slots_.commands(s.slot);
  ReadControllerInfo(ctx, s.handle);
  s.automatic = selection_.autoSelect();
  if (s.automatic) s.id = IdentifyDevice(ctx, s.handle, flashTypes_, slots_.messages());
}

// Under the owner's lock (the selection is shared with the settings form).
SlotIdentity PortDiscovery::resolve(const SetUp& s) {
  if (s.automatic) {
    if (s.id.matched) selection_.select(s.id.selectionIndex, s.id.chipCount);
    return {s.id, true};
  }
  return {manualFlashType(), false};
}

Identification PortDiscovery::manualFlashType() const {
  Identification id;
  const int index = selection_.flashTypeSelection();
  const MessageCatalogue& m = slots_.messages();
  if (index < 0 || index >= flashTypes_.count()) {
    id.statusText = m.str(msg::kPcs) + " = 0  " + m.str(msg::kType) + " = ";
    return id;
  }
  const FlashTypeIdentity f = flashTypes_.identity(index);
  int chips = selection_.flashCount();
  if (f.doubleDie) {
    // Two dies per package: this disk counts twice; the operator's chip
    // count setting stays as entered.
    chips *= 2;
    id.multiChip = 1;
  }
  id.matched = true;
  id.chipCount = std::uint8_t(chips);
  id.flashTypeIndex = index;
  id.statusText = m.str(msg::kPcs) + " = " + std::to_string(chips) + "  " + m.str(msg::kType) +
                  " = " + f.name + " ";
  return id;
}

}  // namespace kvx
