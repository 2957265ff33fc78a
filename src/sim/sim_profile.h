#pragma once
// Simulation profiles: the disks, their flash, defects, faults and latency,
// and the USB tree they hang in. Read from JSON, or made from the short form
// "N healthy disks with a few factory bad blocks and weak pages each".
//
// JSON form (every key optional unless noted; numbers may be given as
// "0x.." strings):
// {
//   "seed": 1,
//   "latency": {"scale": 1, "commandUs": 125, "readPageUs": 50,
//               "programPageUs": 300, "eraseBlockUs": 2000, "perKiBUs": 25,
//               "timeoutScale": 1},
//   "disks": [
//     {"kind": "controller" | "generic",
//      "chips": 1, "blocksPerChip": 1024, "pagesPerBlock": 64, "sectorsPerPage": 4,
//      "flashId": "0xECD35195", "bothLanes": false,
//      "chipSelects": [{"lane0": "0xECD35195", "lane1": 0}, ...],   // overrides the two above
//      "defects": {
//        "factoryBadBlocks": [12, 40] | {"random": 3},
//        "weakPages": [{"block": 5, "page": 7, "passes": [3], "invert": 1, "visits": [0]}]
//                     | {"random": 4},
//        "programFailPages": [{"block": 9, "page": 2}] | {"random": 1},
//        "wearOut": [{"block": 30, "erases": 4}]},
//      "faults": {"unplugAfter": 500, "unplugOn": [{"opcode": "0xD7", "nth": 2}],
//                 "timeouts": [{"opcode": "0xDA", "nth": 3, "count": 1}],
//                 "senses": [{"opcode": "0xD5", "key": 3, "asc": "0x0C", "ascq": 0,
//                             "nth": 1, "count": 0}]},
//      "latency": {...},                        // this disk only
//      "sectors": 131072, "vendor": "..", "product": "..",   // generic disks
//      "plugged": true}
//   ],
//   "arrivals": {"replug": true, "count": 1000},   // a shift: see Arrivals
//   "usb": [                                    // buses; default: see DefaultTree
//     {"bus": 1, "ports": [ {"hub": [ {"disk": 0}, {"disk": 1}, "mouse", "empty" ]},
//                           {"disk": 2}, "other" ]}
//   ]
// }
// Block numbers in defects are port-wide (chip x blocksPerChip + block).
// A port entry is {"disk": n}, {"hub": [ports...]}, "mouse", "other" or
// "empty"; its port number is its position (1-based).
// When chips > 1 and no chipSelects are given, every chip select below
// `chips` answers the flash ID.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sim_types.h"

namespace kvx::sim {

struct UsbNode {
  enum class Kind { Empty, Hub, Disk, Mouse, Other };
  Kind kind = Kind::Empty;
  int disk = -1;               // Disk: index into Profile::disks
  std::vector<UsbNode> ports;  // Hub: port k + 1
  int speedMbps = 480;         // the link speed the host reports (12: USB 1.1)
};

struct UsbBus {
  int bus = 1;
  std::vector<UsbNode> ports;  // root hub ports
  std::string controller;      // host controller name; empty: its own
};

// The largest latency numbers a profile may give: a modelled time (a command,
// a page read or program, a block erase, a KiB moved) of at most one hour, and
// `scale` and `timeoutScale` of at most 1000.
inline constexpr double kMaxLatencyUs = 3600e6;
inline constexpr double kMaxLatencyScale = 1000;

// Disks that arrive over a shift. With `replug`, a disk whose job has ended
// is taken out of its socket and a fresh disk of the same description (blank
// flash, its defects and faults as the profile gives them) goes into that
// socket under the same device path, until `count` disks have arrived in all,
// the controller disks plugged at the start included. Who drives it (the
// terminal station's --watch) asks the Simulator (takeOut, putInFresh).
struct Arrivals {
  bool replug = false;
  std::uint64_t count = 0;
};

struct Profile {
  std::uint64_t seed = 1;
  Latency latency;
  std::vector<DiskSpec> disks;
  std::vector<UsbBus> buses;
  Arrivals arrivals;
};

class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throw ProfileError with the offending key in the text.
Profile ParseProfile(const std::string& jsonText);
Profile LoadProfile(const std::string& path);

// Latencies of the demo: real round trips and NAND times scaled down so that
// a production of a small disk shows every stage and ends in seconds.
Latency DemoLatency();

// N small healthy disks (1 chip x 256 blocks x 32 pages x 2 KiB), each with
// a few factory bad blocks and weak pages drawn from `seed`, demo latency,
// 8-port hubs spread over host controllers as DefaultTree does.
Profile ShortFormProfile(int disks, std::uint64_t seed = 1);

// Disks per host controller in the default tree: two 8-port hubs, so that a
// controller carries 18 devices, well under the station's default limit of
// 32 (a 64-disk station has four controllers, as a real one needs).
inline constexpr int kDisksPerBus = 16;

// The tree used when a profile names none: disks are taken 16 at a time,
// each group on a bus of its own (its own host controller): bus b holds
// disks 16(b-1) .. 16b-1, root port k of it an 8-port hub with 8 of them.
// Disk i sits at "Port-<i/16+1>-<(i%16)/8+1>.<i%8+1>": disks 0..15 keep the
// keys of a single bus (Port-1-1.1 .. Port-1-2.8), disk 16 is Port-2-1.1.
std::vector<UsbBus> DefaultTree(int disks);

// Draws `count` distinct random defects of each kind for one disk.
void AddRandomFactoryBad(DiskSpec& d, int count, std::uint64_t seed);
void AddRandomWeakPages(DiskSpec& d, int count, std::uint64_t seed);
void AddRandomProgramFails(DiskSpec& d, int count, std::uint64_t seed);

}  // namespace kvx::sim
