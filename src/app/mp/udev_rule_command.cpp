/*
 * Prints the station's udev rule and checks which USB disks an installed rule leaves closed to the
 * group kvx. UdevRuleCommand builds the rule text from a snapshot of the settings image and the
 * ids given in the options, writing the rule to the context's output and warnings to its error
 * stream. WarnDisksOutsideRule finds the installed rule below a root folder and reads what it
 * covers. It then lists the USB disks of a sysfs tree and names each one that coverage leaves out,
 * returning how many it named.
 */
#include "app/mp/udev_rule_command.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "device/usb_ids.h"
#include "platform/linux/sysfs_usb_topology.h"
#include "platform/linux/udev_rule.h"

namespace kvx::mp {

int UdevRuleCommand(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  const ConfigImage image = rt.imageSnapshot();
  // A missing settings id only warns; the rule is still built and written.
  if (!SettingsUsbId(image))
    std::fprintf(c.err,
                 "kvx-mp: warning: the settings in %s set no VendorCode or ProductCode: the rule "
                 "opens only blank controllers\n",
                 rt.home().c_str());
  const std::string text = UdevRuleText(image, o.ruleIds);
  // A negative fputs result or a non-zero fflush counts as failure; either way errno is reported
  // and kExitUsage is returned instead of kExitOk.
  if (std::fputs(text.c_str(), c.out) < 0 || std::fflush(c.out) != 0) {
    std::fprintf(c.err, "kvx-mp: the rule could not be written: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return kExitOk;
}

int WarnDisksOutsideRule(const std::optional<UsbId>& settingsId, const UdevRuleCheckPaths& paths,
                         std::FILE* err) {
  const InstalledUdevRule rule = FindInstalledUdevRule(paths.root);
  // When no rule is installed this stays default-constructed, and the disk loop below checks every
  // disk against it.
  UdevRuleCoverage coverage;
  std::string ruleName;
  if (rule.path.empty()) {
    std::string where;
    for (const auto& p : UdevRuleCandidates(paths.root))
      where += (where.empty() ? "" : ", ") + p.string();
    std::fprintf(err,
                 "kvx-mp: warning: no udev rule of the station is installed (none of %s): the "
                 "group kvx opens no disk; kvx-mp udev-rule prints one\n",
                 where.c_str());
    ruleName = "(none installed)";
  } else if (!rule.error.empty()) {
    // What it covers is not known: no disk is named.
    std::fprintf(err, "kvx-mp: warning: the udev rule %s cannot be read: %s\n", rule.path.c_str(),
                 rule.error.c_str());
    return 0;
  } else {
    coverage = ReadUdevRuleCoverage(rule.text);
    ruleName = rule.path.string();
    // A rule covering every USB disk takes precedence, so the settings-id check runs only when
    // everyUsbDisk is false.
    if (coverage.everyUsbDisk)
      std::fprintf(err,
                   "kvx-mp: warning: the udev rule %s gives the group kvx every USB disk, system "
                   "and backup disks too; install the output of kvx-mp udev-rule in its place\n",
                   ruleName.c_str());
    else if (settingsId && !coverage.covers(*settingsId))
      std::fprintf(err,
                   "kvx-mp: warning: the udev rule %s does not list the settings' USB id %s "
                   "(VendorCode, ProductCode): produced disks will not open to the group kvx; "
                   "install the output of kvx-mp udev-rule\n",
                   ruleName.c_str(), FormatUsbId(*settingsId).c_str());
  }

  SysfsUsbTopology topology(paths.sysfsUsb, paths.dev);
  int named = 0;
  for (const UsbDisk& disk : ListUsbDisks(topology)) {
    // A disk whose ids sysfs gives is skipped when the coverage lists them, whatever else the rule
    // covers.
    if (disk.id && coverage.covers(*disk.id)) continue;
    // A disk whose ids sysfs does not give is covered only by a rule that
    // names no ids at all.
    if (!disk.id && coverage.everyUsbDisk) continue;
    std::fprintf(err,
                 "kvx-mp: USB disk not covered by the udev rule %s (the group kvx cannot open "
                 "it): %s %s id %s\n",
                 ruleName.c_str(), disk.portKey.c_str(),
                 disk.devicePath.empty() ? "(no node yet)" : disk.devicePath.c_str(),
                 disk.id ? FormatUsbId(*disk.id).c_str() : "unknown");
    // Only the disks printed here are counted, so the caller gets 0 when every disk is covered.
    ++named;
  }
  return named;
}

}  // namespace kvx::mp
