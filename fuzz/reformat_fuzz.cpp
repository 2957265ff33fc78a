// The re-format of a produced disk reads back what the production recorded:
// the system information (found by probing the system positions) and the
// pages it names (zone information, table bitmap, firmware pages), checks
// them, and rewrites the system block. Here a simulated disk carries the
// input as that recording, and the station's real job runs the re-format.
// A damaged recording must end in a refusal or a failed job with its reason,
// never in an internal error.
//
// Input: the 512-byte system information (its signature and checksum are put
// right, so the probe finds it), then the data of the following pages of
// block 0 on chip 0.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "e2e/e2e_station.h"
#include "engine/port_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx;
  e2e::SimStation s(e2e::SimOf({e2e::ControllerDisk()}));
  constexpr std::uint32_t kSectors = 4, kRawSector = 528;
  // Page 0: the system information; pages 1..: the rest of the input.
  std::array<std::uint8_t, 512> sys{};
  std::memcpy(sys.data(), data, std::min<std::size_t>(size, sys.size()));
  std::copy(sysinfo::kSignature.begin(), sysinfo::kSignature.end(), sys.begin());
  sysinfo::StoreChecksum(sys);
  s.sim->editPage(0, 0, 0, [&](std::span<std::uint8_t> raw) {
    std::copy(sys.begin(), sys.end(), raw.begin());
  });
  std::size_t at = std::min<std::size_t>(size, 512);
  for (std::uint32_t page = 1; at < size && page < 32; ++page) {
    s.sim->editPage(0, 0, page, [&](std::span<std::uint8_t> raw) {
      for (std::uint32_t k = 0; k < kSectors && at < size; ++k) {
        const std::size_t n = std::min<std::size_t>(512, size - at);
        std::memcpy(raw.data() + k * kRawSector, data + at, n);
        at += n;
      }
    });
  }
  s.discovery.RefreshPorts();
  s.station.options().scanLevelIndex = 2;  // "High Format" of four levels: the re-format
  s.station.StartAll();
  s.station.WaitForIdle();
  const FORMATINFO& rec = PortRecords::Of(s.station, 0);
  if (rec.FailureText.rfind("internal error", 0) == 0) __builtin_trap();
  return 0;
}
