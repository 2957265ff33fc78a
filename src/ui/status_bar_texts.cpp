/*
 * Turns the raw settings image into the seven status-bar strings. Fixed-width byte fields are cut
 * at their NUL and stripped of spaces, and single bytes print as decimals. Disk-type codes become
 * the zone lists' words, swapped for the caller's translated words where it gives them.
 */
#include "ui/status_bar_texts.h"

#include <cstdint>

#include "config/setting_table.h"

namespace kvx::ui {
namespace {

using C = ConfigImage;
// Texts shown up to their NUL, at most their field without its closing NUL.
constexpr std::size_t kVendorInfoChars = C::kVendorInfoWidth - 1;
constexpr std::size_t kProductInfoChars = C::kProductInfoWidth - 1;

// Stops at the first NUL or after `width` bytes, whichever comes first, so a field without a NUL
// is never read past its width.
std::string FieldText(const std::uint8_t* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Strips spaces only; a text of spaces alone gives an empty string.
std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// The entries of the flash-type list: records up to the first unnamed one.
int FlashTypeCount(const ConfigImage& image) {
  int n = 0;
  while (n < int(ConfigImage::kFlashTypeCount) &&
         image.flashType(std::size_t(n))[FlashTypeRecord::kName] != 0)
    ++n;
  return n;
}

// The item text of a disk-type list for a stored code; a code the list does
// not know leaves the list without a selection.
std::string DiskTypeText(std::uint8_t code) {
  switch (code) {
    case kDiskRemovable:
      return "Removable";
    case kDiskLocal:
      return "Local";
    case kDiskCdrom:
      return "CDROM";
    default:
      return {};
  }
}

}  // namespace

StatusBarTexts InitialStatusBarTexts() {
  return {"", "Orvel", "Flash Disk", "1", "", "Removable", "0"};
}

// Worked cases: widths 0,5,0 give 1; 4,1,4 give 2 because the middle bar is under 2; 0,3,4 give 2
// because zone 0's bar is 0; 4,2,1 give 3.
int StoredZoneCount(const ConfigImage& image) {
  const int w0 = image.u16(C::kZone0BarWidth), w1 = image.u16(C::kZone1BarWidth),
            w2 = image.u16(C::kZone2BarWidth);
  if (w0 == 0 && w2 == 0) return 1;
  if (w1 < 2 && (w0 == 0 || w2 == 0)) return 1;
  if (w0 >= 1 && w1 >= 2 && w2 >= 1) return 3;
  return 2;
}

StatusBarTexts ComputeStatusBarTexts(const ConfigImage& image, int activeZoneCount,
                                     const std::vector<std::string>& diskTypeNames) {
  const std::vector<std::string>& items = SettingNamed("DiskType_0").choices;
  // Finds the built-in word among the setting's items and, at the same index, takes the caller's
  // word when it is not empty; otherwise the built-in word stays.
  const auto diskType = [&](std::uint8_t code) {
    const std::string name = DiskTypeText(code);
    for (std::size_t i = 0; i < items.size() && i < diskTypeNames.size(); ++i)
      if (items[i] == name && !diskTypeNames[i].empty()) return diskTypeNames[i];
    return name;
  };
  const auto b = image.bytes();
  StatusBarTexts t;
  const int selected = b[C::kSelectedFlashType];
  // A selected index at or beyond the count of named records leaves panel 0 empty.
  if (selected < FlashTypeCount(image))
    t[0] = Trimmed(
        FieldText(image.flashType(std::size_t(selected)).data(), FlashTypeRecord::kNameWidth));
  t[1] = Trimmed(FieldText(&b[C::kVendorInfo], kVendorInfoChars));
  t[2] = Trimmed(FieldText(&b[C::kProductInfo], kProductInfoChars));
  t[3] = std::to_string(b[C::kFlashCount]);
  // Bytes 2, 1 and 3 give "2+1+3".
  t[4] = std::to_string(b[C::kScanLevelIndex]) + "+" + std::to_string(b[C::kEccOpen]) + "+" +
         std::to_string(b[C::kScanCount]);
  // A working count of 0 or 4 is read as 1, so only zone 0's disk type is shown.
  const int zones = activeZoneCount >= 1 && activeZoneCount <= 3 ? activeZoneCount : 1;
  t[5] = diskType(b[C::kZone0DiskType]);
  if (zones >= 2) t[5] += "+" + diskType(b[C::kZone1DiskType]);
  if (zones >= 3) t[5] += "+" + diskType(b[C::kZone2DiskType]);
  t[6] = std::to_string(b[C::kEccOpenBytes]);
  return t;
}

}  // namespace kvx::ui
