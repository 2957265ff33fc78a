#pragma once
// The byte layout of the private-zone record: two sectors behind the last
// zone, the first of the ReservedSectors the system information counts.

#include <cstddef>
#include <cstdint>

namespace kvx::private_record {

inline constexpr std::size_t kSectors = 2;
inline constexpr std::size_t kSize = kSectors * 512;
inline constexpr std::size_t kVerifiedBytes = 512;  // the read-back compares the first sector
inline constexpr std::size_t kPassword = 0;         // text and its NUL
inline constexpr std::size_t kPasswordChars = 16;
inline constexpr std::size_t kConfigBytes = 67;  // the four private-record bytes of the settings
inline constexpr std::size_t kConfigByteCount = 4;
// Scrambling XORs the serial text (16 bytes, repeated) over the password and
// over the 24 reserved bytes after its NUL.
inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kScrambledReserved = kPassword + kPasswordChars + 1;
inline constexpr std::size_t kScrambledReservedBytes = 24;

}  // namespace kvx::private_record
