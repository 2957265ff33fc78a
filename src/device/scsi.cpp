/*
 * Folds SCSI sense data into a ScsiResult and pulls out its sense key. Both public functions read
 * through FieldsOf, which takes key, ASC and ASCQ from the byte positions of the format the
 * response code names.
 */
#include "device/scsi.h"

namespace kvx {

namespace {

struct SenseFields {
  std::uint8_t key, asc, ascq;
};

SenseFields FieldsOf(std::span<const std::uint8_t> sense) {
  auto at = [&](std::size_t i) -> std::uint8_t { return i < sense.size() ? sense[i] : 0; };
  // Masking with 0x7F drops the valid bit, so a response byte of 0xF0 is read as fixed format
  // 0x70.
  const std::uint8_t response = at(0) & 0x7F;
  if (response == 0x72 || response == 0x73)
    return {std::uint8_t(at(1) & 0x0F), at(2), at(3)};
  return {std::uint8_t(at(2) & 0x0F), at(12), at(13)};
}

}  // namespace

std::uint8_t SenseKeyOf(std::span<const std::uint8_t> sense) { return FieldsOf(sense).key; }

ScsiResult ScsiResultFromSense(std::span<const std::uint8_t> sense) {
  const SenseFields f = FieldsOf(sense);
  if (f.key == sense::kNoSense || f.key == sense::kRecoveredError) return 0;
  return PackSense(f.key, f.asc, f.ascq);
}

}  // namespace kvx
