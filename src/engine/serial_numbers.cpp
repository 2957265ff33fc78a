/*
 * Builds the serial text of a job from its mode: the local time for Auto, the setting for Fix, and
 * the setting's prefix plus a counter for Inc. Any failure returns ok false with a reason.
 */
#include "engine/serial_numbers.h"

#include <cstdio>

namespace kvx {

SerialOutcome MakeSerial(SerialMode mode, const std::string& serialNumber,
                         const std::function<std::optional<std::int32_t>()>& advanceCounter,
                         const std::tm& t, int ms) {
  SerialOutcome out;
  switch (mode) {
    case SerialMode::Auto: {
      // With ms 42, 2026-12-13 02:00:00 gives 2026121302000042.
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d%02d", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
      out.text = buffer;
      return out;
    }
    case SerialMode::Fix:
      out.text = serialNumber.substr(0, 16);
      return out;
    case SerialMode::Inc: {
      // A missing advanceCounter counts the same as a save that failed.
      const auto next = advanceCounter ? advanceCounter() : std::nullopt;
      if (!next) {
        out.ok = false;
        out.error = "The serial counter could not be saved";
        return out;
      }
      // The range is checked before formatting: %06d pads 42 to 000042, so the prefix ABCDEFGHIJKL
      // gives ABCDEFGHIJ000042.
      if (*next < 0 || *next > kLastSerialNumber) {
        out.ok = false;
        out.error = "Serial numbers are used up (counter " + std::to_string(*next) + ")";
        return out;
      }
      char digits[16];
      std::snprintf(digits, sizeof digits, "%06d", int(*next));
      out.text = serialNumber.substr(0, 10) + digits;
      return out;
    }
  }
  // Reached only when the mode value is outside the three cases, for example a settings byte of 3.
  out.ok = false;
  out.error = "Unknown serial-number mode " + std::to_string(int(mode));
  return out;
}

}  // namespace kvx
