// What the multi-package combine reads back from flash that earlier
// productions recorded: the system information (found by probing the system
// positions), the table bitmap, the zone tables and the bad-page records of
// each package, all from the input. Nothing read may index outside the
// port's bitmap or the job's geometry.
//
// Input: one byte of options (bit 0: two packages, bit 1: the soldering
// check), then records of a chip byte, a 16-bit big-endian sector address and
// the 512 bytes of that sector. Sectors not given read as erased flash.
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/port_records.h"
#include "engine/station.h"
#include "flash/recorded_bad_blocks.h"

namespace {

using namespace kvx;

constexpr std::uint32_t kBlocks = 256, kPages = 64, kSectors = 4;  // per chip

class FlashPages final : public DeviceAccess {
 public:
  std::map<std::pair<int, std::uint32_t>, const std::uint8_t*> sectors;
  DeviceHandle open(const std::string&) override { return 1; }
  void close(DeviceHandle) override {}
  ScsiResult send(DataDirection, DeviceHandle, const Cdb& c, void* buffer, std::uint32_t length,
                  std::uint8_t, std::uint32_t) override {
    if (c[0] != op::kReadSectors) return PackSense(5, 0x20, 0);
    const std::uint32_t sector = std::uint32_t(c[1] << 24 | c[2] << 16 | c[3] << 8 | c[4]);
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t k = 0; k < length / 512; ++k) {
      auto it = sectors.find({c[6], sector + k});
      if (it == sectors.end())
        std::memset(out + k * 512, 0xFF, 512);
      else
        std::memcpy(out + k * 512, it->second, 512);
    }
    return 0;
  }
};

class NoSequence final : public ProductionSequence {
  std::int32_t RunProduction(PortJob&) override { return 0; }
  std::int32_t RunHighFormatOnly(PortJob&) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t chips = (data[0] & 1) ? 2 : 1;
  const bool check = data[0] & 2;
  // One station for every input (building one per input would be most of
  // the time); what a run leaves behind is reset here.
  static FlashPages flash;
  static NoSequence sequence;
  static FixedAnswerOperator op(true);
  static Station station(flash, sequence, op, Language::English);
  flash.sectors.clear();
  station.badPageTree().clear();
  for (std::size_t at = 1; at + 3 + 512 <= size; at += 3 + 512) {
    const int chip = data[at] % chips;
    const std::uint32_t sector = std::uint32_t(data[at + 1] << 8 | data[at + 2]);
    flash.sectors[{chip, sector}] = data + at + 3;
  }

  FORMATINFO& rec = PortRecords::Of(station, 0);
  const FlashGeometry g{chips, kBlocks, kPages, kSectors, kSectors};
  rec.hDevice = 1;
  rec.Running = 1;
  rec.BadPages = 0;
  rec.BadPageBitmap.assign(g.totalPages() / 8, 0xFF);
  FlashBookkeeping bk;
  PortJob job = PortRecords::JobOf(station, 0, rec);
  const std::int32_t r = ReadRecordedBadBlocks(job, g, bk, check);
  if (r != 0 && r != -1 && r != kHandOverToHighFormat && r != kSolderingCheckPassed)
    __builtin_trap();
  if (rec.BadPageBitmap.size() != g.totalPages() / 8) __builtin_trap();
  return 0;
}
