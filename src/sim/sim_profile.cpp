/*
 * Turns a JSON simulation profile into a Profile: first the top-level seed and latency, then each
 * disk's kind, geometry, flash IDs, defects, faults and latency, then the USB tree (as given, or
 * DefaultTree), then the arrivals. The tree is checked against the disk list before arrivals are
 * read, and arrivals are checked against the disks. Every refusal goes through Bad as a
 * ProfileError that names the dotted key path. Random defects come from mt19937_64 seeded through
 * DiskSeed, so the same profile seed always yields the same disks. ShortFormProfile builds a
 * Profile directly, and LoadProfile reads a file and hands its text to ParseProfile.
 */
#include "sim/sim_profile.h"

#include "core/station_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

namespace kvx::sim {
namespace {

using nlohmann::json;

constexpr int kMaxDisks = 256;  // the handle keeps the disk number in 8 bits
constexpr std::uint32_t kMaxBlocks = 32768;
constexpr std::uint32_t kMaxPagesPerBlock = 256;
constexpr std::uint32_t kMaxSectorsPerPage = 8;
constexpr std::uint32_t kDefaultFlashId = 0xECD35195;
// Disks of one shift: a billion is far beyond any shift and keeps every
// count in range.
constexpr std::uint64_t kMaxArrivals = 1000000000;

// Every parse error passes through here, so a message reads like "simulation profile:
// disks[2].chips: must be 1..4".
[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw ProfileError("simulation profile: " + where + ": " + what);
}

// A number, or a string in decimal or 0x-hexadecimal.
std::uint64_t Num(const json& v, const std::string& where) {
  // Unsigned is tested first because the JSON reader stores large positive numbers as unsigned. A
  // float is neither unsigned nor integer, so it falls through to "not a number".
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) Bad(where, "negative number");
    return std::uint64_t(v.get<std::int64_t>());
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      // "0x1F" parses as 31. A bare "0x" is not taken as hex; read as decimal it stops at 'x', so
      // `used` is 1 of 2 and it is refused.
      const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
      const std::uint64_t n = std::stoull(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
      // Trailing text is refused: "12abc" uses 2 of 5 characters. stoull throws on empty or
      // out-of-range text, and that is caught so the same message follows.
      if (used == (hex ? s.size() - 2 : s.size())) return n;
    } catch (const std::exception&) {
    }
    Bad(where, "not a number: " + s);
  }
  Bad(where, "not a number");
}

// An absent key gives the fallback unchecked. A present key is parsed with the key appended to the
// error path.
std::uint64_t NumOr(const json& o, const char* key, std::uint64_t fallback, const std::string& where) {
  auto it = o.find(key);
  return it == o.end() ? fallback : Num(*it, where + "." + key);
}

// A number that has to fit 32 bits: checked here, before it is narrowed, so
// 4294967297 is refused instead of running as 1.
std::uint32_t U32(const json& v, const std::string& where) {
  const std::uint64_t n = Num(v, where);
  if (n > 0xFFFFFFFFull) Bad(where, std::to_string(n) + " is above 4294967295");
  return std::uint32_t(n);
}

std::uint32_t U32Or(const json& o, const char* key, std::uint32_t fallback,
                    const std::string& where) {
  auto it = o.find(key);
  return it == o.end() ? fallback : U32(*it, where + "." + key);
}

// Any JSON number is accepted here, integers included. A string is refused even though Num would
// take it.
double DblOr(const json& o, const char* key, double fallback, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number()) Bad(where + "." + key, "not a number");
  return it->get<double>();
}

// Mixes the low and high halves of the seed, the disk number and a salt through seed_seq into one
// 64-bit seed, so equal inputs always give equal streams. Salts in use: 0 for a disk's defect
// base, 1 factory bad blocks, 2 weak pages, 3 program fails.
std::uint64_t DiskSeed(std::uint64_t seed, int disk, std::uint64_t salt) {
  std::seed_seq seq{std::uint32_t(seed), std::uint32_t(seed >> 32), std::uint32_t(disk),
                    std::uint32_t(salt)};
  std::uint32_t out[2];
  seq.generate(out, out + 2);
  return std::uint64_t(out[0]) << 32 | out[1];
}

// A latency number within [0, most]: a time no disk could take, a negative
// one or one that is not finite is refused, before it reaches the disk's clock.
double LatencyOr(const json& o, const char* key, double fallback, double most,
                 const std::string& where) {
  const double v = DblOr(o, key, fallback, where);
  if (!std::isfinite(v) || v < 0 || v > most) {
    std::ostringstream text;
    // std::fixed is set after v is written, so only the limit loses its decimals, e.g. "-5 is not
    // between 0 and 3600000000".
    text << v << " is not between 0 and " << std::fixed << std::setprecision(0) << most;
    Bad(where + "." + key, text.str());
  }
  return v;
}

// Starts from `base` and replaces only the keys present. Both callers pass Latency{}, so a disk's
// own latency block starts from the defaults, not from the top-level block.
Latency ParseLatency(const json& o, const Latency& base, const std::string& where) {
  if (!o.is_object()) Bad(where, "expected an object");
  Latency l = base;
  l.scale = LatencyOr(o, "scale", l.scale, kMaxLatencyScale, where);
  l.commandUs = LatencyOr(o, "commandUs", l.commandUs, kMaxLatencyUs, where);
  l.readPageUs = LatencyOr(o, "readPageUs", l.readPageUs, kMaxLatencyUs, where);
  l.programPageUs = LatencyOr(o, "programPageUs", l.programPageUs, kMaxLatencyUs, where);
  l.eraseBlockUs = LatencyOr(o, "eraseBlockUs", l.eraseBlockUs, kMaxLatencyUs, where);
  l.perKiBUs = LatencyOr(o, "perKiBUs", l.perKiBUs, kMaxLatencyUs, where);
  l.timeoutScale = LatencyOr(o, "timeoutScale", l.timeoutScale, kMaxLatencyScale, where);
  return l;
}

// Turns a list of bit numbers into a mask: [0, 3] gives 0b1001 = 9. An absent key gives the
// fallback, an empty list gives 0, and a number at or above `bits` is refused so the shift stays
// in range.
std::uint32_t Mask(const json& o, const char* key, std::uint32_t fallback, int bits,
                   const std::string& where) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_array()) Bad(where + "." + key, "expected a list");
  std::uint32_t m = 0;
  for (const auto& v : *it) {
    const auto n = Num(v, where + "." + key);
    if (n >= std::uint64_t(bits)) Bad(where + "." + key, "value too large");
    m |= 1u << n;
  }
  return m;
}

// Returns -1 when the value is not the {"random": n} form, so the caller then expects an explicit
// list. The cap of 100000 keeps n within int.
int RandomCount(const json& v, const std::string& where) {
  if (!v.is_object() || !v.contains("random")) return -1;
  const auto n = Num(v["random"], where + ".random");
  if (n > 100000) Bad(where, "too many random defects");
  return int(n);
}

// Needs d.geometry already parsed, since every place is range-checked against it. The random forms
// draw from the per-disk seed passed in, salted again per kind.
void ParseDefects(const json& o, DiskSpec& d, std::uint64_t seed, const std::string& where) {
  if (!o.is_object()) Bad(where, "expected an object");
  const std::uint32_t blocks = d.geometry.totalBlocks(), P = d.geometry.pagesPerBlock;
  auto checkPlace = [&](std::uint64_t b, std::uint64_t p, const std::string& w) {
    if (b >= blocks) Bad(w, "block out of range");
    if (p >= P) Bad(w, "page out of range");
  };
  if (auto it = o.find("factoryBadBlocks"); it != o.end()) {
    const std::string w = where + ".factoryBadBlocks";
    if (int n = RandomCount(*it, w); n >= 0) {
      AddRandomFactoryBad(d, n, DiskSeed(seed, 0, 1));
    } else {
      if (!it->is_array()) Bad(w, "expected a list or {\"random\": n}");
      for (const auto& v : *it) {
        const auto b = U32(v, w);
        // A factory bad block is a whole block, so only the block is checked (page 0 always
        // passes).
        checkPlace(b, 0, w);
        d.defects.factoryBadBlocks.push_back(b);
      }
    }
  }
  if (auto it = o.find("weakPages"); it != o.end()) {
    const std::string w = where + ".weakPages";
    if (int n = RandomCount(*it, w); n >= 0) {
      AddRandomWeakPages(d, n, DiskSeed(seed, 0, 2));
    } else {
      if (!it->is_array()) Bad(w, "expected a list or {\"random\": n}");
      for (const auto& v : *it) {
        if (!v.is_object()) Bad(w, "expected an object");
        WeakPage wp;
        // A missing block or page defaults to 0, which always passes the range check.
        wp.block = U32Or(v, "block", 0, w);
        wp.page = U32Or(v, "page", 0, w);
        checkPlace(wp.block, wp.page, w);
        // Without "passes" the page is weak in all eight passes (0xFF).
        wp.passMask = std::uint8_t(Mask(v, "passes", 0xFF, 8, w));
        // An absent or null "invert" leaves WeakPage's own default; only 0 or 1 may be given.
        if (auto inv = v.find("invert"); inv != v.end() && !inv->is_null()) {
          const auto i = Num(*inv, w + ".invert");
          if (i > 1) Bad(w + ".invert", "must be 0 or 1");
          wp.invert = int(i);
        }
        // Without "visits" the mask is 0.
        wp.visitMask = Mask(v, "visits", 0, 32, w);
        d.defects.weakPages.push_back(wp);
      }
    }
  }
  if (auto it = o.find("programFailPages"); it != o.end()) {
    const std::string w = where + ".programFailPages";
    if (int n = RandomCount(*it, w); n >= 0) {
      AddRandomProgramFails(d, n, DiskSeed(seed, 0, 3));
    } else {
      if (!it->is_array()) Bad(w, "expected a list or {\"random\": n}");
      for (const auto& v : *it) {
        if (!v.is_object()) Bad(w, "expected an object");
        ProgramFailPage p{U32Or(v, "block", 0, w), U32Or(v, "page", 0, w)};
        checkPlace(p.block, p.page, w);
        d.defects.programFailPages.push_back(p);
      }
    }
  }
  if (auto it = o.find("wearOut"); it != o.end()) {
    const std::string w = where + ".wearOut";
    if (!it->is_array()) Bad(w, "expected a list");
    for (const auto& v : *it) {
      if (!v.is_object()) Bad(w, "expected an object");
      // "erases" defaults to 0 and has no upper bound beyond 32 bits.
      WearOutBlock b{U32Or(v, "block", 0, w), U32Or(v, "erases", 0, w)};
      checkPlace(b.block, 0, w);
      d.defects.wearOutBlocks.push_back(b);
    }
  }
}

// Used for opcodes and sense bytes, e.g. "0xD7" gives 215; 256 is refused.
std::uint8_t Byte(const json& o, const char* key, std::uint8_t fallback, const std::string& w) {
  const auto n = NumOr(o, key, fallback, w);
  if (n > 255) Bad(w + "." + key, "must fit in a byte");
  return std::uint8_t(n);
}

Faults ParseFaults(const json& o, const std::string& where) {
  if (!o.is_object()) Bad(where, "expected an object");
  Faults f;
  // Defaults to 0 when "unplugAfter" is absent.
  f.unplugAfter = NumOr(o, "unplugAfter", 0, where);
  if (auto it = o.find("unplugOn"); it != o.end()) {
    if (!it->is_array()) Bad(where + ".unplugOn", "expected a list");
    for (const auto& v : *it) {
      const std::string w = where + ".unplugOn";
      if (!v.is_object() || !v.contains("opcode")) Bad(w, "each entry needs an opcode");
      UnplugFault u;
      u.opcode = Byte(v, "opcode", 0, w);
      // nth counts from 1, so a given 0 is raised to 1 rather than refused.
      u.nth = std::max<std::uint32_t>(1, U32Or(v, "nth", 1, w));
      f.unplugOn.push_back(u);
    }
  }
  if (auto it = o.find("timeouts"); it != o.end()) {
    if (!it->is_array()) Bad(where + ".timeouts", "expected a list");
    for (const auto& v : *it) {
      const std::string w = where + ".timeouts";
      if (!v.is_object() || !v.contains("opcode")) Bad(w, "each entry needs an opcode");
      TimeoutFault t;
      t.opcode = Byte(v, "opcode", 0, w);
      t.nth = std::max<std::uint32_t>(1, U32Or(v, "nth", 1, w));
      // count defaults to 1; 0 passes through unchanged.
      t.count = U32Or(v, "count", 1, w);
      f.timeouts.push_back(t);
    }
  }
  if (auto it = o.find("senses"); it != o.end()) {
    if (!it->is_array()) Bad(where + ".senses", "expected a list");
    for (const auto& v : *it) {
      const std::string w = where + ".senses";
      if (!v.is_object() || !v.contains("opcode")) Bad(w, "each entry needs an opcode");
      SenseFault s;
      s.opcode = Byte(v, "opcode", 0, w);
      s.key = Byte(v, "key", 0, w);
      s.asc = Byte(v, "asc", 0, w);
      s.ascq = Byte(v, "ascq", 0, w);
      // Checked after parsing because the default key 0 must be refused too: a sense fault needs a
      // key from 1 to 15.
      if (s.key == 0 || s.key > 15) Bad(w + ".key", "must be a sense key 1..15");
      s.nth = std::max<std::uint32_t>(1, U32Or(v, "nth", 1, w));
      s.count = U32Or(v, "count", 1, w);
      f.senses.push_back(s);
    }
  }
  return f;
}

// `index` names the disk in errors and salts its seed, so moving a disk in the list changes its
// random defects.
DiskSpec ParseDisk(const json& o, std::uint64_t seed, int index) {
  const std::string where = "disks[" + std::to_string(index) + "]";
  if (!o.is_object()) Bad(where, "expected an object");
  DiskSpec d;
  const std::string kind = o.value("kind", std::string("controller"));
  if (kind == "generic") {
    d.kind = DiskKind::Generic;
    d.genericSectors = NumOr(o, "sectors", 131072, where);
    // Generic disks need 1 to 4294967295 sectors; 131072 is the default.
    if (d.genericSectors == 0 || d.genericSectors > 0xFFFFFFFFull) Bad(where + ".sectors", "out of range");
    d.genericVendor = o.value("vendor", d.genericVendor);
    d.genericProduct = o.value("product", d.genericProduct);
  } else if (kind != "controller") {
    Bad(where + ".kind", "must be \"controller\" or \"generic\"");
  }
  Geometry& g = d.geometry;
  g.chips = U32Or(o, "chips", 1, where);
  g.blocksPerChip = U32Or(o, "blocksPerChip", 1024, where);
  g.pagesPerBlock = U32Or(o, "pagesPerBlock", 64, where);
  g.sectorsPerPage = U32Or(o, "sectorsPerPage", 4, where);
  if (g.chips < 1 || g.chips > std::uint32_t(kChipSelects)) Bad(where + ".chips", "must be 1..4");
  // The product is taken in 64 bits so a large blocksPerChip cannot wrap. 4 chips x 8192 is the
  // most allowed; 4 x 8193 is refused.
  if (g.blocksPerChip < 1 || std::uint64_t(g.blocksPerChip) * g.chips > kMaxBlocks)
    Bad(where + ".blocksPerChip", "at most 32768 blocks in all");
  // 8, 16, ..., 256 pass; 0, 12 and 264 are refused.
  if (g.pagesPerBlock < 8 || g.pagesPerBlock > kMaxPagesPerBlock || g.pagesPerBlock % 8 != 0)
    Bad(where + ".pagesPerBlock", "must be a multiple of 8 up to 256");
  if (g.sectorsPerPage < 1 || g.sectorsPerPage > kMaxSectorsPerPage)
    Bad(where + ".sectorsPerPage", "must be 1..8");

  const auto id = U32Or(o, "flashId", kDefaultFlashId, where);
  const bool both = o.value("bothLanes", false);
  // Each chip select below `chips` answers `id` on lane 0, and on lane 1 too only with bothLanes;
  // lane 1 otherwise reads 0.
  for (std::uint32_t c = 0; c < g.chips; ++c) d.ids[c] = {id, both ? id : 0};
  if (auto it = o.find("chipSelects"); it != o.end()) {
    if (!it->is_array() || it->size() > std::size_t(kChipSelects))
      Bad(where + ".chipSelects", "expected a list of at most 4");
    // A chipSelects list replaces the flashId setup entirely. Entries left out or given as null
    // stay 0 on both lanes.
    d.ids = {};
    for (std::size_t c = 0; c < it->size(); ++c) {
      const auto& v = (*it)[c];
      if (v.is_null()) continue;
      if (!v.is_object()) Bad(where + ".chipSelects", "expected objects");
      d.ids[c] = {U32Or(v, "lane0", 0, where + ".chipSelects"),
                  U32Or(v, "lane1", 0, where + ".chipSelects")};
    }
  }
  // Defects come after geometry because their places are checked against it.
  if (auto it = o.find("defects"); it != o.end())
    ParseDefects(*it, d, DiskSeed(seed, index, 0), where + ".defects");
  if (auto it = o.find("faults"); it != o.end()) d.faults = ParseFaults(*it, where + ".faults");
  if (auto it = o.find("latency"); it != o.end())
    d.latency = ParseLatency(*it, Latency{}, where + ".latency");
  // A disk is plugged unless the profile says "plugged": false.
  d.plugged = o.value("plugged", true);
  return d;
}

// `depth` counts hub levels below a root port, starting at 0 for the root hub's ports. A null
// entry or "empty" gives an Empty node.
UsbNode ParseNode(const json& v, const std::string& where, int depth) {
  UsbNode n;
  if (v.is_null()) return n;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "empty") return n;
    if (s == "mouse") return n.kind = UsbNode::Kind::Mouse, n;
    if (s == "other") return n.kind = UsbNode::Kind::Other, n;
    Bad(where, "unknown port entry \"" + s + "\"");
  }
  if (!v.is_object()) Bad(where, "expected a port entry");
  if (auto it = v.find("disk"); it != v.end()) {
    n.kind = UsbNode::Kind::Disk;
    // The disk number is clamped to 2^30 only so the int conversion cannot wrap. Whether the disk
    // exists is checked later, in CheckTree.
    n.disk = int(std::min<std::uint64_t>(Num(*it, where + ".disk"), 1u << 30));
    // "speed": the link speed in Mbit/s (12 models a disk on a USB 1.1 link).
    n.speedMbps = int(std::min<std::uint64_t>(NumOr(v, "speed", 480, where), 20000));
    return n;
  }
  if (auto it = v.find("hub"); it != v.end()) {
    // USB allows five hub tiers below the root.
    if (depth >= 5) Bad(where, "hubs nested too deep");
    if (!it->is_array() || it->empty() || it->size() > 255) Bad(where + ".hub", "expected 1..255 ports");
    n.kind = UsbNode::Kind::Hub;
    for (std::size_t i = 0; i < it->size(); ++i)
      n.ports.push_back(ParseNode((*it)[i], where + ".hub[" + std::to_string(i) + "]", depth + 1));
    return n;
  }
  Bad(where, "expected \"disk\" or \"hub\"");
}

// Requires each disk reference in the tree to name an existing disk and to appear in one port
// only, and each bus number to be distinct and at least 1. A disk that is in no port is allowed.
void CheckTree(const Profile& p) {
  std::set<int> seen;
  std::set<int> buses;
  // The generic lambda takes itself as `self` so it can recurse into hub ports.
  auto walk = [&](auto& self, const std::vector<UsbNode>& ports) -> void {
    for (const auto& n : ports) {
      if (n.kind == UsbNode::Kind::Disk) {
        if (n.disk < 0 || n.disk >= int(p.disks.size()))
          throw ProfileError("simulation profile: usb: disk " + std::to_string(n.disk) + " does not exist");
        if (!seen.insert(n.disk).second)
          throw ProfileError("simulation profile: usb: disk " + std::to_string(n.disk) + " is in two ports");
      }
      self(self, n.ports);
    }
  };
  for (const auto& b : p.buses) {
    if (b.bus < 1 || !buses.insert(b.bus).second)
      throw ProfileError("simulation profile: usb: bus numbers must be distinct and >= 1");
    walk(walk, b.ports);
  }
}

// Only the replug mode exists, so an object without "replug": true is refused, and "count" is
// required.
Arrivals ParseArrivals(const json& o, const Profile& p) {
  if (!o.is_object()) Bad("arrivals", "expected {\"replug\": true, \"count\": n}");
  Arrivals a;
  if (auto r = o.find("replug"); r != o.end()) {
    if (!r->is_boolean()) Bad("arrivals.replug", "expected true or false");
    a.replug = r->get<bool>();
  }
  if (!a.replug) Bad("arrivals.replug", "only \"replug\": true is known");
  if (!o.contains("count")) Bad("arrivals.count", "required: how many disks arrive in all");
  a.count = Num(o["count"], "arrivals.count");
  if (a.count > kMaxArrivals)
    Bad("arrivals.count", std::to_string(a.count) + " is above " + std::to_string(kMaxArrivals));
  std::uint64_t atStart = 0;
  for (const DiskSpec& d : p.disks)
    if (d.kind == DiskKind::Controller && d.plugged) ++atStart;
  // Controller disks plugged at the start are counted as arrivals, so count must cover them: with
  // 3 such disks, a count of 2 is refused.
  if (a.count < atStart)
    Bad("arrivals.count", std::to_string(a.count) + " is below the " + std::to_string(atStart) +
                              " controller disks plugged at the start");
  return a;
}

}  // namespace

// Merges with any blocks already listed and adds `count` new ones, drawn only from blocks 8 and
// up. For 256 blocks each draw is 8 + rng() % 248. The loop ends when enough are chosen or when no
// room is left, so a tiny disk may get fewer. The list comes back sorted without duplicates.
void AddRandomFactoryBad(DiskSpec& d, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::uint32_t blocks = d.geometry.totalBlocks();
  std::set<std::uint32_t> chosen(d.defects.factoryBadBlocks.begin(), d.defects.factoryBadBlocks.end());
  // Blocks 0..7 stay good: the system area has to land somewhere near the
  // start, and a demo disk should always produce.
  while (int(chosen.size()) < count + int(d.defects.factoryBadBlocks.size()) &&
         chosen.size() + 8 < blocks) {
    chosen.insert(8 + std::uint32_t(rng() % (blocks - 8)));
  }
  d.defects.factoryBadBlocks.assign(chosen.begin(), chosen.end());
}

// Each weak page is drawn independently over the whole port, blocks 0..7 included, and is appended
// to any pages already listed.
void AddRandomWeakPages(DiskSpec& d, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < count; ++i) {
    WeakPage w;
    w.block = std::uint32_t(rng() % d.geometry.totalBlocks());
    w.page = std::uint32_t(rng() % d.geometry.pagesPerBlock);
    // Fails with one invert bit only (so in every other scan round), either
    // in the read-back pass alone or in both passes.
    w.invert = int(rng() % 2);
    // 0x08 sets pass bit 3 alone; 0x0C sets bits 2 and 3.
    w.passMask = (rng() % 2) ? 0x08 : 0x0C;
    d.defects.weakPages.push_back(w);
  }
}

// Each failing page is drawn anywhere on the port and appended; nothing prevents two draws from
// landing on the same page.
void AddRandomProgramFails(DiskSpec& d, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < count; ++i)
    d.defects.programFailPages.push_back({std::uint32_t(rng() % d.geometry.totalBlocks()),
                                          std::uint32_t(rng() % d.geometry.pagesPerBlock)});
}

// Example with 20 disks: bus 1 gets a hub with disks 0..7 and a hub with 8..15. At 16, 16 % 16 is
// 0, so bus 2 opens with a hub of disks 16..19 and four empty ports. The last hub is always padded
// to 8 ports.
std::vector<UsbBus> DefaultTree(int disks) {
  constexpr int kHubPorts = 8;
  static_assert(kDisksPerBus % kHubPorts == 0, "a bus holds whole hubs");
  std::vector<UsbBus> buses;
  for (int first = 0; first < disks; first += kHubPorts) {
    // Bus numbers count from 1; the controller name is left empty.
    if (first % kDisksPerBus == 0) buses.push_back(UsbBus{first / kDisksPerBus + 1, {}, {}});
    UsbNode hub;
    hub.kind = UsbNode::Kind::Hub;
    for (int k = 0; k < kHubPorts; ++k) {
      UsbNode n;
      if (first + k < disks) n.kind = UsbNode::Kind::Disk, n.disk = first + k;
      hub.ports.push_back(n);
    }
    buses.back().ports.push_back(std::move(hub));
  }
  // No disk at all: one bus with no ports, as before.
  if (buses.empty()) buses.push_back(UsbBus{});
  return buses;
}

// The order matters: disks need the seed, CheckTree needs both the disks and the buses, and
// arrivals count the plugged disks.
Profile ParseProfile(const std::string& text) {
  // The JSON reader takes a NUL byte for the end of the text, so whatever
  // follows one would pass unread.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    Bad("top level", "a NUL byte at offset " + std::to_string(nul) + " (the profile is text)");
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Reader errors become ProfileError, so callers catch a single type.
    throw ProfileError(std::string("simulation profile: not JSON: ") + e.what());
  }
  if (!j.is_object()) Bad("top level", "expected an object");
  Profile p;
  p.seed = NumOr(j, "seed", 1, "seed");
  if (auto it = j.find("latency"); it != j.end()) p.latency = ParseLatency(*it, Latency{}, "latency");
  auto disks = j.find("disks");
  if (disks == j.end() || !disks->is_array()) Bad("disks", "a list of disks is required");
  if (disks->size() > std::size_t(kMaxDisks)) Bad("disks", "at most 256 disks");
  for (std::size_t i = 0; i < disks->size(); ++i) p.disks.push_back(ParseDisk((*disks)[i], p.seed, int(i)));
  if (auto it = j.find("usb"); it != j.end()) {
    if (!it->is_array()) Bad("usb", "expected a list of buses");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& b = (*it)[i];
      const std::string w = "usb[" + std::to_string(i) + "]";
      if (!b.is_object() || !b.contains("ports") || !b["ports"].is_array())
        Bad(w, "expected {\"bus\": n, \"ports\": [...]}");
      UsbBus bus;
      // A missing "bus" becomes its position plus 1, and values are clamped to 1000. A given 0
      // stays 0 and is refused by CheckTree.
      bus.bus = int(std::min<std::uint64_t>(NumOr(b, "bus", i + 1, w), 1000));
      if (auto c = b.find("controller"); c != b.end()) {
        if (!c->is_string()) Bad(w + ".controller", "expected a name");
        bus.controller = c->get<std::string>();
      }
      for (std::size_t k = 0; k < b["ports"].size(); ++k)
        bus.ports.push_back(ParseNode(b["ports"][k], w + ".ports[" + std::to_string(k) + "]", 0));
      p.buses.push_back(std::move(bus));
    }
  } else {
    // Only an absent "usb" key gets the default tree here; an empty list leaves no buses, and the
    // Simulator constructor then builds DefaultTree itself.
    p.buses = DefaultTree(int(p.disks.size()));
  }
  CheckTree(p);
  if (auto it = j.find("arrivals"); it != j.end()) p.arrivals = ParseArrivals(*it, p);
  return p;
}

// A profile is a few kilobytes; the limit keeps a wrong path from pulling
// gigabytes into memory.
constexpr std::uintmax_t kMaxProfileBytes = 16u << 20;

Profile LoadProfile(const std::string& path) {
  // Only a regular file: a named pipe or device would make the read wait for
  // ever, and a link is not followed.
  if (path.empty()) throw ProfileError("simulation profile: no file named (an empty path)");
  std::string text, message;
  bool missing = false;
  // When the read fails, `missing` chooses whether the message is prefixed with "cannot read ".
  if (!ReadWholeFile(path, kMaxProfileBytes, text, message, &missing))
    throw ProfileError("simulation profile: " + std::string(missing ? "cannot read " : "") +
                       message);
  return ParseProfile(text);
}

Latency DemoLatency() {
  // A USB 2.0 bulk-only round trip is ~125 us, a page read ~50 us, a program
  // ~300 us, a block erase ~2 ms; the demo runs them at that pace.
  Latency l;
  l.scale = 1.0;
  l.commandUs = 125;
  l.readPageUs = 50;
  l.programPageUs = 300;
  l.eraseBlockUs = 2000;
  l.perKiBUs = 25;  // ~40 MB/s on the bus
  l.timeoutScale = 0.01;
  return l;
}

// Disk i's defects are seeded with DiskSeed(seed, i, salt) directly. A JSON disk's random defects
// pass through DiskSeed twice, so the same seed gives different defects in the two forms.
Profile ShortFormProfile(int disks, std::uint64_t seed) {
  if (disks < 0 || disks > kMaxDisks) throw ProfileError("simulation profile: 0..256 disks");
  Profile p;
  p.seed = seed;
  p.latency = DemoLatency();
  for (int i = 0; i < disks; ++i) {
    DiskSpec d;
    // 1 chip, 256 blocks, 32 pages of 4 sectors each; lane 1 of chip select 0 answers 0.
    d.geometry = {1, 256, 32, 4};
    d.ids[0] = {kDefaultFlashId, 0};
    AddRandomFactoryBad(d, 3, DiskSeed(seed, i, 1));
    AddRandomWeakPages(d, 4, DiskSeed(seed, i, 2));
    p.disks.push_back(std::move(d));
  }
  p.buses = DefaultTree(disks);
  return p;
}

}  // namespace kvx::sim
