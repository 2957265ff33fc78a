#pragma once
// A simulated station wired the way real ones go wrong: host controller
// 0000:00:14.0 carries four 8-port hubs full of disks (disks 0..31: 36
// devices, over the default limit of 32), host controller 0000:05:00.0 two
// disks (32 and 33) on root ports of their own. Discovery gives the disks
// slots 0..33 in that order.

#include <string>

namespace kvx::test {

inline constexpr const char* kOverloadedController = "0000:00:14.0";
inline constexpr int kDisksOnOverloadedController = 32;
inline constexpr int kDevicesOnOverloadedController = 36;
inline constexpr int kOverloadedProfileDisks = 34;

inline std::string OverloadedControllerProfile() {
  std::string disks, hubs;
  for (int d = 0; d < kOverloadedProfileDisks; ++d) disks += std::string(d ? ", " : "") + "{}";
  for (int h = 0; h < 4; ++h) {
    hubs += h ? ", {\"hub\": [" : "{\"hub\": [";
    for (int k = 0; k < 8; ++k)
      hubs += (k ? ", " : "") + ("{\"disk\": " + std::to_string(8 * h + k) + "}");
    hubs += "]}";
  }
  return R"({"disks": [)" + disks + R"(], "usb": [
    {"bus": 1, "controller": "0000:00:14.0", "ports": [)" + hubs + R"(]},
    {"bus": 2, "controller": "0000:05:00.0", "ports": [{"disk": 32}, {"disk": 33}]}]})";
}

}  // namespace kvx::test
