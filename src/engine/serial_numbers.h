#pragma once
// Serial numbers of produced disks: by time (Auto), fixed (Fix) or from a
// counter (Inc).

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "core/config_image.h"  // kLastSerialNumber

namespace kvx {

enum class SerialMode : std::uint8_t { Auto = 0, Fix = 1, Inc = 2 };

struct SerialOutcome {
  bool ok = true;
  std::string text;
  std::string error;  // why no serial number could be given
};

// The serial-number text of a job.
// - Auto: local time as yyyymmddhhmmss + milliseconds ("%04d%02d%02d%02d%02d%02d%02d").
// - Fix: the first 16 characters of the serial-number setting.
// - Inc: the first 10 characters of the setting followed by the advanced
//   counter as six digits. `advanceCounter` must advance and persist the
//   counter before it returns the new value (so a crash never hands a number
//   out twice); nullopt when it could not be persisted. Numbers above 999999
//   would not fit the 16 characters of the USB serial string: the job is
//   refused instead of repeating a serial.
SerialOutcome MakeSerial(SerialMode mode, const std::string& serialNumber,
                         const std::function<std::optional<std::int32_t>()>& advanceCounter,
                         const std::tm& localTime, int milliseconds);

}  // namespace kvx
