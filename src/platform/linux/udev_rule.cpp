/*
 * Builds the station's udev rule from the settings' USB id, a built-in id and ids given on the
 * command line. It also reads rule text back to see which ids get the station group, and finds the
 * installed rule file. UdevRuleText lists every id once, in comment lines and in matching rule
 * lines. ReadUdevRuleCoverage treats any non-comment line carrying the group as a grant.
 * FindInstalledUdevRule searches the candidate folders in precedence order and reads the first
 * rule it finds.
 */
#include "platform/linux/udev_rule.h"

#include "core/station_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kvx {
namespace {

// Pairs an id with a note on where it came from, printed next to the id in the rule's header
// comments.
struct RuleId {
  UsbId id;
  std::string origin;
};

std::string MatchLine(UsbId id) {
  const std::string text = FormatUsbId(id);
  // Takes the vendor from the first four characters of the formatted id and the product from the
  // sixth onward, so the id must format as four digits, a separator, then four digits.
  return "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"" + text.substr(0, 4) +
         "\", ATTRS{idProduct}==\"" + text.substr(5) + "\", GROUP=\"" + kStationGroup +
         "\", MODE=\"0660\"\n";
}

// The four hexadecimal digits after `key` on `line`. udev compares the text
// with the attribute as it is, and sysfs writes lower case: "ABCD" would
// never match, so it is no id here either.
std::optional<std::uint16_t> HexAfter(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  // Needs four digits plus the closing quote after the key, for example `ATTRS{idVendor}=="1a2b"`
  // gives 0x1a2b.
  if (at == std::string_view::npos || line.size() < at + key.size() + 5) return std::nullopt;
  const std::string_view digits = line.substr(at + key.size(), 4);
  if (line[at + key.size() + 4] != '"' ||
      digits.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  unsigned value = 0;
  // The result is not checked because the digits were validated above, and four hexadecimal digits
  // always fit.
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return std::uint16_t(value);
}

// A rule file is small; anything larger is not one.
constexpr off_t kMaxRuleFileBytes = 1 << 20;

}  // namespace

std::optional<UsbId> SettingsUsbId(const ConfigImage& image) {
  const std::string vendor = image.VendorCode(), product = image.ProductCode();
  // When neither code is set there is no settings id, and only the built-in and listed ids enter
  // the rule.
  if (vendor.empty() && product.empty()) return std::nullopt;
  return UsbId{std::uint16_t(ParseHex(vendor)), std::uint16_t(ParseHex(product))};
}

std::string UdevRuleText(const ConfigImage& image, const std::vector<UsbId>& listed) {
  std::vector<RuleId> ids;
  const auto add = [&](UsbId id, std::string origin) {
    // Duplicates are dropped, and the first origin is kept. Settings come first, then the built-in
    // id, then listed ids, so a listed id equal to the settings id is noted once, as the
    // settings'.
    if (std::none_of(ids.begin(), ids.end(), [&](const RuleId& r) { return r.id == id; }))
      ids.push_back({id, std::move(origin)});
  };
  if (const auto settings = SettingsUsbId(image))
    add(*settings, "produced disks: VendorCode \"" + image.VendorCode() + "\", ProductCode \"" +
                       image.ProductCode() + "\" of the settings");
  add(kBlankControllerUsbId, "blank controllers (built in)");
  for (UsbId id : listed) add(id, "blank controllers (kvx-mp udev-rule --id)");

  std::string text =
      "# kvx-station: members of the group \"kvx\" may open the SCSI generic and block\n"
      "# nodes (read and write, raw SCSI commands included) of the station's USB\n"
      "# disks, so the station runs without root. A disk is the station's when the\n"
      "# USB device it sits on presents one of the vendor:product ids below; every\n"
      "# other disk, USB or not, keeps the owner and mode the system gives it.\n"
      "#\n";
  for (const RuleId& r : ids) text += "#   " + FormatUsbId(r.id) + "  " + r.origin + "\n";
  text +=
      "#\n"
      "# Made by \"kvx-mp udev-rule [--id VVVV:PPPP]...\" from the station's settings.\n"
      "# When the settings' ids change or further blank controllers come, install\n"
      "# its new output as /etc/udev/rules.d/60-kvx-station.rules (it replaces the\n"
      "# package's rule), then run\n"
      "#   udevadm control --reload\n"
      "#   udevadm trigger --action=change --subsystem-match=scsi_generic \\\n"
      "#     --subsystem-match=block\n"
      "\n"
      "ACTION==\"remove\", GOTO=\"kvx_station_end\"\n"
      "SUBSYSTEM!=\"scsi_generic|block\", GOTO=\"kvx_station_end\"\n"
      "SUBSYSTEM==\"block\", ENV{DEVTYPE}!=\"disk|partition\", GOTO=\"kvx_station_end\"\n"
      "# Only nodes below a USB mass-storage interface; the ids are then matched on\n"
      "# the USB device above it (one rule line matches its keys on one device).\n"
      "SUBSYSTEMS==\"usb\", DRIVERS==\"usb-storage|uas\", GOTO=\"kvx_station_usb_disk\"\n"
      "GOTO=\"kvx_station_end\"\n"
      "LABEL=\"kvx_station_usb_disk\"\n"
      "\n";
  // Each match line sets the group and mode 0660 on nodes that passed the gotos above. Nodes that
  // are removed, not scsi_generic or block, not disk or partition, or not below usb-storage or uas
  // skip to the end label.
  for (const RuleId& r : ids) text += MatchLine(r.id);
  text +=
      "\n"
      "LABEL=\"kvx_station_end\"\n";
  return text;
}

bool UdevRuleCoverage::covers(UsbId id) const {
  // A rule line that grants the group without naming any id covers every USB disk, whatever its
  // id.
  return everyUsbDisk || std::find(ids.begin(), ids.end(), id) != ids.end();
}

UdevRuleCoverage ReadUdevRuleCoverage(std::string_view ruleText) {
  UdevRuleCoverage coverage;
  const std::string group = std::string("GROUP=\"") + kStationGroup + "\"";
  while (!ruleText.empty()) {
    const auto end = ruleText.find('\n');
    std::string_view line = ruleText.substr(0, end);
    ruleText.remove_prefix(end == std::string_view::npos ? ruleText.size() : end + 1);
    const auto first = line.find_first_not_of(" \t");
    // Blank lines and comment lines are skipped, so ids that appear only in the header comments
    // are not counted.
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line.find(group) == std::string_view::npos) continue;
    const auto vendor = HexAfter(line, "ATTRS{idVendor}==\"");
    const auto product = HexAfter(line, "ATTRS{idProduct}==\"");
    // A line that names an id key whose value HexAfter rejects adds nothing. An example is
    // upper-case digits, which udev would never match.
    if (vendor && product)
      coverage.ids.push_back({*vendor, *product});
    else if (line.find("idVendor") == std::string_view::npos &&
             line.find("idProduct") == std::string_view::npos)
      coverage.everyUsbDisk = true;
  }
  return coverage;
}

std::vector<std::filesystem::path> UdevRuleCandidates(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  // The order is highest precedence first, so a file in etc/udev/rules.d shadows the same name in
  // the folders after it.
  for (const char* dir : {"etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d",
                          "lib/udev/rules.d"})
    out.push_back(root / dir / kUdevRuleName);
  return out;
}

InstalledUdevRule FindInstalledUdevRule(const std::filesystem::path& root) {
  InstalledUdevRule rule;
  for (const auto& path : UdevRuleCandidates(root)) {
    // O_NONBLOCK: a named pipe planted there must not hold the command.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Only a missing file moves on to the next folder. Any other open failure stops the search and
    // reports that path with the error.
    if (fd.get() < 0 && errno == ENOENT) continue;
    rule.path = path;
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      rule.error = std::strerror(errno);
      return rule;
    }
    // A directory, a device node or a pipe is reported rather than read, and so is any file over 1
    // MiB.
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxRuleFileBytes) {
      rule.error = S_ISREG(st.st_mode) ? "larger than a rule file" : "not a regular file";
      return rule;
    }
    rule.text.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < rule.text.size()) {
      const ssize_t n = ::read(fd.get(), rule.text.data() + got, rule.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rule.error = std::strerror(errno);
        return rule;
      }
      // The file may shrink between fstat and read. The loop stops at end of file, and the text is
      // cut to the bytes actually read.
      if (n == 0) break;
      got += std::size_t(n);
    }
    rule.text.resize(got);
    return rule;
  }
  // With no file in any folder, both the path and the error stay empty.
  return rule;
}

}  // namespace kvx
