#pragma once
// USB vendor and product ids of the station's disks, and the USB
// mass-storage disks of a USB tree with the ids they present.
//
// A controller presents the ids its settings wrote into it (VendorCode and
// ProductCode) once it is produced; before that, a blank controller presents
// the ids below. The rig's gadget server gives its simulated disks the same
// blank identity.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/usb_topology.h"

namespace kvx {

// What a blank (not yet produced) controller presents: the identity of a
// Linux USB gadget, which is what the rig serves its simulated controllers as.
inline constexpr UsbId kBlankControllerUsbId{0x1d6b, 0x0104};

// "VVVV:PPPP": exactly four hexadecimal digits each, either case. Empty on
// anything else ("12:34", "0x1234:5678", "1234:5678 ").
std::optional<UsbId> ParseUsbId(std::string_view text);
// "1d6b:0104": lower case, as sysfs writes idVendor and idProduct.
std::string FormatUsbId(UsbId id);

// One USB mass-storage disk found by a walk of the tree.
struct UsbDisk {
  std::string portKey;     // "Port-1-1.3", as port discovery names the socket
  std::string devicePath;  // "/dev/sg2"; empty while the kernel has no node yet
  std::optional<UsbId> id; // empty when the topology does not know it
};

// Every USB mass-storage disk below the root hubs, in walk order (bus, then
// port numbers), hubs followed as deep as port discovery follows them.
std::vector<UsbDisk> ListUsbDisks(UsbTopology& topology);

}  // namespace kvx
