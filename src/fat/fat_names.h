#pragma once
// Names of files and folders in a FAT directory: the long name (UTF-16, in
// long-name entries before the short entry) and the 8.3 short name every
// entry carries, made unique with a "~N" tail where the long name does not
// fit 8.3 as it is.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::fat {

using ShortName = std::array<std::uint8_t, 11>;  // 8 + 3 bytes, blank-padded
using LongName = std::u16string;

inline constexpr std::size_t kMaxLongNameUnits = 255;
inline constexpr std::size_t kLongNameUnitsPerEntry = 13;

// The host's file name (UTF-8; a byte that is no valid UTF-8 stands for the
// code point of its value) as a FAT long name, trailing dots dropped as the
// kernel's vfat does. Nothing, with `problem` set, for a name a FAT volume
// cannot hold: empty, too long, or with a character FAT forbids.
std::optional<LongName> LongNameOf(std::string_view hostName, std::string& problem);

// Empty when Windows can open a file or folder of this name (UTF-8 as the
// host gives it), else why not: a character below 0x20 or one of
// * ? : < > | " \ /, a trailing blank or dot (Windows drops them, so the
// file it looks for is not the one on the disk), or a device name Windows
// reserves (CON, PRN, AUX, NUL, COM0-9, LPT0-9 with the superscript digits,
// CONIN$, CONOUT$), also with an extension ("con.txt", "LPT1 .log"). The
// copies refuse such names rather than write a file Windows users cannot
// open, move or delete.
std::string WindowsNameProblem(std::string_view hostName);

// Case-insensitive (ASCII letters) comparison of two long names.
bool SameLongName(const LongName& a, const LongName& b);

// The short name as a text: "NAME.EXT", "NAME" without extension.
std::string ShortNameText(const ShortName& n);

struct ShortNameChoice {
  ShortName name{};
  bool needsLongName = true;  // false: the short name alone is the name
};

// The 8.3 name for `name` in a directory where `taken` says which short
// names are in use: the name itself when it is a valid upper-case 8.3 name,
// else its basis name (upper case, characters an 8.3 name may not hold as
// '_', cut to 8 + 3), with a "~N" tail when the basis lost or changed
// characters or is taken. Nothing when every tail up to ~999999 is taken.
std::optional<ShortNameChoice> ChooseShortName(const LongName& name,
                                               const std::function<bool(const ShortName&)>& taken);

// The checksum of a short name that each of its long-name entries carries.
std::uint8_t ShortNameChecksum(const ShortName& n);

// The long-name entries for `name` (32 bytes each), in the order they are
// stored: the last part first, flagged 0x40, down to part 1.
std::vector<std::array<std::uint8_t, 32>> LongNameEntries(const LongName& name,
                                                          std::uint8_t checksum);

}  // namespace kvx::fat
