/*
 * Decides whether the process holds CAP_SYS_ADMIN, which the header treats as the right to mount.
 * It finds the first line that begins "CapEff:" and trims its blanks. It then parses at most 16
 * hexadecimal digits and tests bit 21. ProcessMayMount feeds it the text of /proc/self/status.
 */
#include "platform/linux/mount_right.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kvx {
namespace {

constexpr int kCapSysAdmin = 21;

}  // namespace

bool CapEffHasSysAdmin(std::string_view text) {
  constexpr std::string_view kKey = "CapEff:";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Only the first CapEff line counts: it returns from the loop, and later lines are never read.
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    // More than 16 digits cannot fit a 64-bit mask, so such a line is rejected as malformed.
    if (line.empty() || line.size() > 16) return false;
    std::uint64_t mask = 0;
    const auto [last, error] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    if (error != std::errc() || last != line.data() + line.size()) return false;
    // For example, "0000000000200000" has bit 21 set and gives true; "00000000001fffff" gives
    // false.
    return (mask >> kCapSysAdmin) & 1;
  }
  return false;
}

bool ProcessMayMount() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  // If the file cannot be read, the text is empty and the answer is false.
  return CapEffHasSysAdmin(text.str());
}

}  // namespace kvx
