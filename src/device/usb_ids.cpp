/*
 * Parses and formats "VVVV:PPPP" USB ids and lists the mass-storage disks of a USB tree.
 * ListUsbDisks starts one recursive WalkHub per root hub. WalkHub builds socket keys in the
 * "Port-1-1.3" form and stops at PortDiscovery::kMaxHubDepth.
 */
#include "device/usb_ids.h"

#include <cstdio>

#include "device/port_discovery.h"

namespace kvx {
namespace {

// Accepts exactly four hex digits, so value never exceeds 0xFFFF and the cast cannot truncate;
// "+123" or "12 3" give empty.
std::optional<std::uint16_t> ParseFourHexDigits(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + d;
  }
  return std::uint16_t(value);
}

void WalkHub(UsbTopology& topology, const std::string& hubId, const std::string& prefix, int depth,
             std::vector<UsbDisk>& out) {
  const int ports = topology.portCount(hubId);
  // Root ports join with "-" and deeper ones with ".": bus 1, root port 1, hub port 3 gives
  // "Port-1-1.3".
  const char* separator = depth == 0 ? "-" : ".";
  // A portCount of -1 makes this loop run zero times, so an unqueryable hub adds no disks.
  for (int i = 1; i <= ports; ++i) {
    const std::string key = prefix + separator + std::to_string(i);
    const UsbPortState state = topology.portState(hubId, i);
    // A hub at the depth limit fails both tests, so it and everything below it are skipped.
    if (state.kind == UsbAttachment::Hub && depth + 1 < PortDiscovery::kMaxHubDepth)
      WalkHub(topology, state.hubId, key, depth + 1, out);
    else if (state.kind == UsbAttachment::MassStorage)
      out.push_back({key, state.devicePath, state.usbId});
  }
}

}  // namespace

std::optional<UsbId> ParseUsbId(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto vendor = ParseFourHexDigits(text.substr(0, colon));
  const auto product = ParseFourHexDigits(text.substr(colon + 1));
  if (!vendor || !product) return std::nullopt;
  return UsbId{*vendor, *product};
}

std::string FormatUsbId(UsbId id) {
  char text[10];
  // Ten bytes hold the nine characters of "1d6b:0104" plus the terminator.
  std::snprintf(text, sizeof text, "%04x:%04x", unsigned(id.vendor), unsigned(id.product));
  return text;
}

std::vector<UsbDisk> ListUsbDisks(UsbTopology& topology) {
  std::vector<UsbDisk> out;
  for (const UsbRootHub& root : topology.rootHubs())
    WalkHub(topology, root.hubId, "Port-" + std::to_string(root.bus), 0, out);
  return out;
}

}  // namespace kvx
