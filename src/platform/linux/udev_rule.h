#pragma once
// The udev rule that opens the station's USB disks to the group "kvx": their
// SCSI generic and block nodes (partitions included) get that group and mode
// 0660, so the station runs without root. A disk is the station's when the
// USB device it sits on presents one of the rule's vendor and product ids:
// the ids the settings write into a produced controller (VendorCode and
// ProductCode), the blank controller's, and the ids the operator lists for
// further blank controllers. Every other disk, a USB system or backup disk
// too, keeps the owner and mode the system gives it.
//
// `kvx-mp udev-rule` prints UdevRuleText for the station's settings; the
// package's rule is the same output for the built-in demo settings, made at
// build time. ReadUdevRuleCoverage reads an installed rule back, for the
// check of `kvx-mp ports`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_image.h"
#include "device/usb_ids.h"

namespace kvx {

inline constexpr const char* kUdevRuleName = "60-kvx-station.rules";
inline constexpr const char* kStationGroup = "kvx";

// The ids a controller produced with these settings presents: VendorCode and
// ProductCode read by ParseHex and kept in 16 bits, as the system
// information's device descriptors hold them (a text ParseHex cannot read
// gives ffff). Empty when both texts are empty: the settings name no ids.
std::optional<UsbId> SettingsUsbId(const ConfigImage& image);

// The whole rule file: a comment that names every id and where it comes
// from, then one GROUP/MODE line per id (the settings' first, then the blank
// controller's, then `listed` in order; each id once).
std::string UdevRuleText(const ConfigImage& image, const std::vector<UsbId>& listed);

// What an installed rule gives the group: the ids of its GROUP="kvx" lines;
// `everyUsbDisk` when a GROUP="kvx" line names no ids (the rule of earlier
// packages, which gave the group every USB mass-storage disk).
struct UdevRuleCoverage {
  std::vector<UsbId> ids;
  bool everyUsbDisk = false;
  bool covers(UsbId id) const;
};
UdevRuleCoverage ReadUdevRuleCoverage(std::string_view ruleText);

// Where udev looks for the rule file, the one it applies first: a local rule
// in /etc replaces one in /run, which replaces the package's in /usr/lib (or
// /lib). `root` is "/" but for tests.
std::vector<std::filesystem::path> UdevRuleCandidates(const std::filesystem::path& root = "/");

// The installed rule, the first of the candidates that exists: `path` empty
// when none does; `error` set when it exists but cannot be read or is not a
// regular file (a named pipe there is never waited on).
struct InstalledUdevRule {
  std::filesystem::path path;
  std::string text;
  std::string error;
};
InstalledUdevRule FindInstalledUdevRule(const std::filesystem::path& root = "/");

}  // namespace kvx
