#pragma once
// Basic vocabulary of the SCSI transport: handles, command blocks, result codes.

#include <array>
#include <cstdint>
#include <span>

#include "core/device_handle.h"

namespace kvx {

// Result of one SCSI command: 0 = success; otherwise sense key, ASC and ASCQ
// packed as (key << 16) | (asc << 8) | ascq, or an errno value when the request
// was not carried out, or -1 when a command builder refused to send anything.
// A sense result always has a key of 2..15: NO SENSE (0) and RECOVERED ERROR
// (1) are not failures of the command and are never packed, so a result below
// 0x10000 is an errno value, never sense (KindOf).
using ScsiResult = std::int32_t;

// The four kinds of ScsiResult.
enum class ScsiResultKind : std::uint8_t {
  Good,     // 0
  Sense,    // the device refused: key, ASC, ASCQ
  System,   // the host could not carry the command out: an errno value
  Refused,  // -1: nothing was sent
};
inline constexpr ScsiResult kRefusedToSend = -1;

constexpr ScsiResultKind KindOf(ScsiResult r) {
  if (r == 0) return ScsiResultKind::Good;
  if (r == kRefusedToSend) return ScsiResultKind::Refused;
  if (r >= 0x20000 && r <= 0xFFFFF) return ScsiResultKind::Sense;
  return ScsiResultKind::System;
}

enum class DataDirection : std::uint8_t { Out = 0, In = 1 };

// Every command travels as 16 bytes; shorter formats are zero-padded.
using Cdb = std::array<std::uint8_t, 16>;

// Sense bytes requested per command (fixed format needs 18; 24 leaves room).
inline constexpr std::size_t kSenseLength = 24;

constexpr ScsiResult PackSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  return static_cast<ScsiResult>(((key & 0x0Fu) << 16) | (unsigned(asc) << 8) | ascq);
}

// Folds sense data into a ScsiResult. Fixed format (response code 0x70/0x71):
// key from byte 2 (low nibble), ASC byte 12, ASCQ byte 13. Descriptor format
// (0x72/0x73), which Linux passes on when a device uses it: key byte 1, ASC
// byte 2, ASCQ byte 3. Missing bytes count as zero. Sense of key NO SENSE or
// RECOVERED ERROR folds to 0: it reports no failure (the transport then
// judges the command by its status).
ScsiResult ScsiResultFromSense(std::span<const std::uint8_t> sense);

// The sense key of sense data (either format), 0 when there is none.
std::uint8_t SenseKeyOf(std::span<const std::uint8_t> sense);

// Common sense codes, used by the simulator and the tests.
namespace sense {
inline constexpr std::uint8_t kNoSense = 0x00;
inline constexpr std::uint8_t kRecoveredError = 0x01;
inline constexpr std::uint8_t kNotReady = 0x02;
inline constexpr std::uint8_t kMediumError = 0x03;
inline constexpr std::uint8_t kHardwareError = 0x04;
inline constexpr std::uint8_t kIllegalRequest = 0x05;
inline constexpr std::uint8_t kUnitAttention = 0x06;
}  // namespace sense

}  // namespace kvx
