#include "platform/linux/mount_right.h"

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
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.size() > 16) return false;
    std::uint64_t mask = 0;
    for (const char c : line) {
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return false;
      mask = mask << 4 | std::uint64_t(v);
    }
    return (mask >> kCapSysAdmin) & 1;
  }
  return false;
}

bool ProcessMayMount() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return CapEffHasSysAdmin(text.str());
}

}  // namespace kvx
