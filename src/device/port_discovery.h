#pragma once
// Port discovery: walks the USB tree, binds every disk to the slot of its hub
// socket (the port map), opens it, reads its controller information and
// identifies its flash (or applies the operator's manual flash type).
//
// Rules that keep ports and disks one to one:
// - one refresh at a time (a real lock); a refresh can be cut short by the
//   hot-plug watcher and a new one follows;
// - port keys carry separators ("Port-1-1.3.2"), so two sockets never share
//   a key; slots are 0..63, a key whose slot would be outside that range gets
//   none and nothing is written for it; two keys never share a slot and two
//   slots never hold the same device;
// - a busy port (its job still running) is left alone: its handle, path and
//   snapshots stay; if its disk was pulled, the job ends on its failing
//   commands and the worker closes the handle. Jobs start under the station's
//   control lock, so busy is decided under it, in the same hold that
//   replaces or closes the handle;
// - the disks of a refresh are opened and identified in parallel (a bounded
//   number at a time); slots are assigned before, by the refresh alone, and
//   the results are applied after, in slot order;
// - a slot whose device path changed closes its idle handle and opens and
//   identifies the new disk; a disk whose SCSI node does not exist yet is not
//   attached until a later refresh finds it complete;
// - a failed identification leaves the port without a flash type, so it
//   cannot be started with the previous disk's type.

#include <atomic>
#include <cstddef>
#include <map>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/flash_identification.h"
#include "device/port_findings.h"
#include "device/port_map.h"
#include "device/usb_topology.h"

namespace kvx {

// What a refresh noticed about the USB links behind the slots: disks on a
// USB 1.1 link (a bad cable or an old hub) and host controllers that carry
// more devices than the limit (the controller's bandwidth and its endpoint
// resources are shared by every disk behind it).
//
// The texts are English (the terminal station and the JSON show them); the
// same findings come as data too, for a front end that words them in the
// operator's language.
struct ControllerLoad {
  std::string controller;  // the host controller's name (PCI address or root hub)
  int devices = 0;         // devices it carries, hubs included
  int limit = 0;
  std::vector<int> slotsBehind;  // the slots behind it, in order
  bool operator==(const ControllerLoad&) const = default;
};

struct LinkWarnings {
  static constexpr const char* kSlowLink = "USB 1.1 link: check the cable or hub";
  // slot -> the port's warning: the slow link and/or "host controller <name>
  // overloaded" (short: the count and the slots are the controller's text).
  std::map<int, std::string> ports;
  // One text per overloaded controller, whole: "host controller <name>
  // carries N USB devices (limit L); slots behind it: Port-1 ...".
  std::vector<std::string> controllers;
  std::set<int> slowLinks;                 // slots whose disk is on a USB 1.1 link
  std::vector<ControllerLoad> overloaded;  // one per text of `controllers`
  bool operator==(const LinkWarnings&) const = default;
};

// The operator's flash-type choice as discovery reads and writes it.
class FlashSelection {
 public:
  virtual ~FlashSelection() = default;
  virtual bool autoSelect() const = 0;
  virtual int flashCount() const = 0;          // the chip-count field
  virtual int flashTypeSelection() const = 0;  // list index, -1 when none
  // After a successful identification: the list selection and chip count.
  virtual void select(int flashTypeIndex, int flashCount) = 0;
};

class PortDiscovery {
 public:
  static constexpr int kNoSlot = 255;
  // Deepest hub chain walked; USB allows five hubs below the root.
  static constexpr int kMaxHubDepth = 7;
  // Disks opened and identified at the same time by one refresh.
  static constexpr std::size_t kMaxParallelIdentifications = 16;
  // Devices (hubs included) a host controller carries before it is warned of.
  static constexpr int kDefaultControllerDeviceLimit = 32;

  PortDiscovery(PortFindings& slots, UsbTopology& topology, PortMapStore& portMap,
                const FlashTypeCatalog& flashTypes, FlashSelection& selection);

  // One full refresh. Safe to call from any thread; a second caller waits
  // for the running refresh to end, then runs its own.
  void RefreshPorts();
  // Forgets every mapping; records are left as they are.
  void ClearPorts();
  // The station's sockets in the hubs' own order, for numbering them the way
  // the hubs are labelled: every socket (empty or not) of each hub that holds
  // a USB disk in one of its own sockets now, walked bus by bus and port by
  // port (a hub chained into a socket is walked where it sits), then each
  // disk plugged straight into a root port. Hubs without a disk (a
  // keyboard's, the machine's own) are left out. Reads the USB tree only.
  std::vector<std::string> SocketsInHubOrder();
  // Replaces the port records with `sockets`, the first at slot 0 (at most
  // kPortCount); the next refresh binds by them. Before the first refresh
  // (a disk already in a slot keeps it until it leaves).
  void NumberSockets(const std::vector<std::string>& sockets);

  // Hot-plug side: count an arrival or removal; cut a running refresh short.
  void noteDeviceChange();
  std::uint32_t deviceChangeCount() const;
  bool refreshRunning() const { return refreshRunning_.load(); }
  void cutShort() { refreshRunning_.store(false); }

  // The port map's lines as "key=value" texts, refreshed by every refresh.
  std::vector<std::string> portList() const;
  // The link warnings of the last complete refresh.
  LinkWarnings linkWarnings() const;
  // The port's warning, empty when none.
  std::string portWarning(int slot) const;
  void setControllerDeviceLimit(int limit) { controllerLimit_.store(limit); }

 private:
  struct Walk;
  struct SetUp;
  void noteLink(Walk& walk, int slot, const UsbPortState& state);
  void walkHub(Walk& walk, const std::string& hubId, int ports, const std::string& prefix,
               int depth);
  void examinePort(Walk& walk, const std::string& key, const UsbPortState& state, int depth);
  void collectSockets(const std::string& hubId, const std::string& key, int depth,
                      std::vector<std::string>& out);
  void setUpSlots();
  void identify(SetUp& s);
  SlotIdentity resolve(const SetUp& s);
  Identification manualFlashType() const;

  PortFindings& slots_;
  UsbTopology& topology_;
  PortMapStore& portMap_;
  const FlashTypeCatalog& flashTypes_;
  FlashSelection& selection_;

  std::mutex refreshMutex_;  // one refresh at a time
  std::atomic<bool> refreshRunning_{false};
  mutable std::mutex changeMutex_;
  std::uint32_t deviceChangeCount_ = 0;
  mutable std::mutex listMutex_;
  std::vector<std::string> portList_;
  LinkWarnings links_;
  std::atomic<int> controllerLimit_{kDefaultControllerDeviceLimit};
};

}  // namespace kvx
