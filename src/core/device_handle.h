#pragma once
// The handle by which a port record names its open disk.

#include <cstdint>

namespace kvx {

// A station-level device handle. 0: never opened; -1: not open (the last open
// failed or the device left). Positive values belong to a DeviceAccess backend.
using DeviceHandle = std::int64_t;
inline constexpr DeviceHandle kNeverOpened = 0;
inline constexpr DeviceHandle kInvalidHandle = -1;
inline bool IsOpen(DeviceHandle h) { return h > 0; }

}  // namespace kvx
