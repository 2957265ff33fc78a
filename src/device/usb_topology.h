#pragma once
// The USB tree as port discovery sees it: root hubs by bus number, hubs with
// their ports, and what is connected to each port. Linux reads it from sysfs,
// the simulator from its profile. Discovery builds the port keys from the bus
// and port numbers ("Port-1-1.3.2" for bus 1, root port 1, hub port 3, hub
// port 2), the way sysfs names ports, so two sockets never share a key.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvx {

enum class UsbAttachment {
  Empty,        // nothing connected
  Hub,          // a hub: walk its ports
  MassStorage,  // a USB mass-storage disk: devicePath names its SCSI node
  Mouse,        // a pointing device (HID mouse): never gets a slot
  Other,        // any other device: gets a slot with an empty path
  QueryFailed,  // the port could not be examined
};

// A USB device's vendor and product ids (idVendor, idProduct).
struct UsbId {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  auto operator<=>(const UsbId&) const = default;
};

struct UsbPortState {
  UsbAttachment kind = UsbAttachment::Empty;
  // MassStorage: the path to open ("/dev/sg3", "sim:3"); empty while the
  // kernel has not made the SCSI node yet.
  std::string devicePath;
  // Hub: the id to walk it by (Linux: its sysfs name such as "1-1.3").
  std::string hubId;
  // The link speed the host negotiated, Mbit/s (low speed, 1.5, is given
  // as 1); 0 when not known. A disk at 12 is on a USB 1.1 link.
  int speedMbps = 0;
  // MassStorage: the device's vendor and product ids; empty when not known
  // (the simulator's disks have none).
  std::optional<UsbId> usbId = std::nullopt;
};

struct UsbRootHub {
  int bus = 0;        // 1-based bus number
  std::string hubId;  // Linux: "usb1"
  // The host controller the bus belongs to (Linux: the controller's device
  // name, "0000:00:14.0"). The USB 2 and USB 3 buses of one controller name
  // the same one. Empty: the bus counts as a controller of its own.
  std::string controller;
};

class UsbTopology {
 public:
  virtual ~UsbTopology() = default;
  // Root hubs in bus order.
  virtual std::vector<UsbRootHub> rootHubs() = 0;
  // Number of downstream ports of a hub; -1 when the hub cannot be queried.
  virtual int portCount(const std::string& hubId) = 0;
  // What is connected to port `port` (1-based) of the hub.
  virtual UsbPortState portState(const std::string& hubId, int port) = 0;
};

// Disk arrivals and removals. `onChange` is called (on any thread) for every
// arrival or removal of a disk or SCSI node; the station counts them and
// refreshes its ports.
class HotplugSource {
 public:
  virtual ~HotplugSource() = default;
  virtual void start(std::function<void()> onChange) = 0;
  virtual void stop() = 0;
};

}  // namespace kvx
