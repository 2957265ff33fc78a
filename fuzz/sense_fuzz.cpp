// What a disk and the kernel report for one SCSI command: the SG_IO header's
// status, host and driver codes and the sense bytes, as the transport folds
// them into one result. Beside memory safety it checks the rule the callers
// rely on: a command the adapter, the driver or the device failed never
// yields 0 (a CHECK CONDITION that only reports a RECOVERED ERROR is not a
// failure: the device carried the command out).
//
// Input: status, host_status, driver_status, sb_len_wr, then the sense bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/scsi.h"
#include "platform/linux/sg_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser alone, on sense data of any length.
  (void)kvx::ScsiResultFromSense(std::span<const std::uint8_t>(data, size));
  if (size < 4) return 0;

  sg_io_hdr_t hdr{};
  hdr.status = data[0];
  hdr.host_status = data[1];
  hdr.driver_status = data[2];
  hdr.sb_len_wr = data[3];
  // The transport's sense buffer: zeroed, then what the kernel wrote.
  std::uint8_t sense[kvx::kSenseLength] = {};
  std::memcpy(sense, data + 4, std::min<std::size_t>(size - 4, sizeof sense));
  const kvx::ScsiResult r = kvx::ResultFromSgHeader(hdr, sense);

  const bool hostFailed = hdr.host_status != 0;
  const unsigned driver = hdr.driver_status & 0x0F;
  const bool driverFailed = driver != 0 && driver != 0x08;
  const unsigned status = hdr.status & 0xFE;
  const std::size_t senseBytes = std::min<std::size_t>(hdr.sb_len_wr, kvx::kSenseLength);
  const bool recovered =
      status == 0x02 && senseBytes > 0 &&
      kvx::SenseKeyOf(std::span<const std::uint8_t>(sense, senseBytes)) == kvx::sense::kRecoveredError;
  const bool deviceFailed = status != 0 && !recovered;
  if ((hostFailed || driverFailed || deviceFailed) && r == 0) __builtin_trap();
  return 0;
}
