#pragma once
// What port discovery reports to the owner of the port slots. Discovery walks
// the hubs, binds sockets to slots and talks to the disks; the owner (the
// station) applies each finding to its slots under its own lock and decides
// whether a running job keeps its slot. Discovery never touches a port record.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/device_handle.h"
#include "core/messages.h"
#include "device/flash_identification.h"

namespace kvx {

class DeviceAccess;
struct CommandContext;

// A slot's flash type: found on the disk itself (fromDisk) or the operator's
// manual choice (then only the type, chip count and text are meaningful).
struct SlotIdentity {
  Identification id;
  bool fromDisk = false;
};

class PortFindings {
 public:
  virtual ~PortFindings() = default;

  // Where discovery opens the disks it identifies and the texts it shows.
  virtual DeviceAccess& devices() = 0;
  virtual const MessageCatalogue& messages() const = 0;
  // The vendor commands of one slot, for identifying its disk.
  virtual CommandContext& commands(int slot) = 0;

  // Whether a disk is in `slot`; with a path: that disk, at that node.
  virtual bool present(int slot) = 0;
  virtual bool holds(int slot, const std::string& path) = 0;
  // The socket bound to `slot` is empty now, or holds a hub.
  virtual void diskLeft(int slot) = 0;
  // A disk at node `path` is in socket `key`, bound to `slot`.
  virtual void diskArrived(int slot, const std::string& key, const std::string& path) = 0;
  // The link warnings of a complete refresh, by slot (a slot not named has
  // none): a USB 1.1 link, an overloaded host controller.
  virtual void linkWarnings(const std::map<int, std::string>& bySlot) = 0;
  // The slots whose disks are not yet open, with their nodes. They cannot be
  // started until identified() has been called for them.
  virtual std::vector<std::pair<int, std::string>> slotsToSetUp() = 0;
  // What opening the disk in `slot` gave: kInvalidHandle when the open failed.
  // When the owner keeps the handle it calls `resolve` under its lock and
  // applies the flash type it returns: `resolve` reads the operator's
  // selection (manual choice) or records the disk's own match in it.
  virtual void identified(int slot, DeviceHandle handle,
                          const std::function<SlotIdentity()>& resolve) = 0;
};

}  // namespace kvx
