#pragma once
// kvx-mp udev-rule, and the check of `kvx-mp ports` run as root: which USB
// disks the installed udev rule leaves closed to the group kvx.

#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/mp/mp_run.h"
#include "device/usb_topology.h"

namespace kvx::mp {

// Prints the rule for the station's settings and the listed blank
// controllers' ids (UdevRuleText) on the context's output.
int UdevRuleCommand(StationRuntime& runtime, const MpOptions& options, const RunContext& context);

// Where the check looks: the USB devices in sysfs, the device nodes, and the
// root below which the rule folders lie. Tests point them at fake trees.
struct UdevRuleCheckPaths {
  std::filesystem::path sysfsUsb = "/sys/bus/usb/devices";
  std::filesystem::path dev = "/dev";
  std::filesystem::path root = "/";
};

// Names on `err`, one line each, the USB mass-storage disks of the tree whose
// ids the installed rule does not list (with their port key, node and ids),
// and says so when no rule is installed, when the installed one does not
// list the settings' ids (`settingsId`) or gives the group every USB disk.
// Returns the number of disks named.
int WarnDisksOutsideRule(const std::optional<UsbId>& settingsId, const UdevRuleCheckPaths& paths,
                         std::FILE* err);

}  // namespace kvx::mp
