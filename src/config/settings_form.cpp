/*
 * Connects three views of the settings: the ConfigImage that is saved, the SettingsForm the window
 * and command line show, and the LiveOptions atomics that running jobs read. Start fills the lists
 * and calls ShowSettings, which copies the image into the form and publishes the live values;
 * ApplyForm copies the form back into the image in numbered steps, and SaveSettings runs it before
 * writing through a SettingsStore. Each per-control handler updates the form, and some of them
 * also write the image and the live options at once. The free functions work out the zone split of
 * the bars and zone 0's content size in 512-byte sectors.
 */
#include "config/settings_form.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/ini_file.h"
#include "config/language_file.h"
#include "config/setting_table.h"

namespace kvx {
namespace {

using I = ConfigImage;

constexpr std::uint32_t kMinZone0Content = 2048;  // sectors: 1 MB, the smallest zone 0 content
constexpr std::uint32_t kCdromSpare = 4096;       // sectors added after a CD-ROM image

// Clamps to UINT32_MAX instead of wrapping, so a very large size never turns into a small one.
std::uint32_t Saturate32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::uint32_t(v);
}

// Zero stays zero (no content); 1..2047 sectors become 2048, so 100 gives 2048.
std::uint32_t AtLeastOneMegabyte(std::uint32_t size) {
  return (size >= 1 && size < kMinZone0Content) ? kMinZone0Content : size;
}

// Only spaces are trimmed, not tabs or other blanks.
std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Keeps only the low byte, as two upper-case digits: 0x1AB gives "AB".
std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

// Four significant digits: 0.12345 gives "0.1235", 1234567 gives "1.235e+06".
std::string General4(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", double(v));
  return buf;
}

std::optional<float> ParseFloat(std::string_view text) {
  const std::string s = Trim(text);
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(s.c_str(), &end);
  // The end pointer must reach the string's end, so "1.5x" is refused; overflow, inf and nan are
  // refused as well.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Text + spaces up to `n` bytes (after cutting it to n).
std::string PadTo(std::string_view text, std::size_t n) {
  std::string s(CutUtf8(text, n));
  s.resize(n, ' ');
  return s;
}

// A code outside the three known ones keeps the current item, so the drop-down does not jump.
int ItemOfDiskType(std::uint8_t code, int current) {
  switch (code) {
    case kDiskRemovable:
      return 0;
    case kDiskLocal:
      return 1;
    case kDiskCdrom:
      return 2;
    default:
      return current;
  }
}

// A fixed-size editor: empty and "0" are 0; otherwise a whole number in
// 0..maxValue, or nothing (the stored value then stays).
std::optional<std::uint32_t> FixSize(std::string_view text, int maxValue) {
  // A negative number or one above maxValue gives nothing, like text that is not a number.
  if (text.empty() || text == "0") return 0;
  const auto v = ParseDecimalInt(text);
  if (!v || *v < 0 || *v > maxValue) return std::nullopt;
  return std::uint32_t(*v);
}

}  // namespace

// The three bar widths decide how many zones are active, each zone's share and which bar shows it.
// When the middle bar counts as a zone its width counts one less: widths 3, 3, 2 reach the last
// branch with t = 7, giving shares 3/7, 2/7 and 2/7 shown in bars 0, 1 and 2. Widths 0, 5, 0 give
// one zone shown in bar 1.
ZoneSplit ZoneSplitLayout(int w0, int w1, int w2) {
  w0 = std::max(w0, 0);
  w1 = std::max(w1, 0);
  w2 = std::max(w2, 0);
  ZoneSplit z;
  auto set = [&](int count, std::array<float, 3> shares, std::array<int, 3> bars) {
    z.activeZoneCount = count;
    z.shares = shares;
    z.barOfZone = bars;
  };
  // barOfZone holds, for each zone, the bar that shows its share text; -1 marks a zone that is not
  // active.
  if (w0 == 0 && w2 == 0) {
    set(1, {1, 0, 0}, {1, -1, -1});
  } else if (w0 == 0 && w1 < 2) {
    set(1, {1, 0, 0}, {2, -1, -1});
  } else if (w2 == 0 && w1 < 2) {
    set(1, {1, 0, 0}, {0, -1, -1});
  } else if (w2 == 0) {  // w0 >= 1, w1 >= 2
    const float t = float(w0 + w1 - 1);
    set(2, {float(w0) / t, float(w1 - 1) / t, 0}, {0, 1, -1});
  } else if (w0 >= 1 && w1 <= 1) {
    const float t = float(w0 + w2);
    set(2, {float(w0) / t, float(w2) / t, 0}, {0, 2, -1});
  } else if (w0 == 0) {  // w1 >= 2, w2 >= 1
    const float t = float(w1 + w2 - 1);
    set(2, {float(w1 - 1) / t, float(w2) / t, 0}, {1, 2, -1});
  } else {
    const float t = float(w0 + w1 + w2 - 1);
    set(3, {float(w0) / t, float(w1 - 1) / t, float(w2) / t}, {0, 1, 2});
  }
  return z;
}

// Three significant digits: a share of 3/7 gives "42.9%".
std::string ShareText(float share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g%%", double(share * 100.0f));
  return buf;
}

// The last two items are the two format items and all items before them are numbered low-level
// items: a count of 4 gives low-level 0, low-level 1, then the two format texts; a count of 1
// gives only the last text, and 0 gives none.
std::vector<std::string> ScanLevelItems(int levelCount, const MessageCatalogue& messages) {
  std::vector<std::string> items;
  for (int i = 0; i < levelCount; ++i) {
    if (i < levelCount - 2)
      items.push_back(messages.str(msg::kLowLevel) + std::to_string(i));
    else if (i == levelCount - 2)
      items.push_back(messages.str(msg::kHighFormat));
    else
      items.push_back(messages.str(msg::kMpcsHighFormat));
  }
  return items;
}

// Sums regular file sizes recursively. symlink_status does not follow links, so neither linked
// files nor linked folders count. A folder that cannot be opened gives 2500, an entry whose status
// or size fails is skipped, and an error while advancing ends the walk.
std::uint64_t EstimateFolderBytes(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 2500;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      total += EstimateFolderBytes(it->path());
    } else if (fs::is_regular_file(st)) {
      const auto size = it->file_size(ec);
      if (!ec) total += size;
    }
  }
  return total;
}

// The image is rounded up to sectors; when it needs more than the fixed size it gets its own size
// plus the spare, otherwise the fixed size is kept. A 734003200-byte image with no fixed size
// gives 1433600 + 4096 = 1437696 sectors; with 2048 MB fixed (4194304 sectors) it gives 4194304.
std::uint32_t CdromContentSectors(std::uint64_t isoBytes, std::uint32_t fixSectors) {
  std::uint64_t size = fixSectors;
  const std::uint64_t n = (isoBytes + 511) / 512;
  if (n > size) size = n + kCdromSpare;
  return AtLeastOneMegabyte(Saturate32(size));
}

std::uint32_t FolderContentSectors(std::uint64_t folderBytes) {
  // Bytes are rounded up to 512-byte sectors: 100 MB gives s = 204800, plus 144 and 30, which is
  // 204974; an empty folder gives 30, raised to 2048.
  const std::uint64_t s = (folderBytes + 511) >> 9;
  // The file system's own sectors: about 9 per 12712 data sectors, plus 30.
  return AtLeastOneMegabyte(Saturate32(s + (s * 9) / 12712 + 30));
}

// codeTypes_ is given flashTypes_, and both work on the same image, operator and messages as the
// pages.
SettingsPages::SettingsPages(ConfigImage& image, LiveOptions& live, Operator& op,
                             const MessageCatalogue& messages, std::filesystem::path stationDir)
    : image_(image),
      live_(live),
      operator_(op),
      messages_(messages),
      stationDir_(std::move(stationDir)),
      flashTypes_(image, op, messages),
      codeTypes_(image, flashTypes_, op, messages) {
  // newIndexOf maps each old position of a flash type to its new one; a selection beyond the map
  // becomes -1 (none), and -1 stays -1.
  flashTypes_.setListChangedHandler([this](const std::vector<int>& newIndexOf) {
    // The production flash type follows its record, as ports do.
    int& chosen = form_.flashTypeSelection;
    if (chosen >= 0)
      chosen = chosen < int(newIndexOf.size()) ? newIndexOf[std::size_t(chosen)] : -1;
    form_.flashTypeList = flashTypes_.names();
    if (flashTypesMoved_) flashTypesMoved_(newIndexOf);
  });
}

// Must run before the form is shown: ShowSettings checks the stored ECC choice against
// eccOpenItems, which is capped at kMaxEccOptions here.
void SettingsPages::Start(std::vector<std::string> eccOptions) {
  if (eccOptions.size() > kMaxEccOptions) eccOptions.resize(kMaxEccOptions);
  form_.eccOpenItems = std::move(eccOptions);
  codeTypes_.Fill();
  flashTypes_.Fill();
  form_.flashTypeList = flashTypes_.names();
  form_.flashTypeSelection = image_.SelectedFlashType();
  form_.flashCount = image_.FlashCount();
  ShowSettings();
}

void SettingsPages::ShowSettings() {
  SettingsForm& f = form_;
  f.autoSelect = image_.AutoSelect();
  f.onlyScan = image_.OnlyScan();
  // An empty code is shown as "0x", which ApplyForm treats as "keep the stored code".
  f.vendorCode = image_.VendorCode().empty() ? "0x" : image_.VendorCode();
  f.productCode = image_.ProductCode().empty() ? "0x" : image_.ProductCode();
  f.vendorInfo = Trim(image_.VendorInfo());
  f.productInfo = Trim(image_.ProductInfo());
  f.ledStatus = image_.LedStatus();
  f.workLed = image_.WorkLed();
  f.serialMode = image_.SerialMode();
  f.serialNumber = image_.SerialNumber();
  f.serialStartValue = std::to_string(image_.SerialStartValue());
  for (int z = 0; z < 3; ++z) {
    f.zoneDiskTypes[z] = image_.ZoneDiskType(z);
    f.diskTypeItems[z] = ItemOfDiskType(f.zoneDiskTypes[z], f.diskTypeItems[z]);
    f.volumeLabels[z] = image_.VolumeLabel(z);
  }
  // Sectors to megabytes with >> 11 (2048 sectors each) and to kilobytes with >> 1: 4096 sectors
  // show as "2" MB.
  f.zone0FixSize = std::to_string(image_.Zone0FixSectors() >> 11);
  f.zone1FixSize = std::to_string(image_.Zone1FixSectors() >> 11);
  f.pZoneFixSize = std::to_string(image_.PrivateZoneSectors() >> 1);
  f.pZonePassword = image_.PrivateZonePassword();
  f.bootType = image_.BootType();
  f.zone0ReadProtect = image_.ZoneReadProtect(0);
  f.zone0WriteProtect = image_.ZoneWriteProtect(0);
  f.zone1WriteProtect = image_.ZoneWriteProtect(1);
  f.zone1Hide = image_.ZoneHide(1);
  f.zone2WriteProtect = image_.ZoneWriteProtect(2);
  f.zone2Hide = image_.ZoneHide(2);
  f.isoFile = image_.IsoFile();
  f.zone0FilePath = image_.Zone0FilePath();
  f.zone1FilePath = image_.Zone1FilePath();
  for (int k = 0; k < 6; ++k) f.blockRange[k] = image_.BlockRangeText(k);
  for (int z = 0; z < 3; ++z) f.zoneBarWidths[z] = image_.ZoneBarWidth(z);
  // Runs after the bar widths are copied, since the split and the zone groups' enabling follow
  // from them.
  applyZoneSplit();
  for (int row = 0; row < 15; ++row) {
    f.fromBin[row] = General4(image_.FromBin(row));
    f.mBin[row] = General4(image_.MBin(row));
    f.toBin[row] = General4(image_.ToBin(row));
  }
  // A stored count outside the spin edit's range is shown clamped and stored back.
  f.levelCount = image_.LevelCount();
  image_.setU8(I::kLevelCount, std::uint8_t(f.levelCount));
  // Rebuilt after the count is known, since the items depend on it.
  f.scanLevelItems = ScanLevelItems(f.levelCount, messages_);
  f.scanLevelIndex = image_.ScanLevelIndex();
  f.scanCount = std::to_string(image_.ScanCount());
  // A stored ECC choice beyond the offered items shows no selection (-1).
  f.eccOpenIndex = image_.EccOpen() < f.eccOpenItems.size() ? int(image_.EccOpen()) : -1;
  f.eccOpenBytes = Hex2(image_.EccOpenBytes());
  f.blockMode = image_.BlockMode();
  f.highChipCheck = image_.HighChipCheck();
  f.noVerify = image_.NoVerify();
  PublishLive();
}

// Writes each active zone's share into the bar that shows it; a bar showing no zone keeps its old
// text. Zone 1's group needs two active zones and zone 2's needs three.
void SettingsPages::applyZoneSplit() {
  SettingsForm& f = form_;
  f.split = ZoneSplitLayout(f.zoneBarWidths[0], f.zoneBarWidths[1], f.zoneBarWidths[2]);
  for (int zone = 0; zone < 3; ++zone)
    if (f.split.barOfZone[zone] >= 0)
      f.zoneBarTexts[f.split.barOfZone[zone]] = ShareText(f.split.shares[zone]);
  f.zone1GroupEnabled = f.split.activeZoneCount >= 2;
  f.zone2GroupEnabled = f.split.activeZoneCount >= 3;
}

// Copies the form into the image in numbered steps. A fixed-size text that is not an accepted
// number leaves the stored size alone, and all such texts are reported together in one warning
// once everything else is stored.
void SettingsPages::ApplyForm() {
  SettingsForm& f = form_;
  std::vector<std::string> rejected;

  // 2. The production flash type; the list is refilled from the flash-type names.
  const int flashCount = int(image_.flashTypeCount());
  // A selection beyond the current flash types is stored as -1; the same check is repeated after
  // the list is refilled.
  image_.SetSelectedFlashType(f.flashTypeSelection < flashCount ? f.flashTypeSelection : -1);
  f.flashTypeList = flashTypes_.names();
  if (f.flashTypeSelection >= int(f.flashTypeList.size())) f.flashTypeSelection = -1;
  // 3.
  image_.setFlag(I::kOnlyScan, f.onlyScan);
  image_.setFlag(I::kAutoSelect, f.autoSelect);
  image_.setU8(I::kFlashCount, std::uint8_t(std::clamp(f.flashCount, 0, 255)));
  image_.setU8(I::kScanLevelIndex, std::uint8_t(std::clamp(f.scanLevelIndex, 0, 255)));
  // 4. "0x" alone keeps the stored code.
  if (f.vendorCode != "0x") image_.setText(I::kVendorCode, I::kCodeWidth, f.vendorCode);
  // The byte at offset 6 after each code is cleared whether or not the code was changed.
  image_.setU8(I::kVendorCode + 6, 0);
  if (f.productCode != "0x") image_.setText(I::kProductCode, I::kCodeWidth, f.productCode);
  image_.setU8(I::kProductCode + 6, 0);
  // 5. Padded with spaces, as the USB strings want them.
  image_.setText(I::kVendorInfo, I::kVendorInfoWidth, PadTo(f.vendorInfo, 8));
  image_.setText(I::kProductInfo, I::kProductInfoWidth, PadTo(f.productInfo, 16));
  // 6.
  image_.setU8(I::kLedStatus, std::uint8_t(f.ledStatus));
  image_.setU8(I::kWorkLed, std::uint8_t(f.workLed));
  image_.setU8(I::kSerialMode, std::uint8_t(f.serialMode));
  image_.setText(I::kSerialNumber, I::kSerialNumberWidth, f.serialNumber);
  // 7.
  image_.setU8(I::kActiveZoneCount, std::uint8_t(f.split.activeZoneCount));
  for (int z = 0; z < 3; ++z)
    image_.setU16(I::kZone0BarWidth + 2 * std::size_t(z),
                  std::uint16_t(std::clamp(f.zoneBarWidths[z], 0, 65535)));
  // The fixed-size editors' limits.
  const int maxZone0Megabytes = SettingNamed("Zone0FixSize").max;
  const int maxZone1Megabytes = SettingNamed("Zone1FixSize").max;
  // 8. Private zone: kilobytes -> sectors.
  if (const auto kb = FixSize(f.pZoneFixSize, SettingNamed("pZoneFixSize").max))
    image_.setU32(I::kPrivateZoneSectors, *kb * 2);
  else
    rejected.push_back(NotAnIntegerText(f.pZoneFixSize));
  image_.setText(I::kPrivateZonePassword, I::kPasswordWidth, f.pZonePassword);
  // 9. Zone 0: megabytes -> sectors.
  if (const auto mb = FixSize(f.zone0FixSize, maxZone0Megabytes))
    image_.setU32(I::kZone0FixSectors, *mb << 11);
  else
    rejected.push_back(NotAnIntegerText(f.zone0FixSize));
  image_.setU8(I::kZone0DiskType, f.zoneDiskTypes[0]);
  image_.setText(I::kZone0Label, I::kLabelWidth, f.volumeLabels[0]);
  image_.setFlag(I::kZone0ReadProtect, f.zone0ReadProtect);
  image_.setFlag(I::kZone0WriteProtect, f.zone0WriteProtect);
  image_.setU8(I::kBootType, std::uint8_t(f.bootType));
  // 10. Zone 0 content size.
  std::uint32_t content = 0;
  if (f.zoneDiskTypes[0] == kDiskCdrom) {
    std::filesystem::path iso(f.isoFile);
    // A relative image path is resolved against the station folder.
    if (iso.is_relative()) iso = stationDir_ / iso;
    std::error_code ec;
    const bool exists = !f.isoFile.empty() && std::filesystem::is_regular_file(iso, ec);
    if (exists) {
      const auto bytes = std::filesystem::file_size(iso, ec);
      // A failed size read counts as 0 bytes, and an unparsable fixed size as 0, so the other
      // value decides.
      content = CdromContentSectors(ec ? 0 : bytes,
                                    FixSize(f.zone0FixSize, maxZone0Megabytes).value_or(0) << 11);
    } else {
      // Without the image the content stays 0 and the operator is warned; the path is still stored
      // below.
      operator_.inform(OperatorMessage{msg::kWarning, msg::kAutoplayMissing,
                                       messages_.str(msg::kWarning),
                                       messages_.str(msg::kAutoplayMissing)});
    }
    image_.setText(I::kIsoFile, I::kPathWidth, f.isoFile);
  } else if (f.zone0WriteProtect) {
    // A write-protected zone 0 that is not a CD-ROM is sized from the LoginFiles folder.
    content = FolderContentSectors(EstimateFolderBytes(stationDir_ / "LoginFiles"));
  }
  image_.setU32(I::kZone0ContentSectors, content);
  // 11. Zone 1.
  if (const auto mb = FixSize(f.zone1FixSize, maxZone1Megabytes))
    image_.setU32(I::kZone1FixSectors, *mb << 11);
  else
    rejected.push_back(NotAnIntegerText(f.zone1FixSize));
  image_.setU8(I::kZone1DiskType, f.zoneDiskTypes[1]);
  image_.setText(I::kZone1Label, I::kLabelWidth, f.volumeLabels[1]);
  image_.setFlag(I::kZone1WriteProtect, f.zone1WriteProtect);
  image_.setFlag(I::kZone1Hide, f.zone1Hide);
  // 12. Zone 2.
  image_.setU8(I::kZone2DiskType, f.zoneDiskTypes[2]);
  image_.setText(I::kZone2Label, I::kLabelWidth, f.volumeLabels[2]);
  image_.setFlag(I::kZone2WriteProtect, f.zone2WriteProtect);
  image_.setFlag(I::kZone2Hide, f.zone2Hide);
  // 13. Folders and the block-range texts.
  image_.setText(I::kZone0FilePath, I::kPathWidth, f.zone0FilePath);
  image_.setText(I::kZone1FilePath, I::kPathWidth, f.zone1FilePath);
  for (std::size_t k = 0; k < 6; ++k)
    image_.setText(I::kBlockRangeTexts + I::kBlockTextWidth * k, I::kBlockTextWidth,
                   f.blockRange[k]);
  // Published after the image is written, because several live values are read from the image.
  PublishLive();

  if (!rejected.empty()) {
    std::string text;
    // Joined with newlines and sent as a single warning with message id 0.
    for (const auto& r : rejected) text += (text.empty() ? "" : "\n") + r;
    operator_.inform(OperatorMessage{msg::kWarning, 0, messages_.str(msg::kWarning), text});
  }
}

// ApplyForm runs first, so the saved image holds the form's edits even when the store refuses the
// save.
FileResult SettingsPages::SaveSettings(const SettingsStore& store) {
  ApplyForm();
  return store.Save(image_);
}

// Ticks come from the form; ECC bytes, scan count and bins come from the image. A block text that
// is not a number is published as kNotANumber, the ECC index is clamped so -1 becomes 0, and the
// scan count is clamped to its range.
void SettingsPages::PublishLive() {
  const SettingsForm& f = form_;
  live_.onlyScan.store(f.onlyScan);
  live_.blockMode.store(f.blockMode);
  live_.noVerify.store(f.noVerify);
  live_.highChipCheck.store(f.highChipCheck);
  live_.preTest.store(f.preTest);
  live_.oddPageAllBad.store(f.oddPageAllBad);
  live_.evenPageAllBad.store(f.evenPageAllBad);
  live_.randomData.store(f.randomData);
  live_.logicScan.store(f.logicScan);
  live_.noFat.store(f.noFat);
  live_.autorSecure.store(f.autorSecure);
  live_.listWhileFormating.store(f.listWhileFormating);
  live_.zone0WriteProtect.store(f.zone0WriteProtect);
  live_.markGoodBlocks.store(f.markGoodBlocks);
  live_.levelCount.store(f.levelCount);
  live_.scanLevelIndex.store(f.scanLevelIndex);
  auto block = [](const std::string& t) {
    const auto v = ParseDecimalInt(t);
    return v ? std::int64_t(*v) : LiveOptions::kNotANumber;
  };
  live_.fromBlock.store(block(f.blockRange[0]));
  live_.toBlock.store(block(f.blockRange[1]));
  live_.eccOpen.store(std::clamp(f.eccOpenIndex, 0, int(kMaxEccOptions) - 1));
  live_.eccOpenBytes.store(image_.EccOpenBytes());
  live_.scanCount.store(std::clamp<int>(image_.ScanCount(), I::kMinScanCount, I::kMaxScanCount));
  for (int row = 0; row < 15; ++row) {
    live_.fromBin[row].store(image_.FromBin(row));
    live_.mBin[row].store(image_.MBin(row));
    live_.toBin[row].store(image_.ToBin(row));
  }
}

// Updates only the form and the live value; the image gets the index when ApplyForm runs.
void SettingsPages::ScanLevelChanged(int item) {
  if (item < 0 || item >= form_.levelCount) return;
  form_.scanLevelIndex = item;
  live_.scanLevelIndex.store(item);
}

// Unlike the scan level, the ECC choice goes into the image at once.
void SettingsPages::EccOpenChanged(int item) {
  if (item < 0 || item >= int(form_.eccOpenItems.size())) return;
  form_.eccOpenIndex = item;
  image_.setU8(I::kEccOpen, std::uint8_t(item));
  live_.eccOpen.store(item);
}

// Form, image and live value are changed together, so running jobs see the tick at once.
void SettingsPages::BlockModeChanged(bool ticked) {
  form_.blockMode = ticked;
  image_.setFlag(I::kBlockMode, ticked);
  live_.blockMode.store(ticked);
}

void SettingsPages::NoVerifyChanged(bool ticked) {
  form_.noVerify = ticked;
  image_.setFlag(I::kNoVerify, ticked);
  live_.noVerify.store(ticked);
}

void SettingsPages::HighChipCheckChanged(bool ticked) {
  form_.highChipCheck = ticked;
  image_.setFlag(I::kHighChipCheck, ticked);
  live_.highChipCheck.store(ticked);
}

void SettingsPages::SerialModeClicked(int tag) {
  // Only the form changes; the image gets the mode when ApplyForm runs.
  if (tag >= 0 && tag <= SettingNamed("SerialMode").max) form_.serialMode = tag;
}

void SettingsPages::DiskTypeChanged(int zone, int item) {
  static constexpr std::uint8_t kCodes[3] = {kDiskRemovable, kDiskLocal, kDiskCdrom};
  // Zone 2 offers Removable and Local only (its row has two choices).
  if (zone < 0 || zone > 2 || item < 0 ||
      item > SettingNamed("DiskType_" + std::to_string(zone)).max)
    return;
  form_.diskTypeItems[zone] = item;
  // The item indexes kCodes; the row's max of 1 keeps zone 2 to the first two codes.
  form_.zoneDiskTypes[zone] = kCodes[item];
}

EditResult SettingsPages::BinChanged(BinColumn column, int row, std::string_view text) {
  // Empty text or a row outside 0..14 changes nothing and returns an empty result.
  if (row < 0 || row >= 15 || text.empty()) return {};
  const auto v = ParseFloat(text);
  if (!v)
    return {EditResult::Rejected,
            "'" + std::string(text) + "' is not a valid floating point value",
            {}};
  const std::size_t base = column == BinColumn::From     ? I::kFromBin
                           : column == BinColumn::Middle ? I::kMBin
                                                         : I::kToBin;
  image_.SetBin(base, row, *v);
  auto& shown = column == BinColumn::From     ? form_.fromBin
                : column == BinColumn::Middle ? form_.mBin
                                              : form_.toBin;
  // The text is kept as typed, not reformatted with General4.
  shown[row] = std::string(text);
  auto& live = column == BinColumn::From     ? live_.fromBin
               : column == BinColumn::Middle ? live_.mBin
                                             : live_.toBin;
  live[row].store(*v);
  return {EditResult::Stored, {}, {}};
}

void SettingsPages::EccOpenBytesChanged(std::string_view text) {
  form_.eccOpenBytes = std::string(text);
  // The "0x0" prefix makes the text a hexadecimal literal, so "1F" becomes "0x01F"; the uint8_t
  // cast keeps only the low byte.
  const auto v = std::uint8_t(ParseHex("0x0" + std::string(text)));
  image_.setU8(I::kEccOpenBytes, v);
  live_.eccOpenBytes.store(v);
}

EditResult SettingsPages::ScanCountChanged(std::string_view text) {
  int v = 1;
  EditResult r{EditResult::Stored, {}, {}};
  // Empty text and "0" store 1 and ask the control to show "1".
  if (text.empty() || text == "0") {
    r.replacementText = "1";
  } else {
    const auto parsed = ParseDecimalInt(text);
    if (!parsed) return {EditResult::Rejected, NotAnIntegerText(text), {}};
    v = *parsed;
    // Out-of-range counts are clamped and the control is told to show the bound: "25" stores
    // kMaxScanCount and shows "20".
    if (v > I::kMaxScanCount) {
      v = I::kMaxScanCount;
      r.replacementText = "20";
    } else if (v < I::kMinScanCount) {
      v = I::kMinScanCount;
      r.replacementText = "1";
    }
  }
  form_.scanCount = r.replacementText.empty() ? std::string(text) : r.replacementText;
  image_.setU8(I::kScanCount, std::uint8_t(v));
  live_.scanCount.store(v);
  return r;
}

EditResult SettingsPages::SerialStartValueChanged(std::string_view text) {
  const auto v = ParseDecimalInt(text);
  if (!v || *v < 0 || *v > kLastSerialNumber)
    return {EditResult::Rejected, "expected 0.." + std::to_string(kLastSerialNumber), {}};
  image_.SetSerialStartValue(*v);
  // Reformatted after storing, so "007" is shown as "7".
  form_.serialStartValue = std::to_string(*v);
  return {EditResult::Stored, {}, {}};
}

const char* TextFieldName(TextField field) {
  // Indexed by the TextField value, so these names must stay in the enum's order.
  static constexpr const char* kNames[kTextFieldCount] = {
      "VendorInfo",    "ProductInfo",   "SerialNumber",  "pZonePassword",
      "VolumLabel_0",  "VolumLabel_1",  "VolumLabel_2",  "Zone0FilePath",
      "Zone1FilePath", "IsoFile",       "FromBlock",     "ToBlock",
      "FromBlock1",    "ToBlock1",      "FromBlock2",    "ToBlock2"};
  return kNames[int(field)];
}

std::size_t TextFieldLimit(TextField field) {
  switch (field) {
    // Each limit is one byte less than the image field's width; the serial number's limit is fixed
    // at 16.
    case TextField::VendorInfo: return I::kVendorInfoWidth - 1;
    case TextField::ProductInfo: return I::kProductInfoWidth - 1;
    case TextField::SerialNumber: return 16;  // the USB serial string's length
    case TextField::PrivatePassword: return I::kPasswordWidth - 1;
    case TextField::VolumeLabel0:
    case TextField::VolumeLabel1:
    case TextField::VolumeLabel2: return I::kLabelWidth - 1;
    case TextField::Zone0FilePath:
    case TextField::Zone1FilePath:
    case TextField::IsoFile: return I::kPathWidth - 1;
    default: return I::kBlockTextWidth - 1;  // the block-range texts
  }
}

std::string& TextFieldOf(SettingsForm& f, TextField field) {
  switch (field) {
    case TextField::VendorInfo: return f.vendorInfo;
    case TextField::ProductInfo: return f.productInfo;
    case TextField::SerialNumber: return f.serialNumber;
    case TextField::PrivatePassword: return f.pZonePassword;
    case TextField::VolumeLabel0: return f.volumeLabels[0];
    case TextField::VolumeLabel1: return f.volumeLabels[1];
    case TextField::VolumeLabel2: return f.volumeLabels[2];
    case TextField::Zone0FilePath: return f.zone0FilePath;
    case TextField::Zone1FilePath: return f.zone1FilePath;
    case TextField::IsoFile: return f.isoFile;
    // The six block-range fields map to blockRange by their distance from FromBlock in the enum.
    default: return f.blockRange[std::size_t(int(field) - int(TextField::FromBlock))];
  }
}

const std::string& TextFieldOf(const SettingsForm& f, TextField field) {
  // Reuses the non-const overload, which only returns a reference and changes nothing.
  return TextFieldOf(const_cast<SettingsForm&>(f), field);
}

EditResult SettingsPages::TextChanged(TextField field, std::string_view text) {
  const std::size_t limit = TextFieldLimit(field);
  // The limit counts bytes, not characters; too long a text is refused and the form keeps its old
  // text.
  if (text.size() > limit)
    return {EditResult::Rejected,
            std::string(TextFieldName(field)) + ": at most " + std::to_string(limit) +
                " characters fit (UTF-8 bytes), not " + std::to_string(text.size()),
            {}};
  std::string& shown = TextFieldOf(form_, field);
  // Unchanged text returns an empty result; the image gets new text only when ApplyForm runs.
  if (shown == text) return {};
  shown = std::string(text);
  // Running jobs read the first block range live.
  if (field == TextField::FromBlock || field == TextField::ToBlock) PublishLive();
  return {EditResult::Stored, {}, {}};
}

void SettingsPages::LevelCountChanged(int value) {
  // Clamped, then the scan level items are rebuilt, and an index that no longer fits falls back to
  // 0.
  value = std::clamp<int>(value, I::kMinLevelCount, I::kMaxLevelCount);
  form_.levelCount = value;
  image_.setU8(I::kLevelCount, std::uint8_t(value));
  form_.scanLevelItems = ScanLevelItems(value, messages_);
  if (form_.scanLevelIndex >= value) form_.scanLevelIndex = 0;
  // Index first: a reader never sees the new count with an index beyond it.
  live_.scanLevelIndex.store(form_.scanLevelIndex);
  live_.levelCount.store(value);
}

void SettingsPages::ZoneBarsMoved(int w0, int w1, int w2) {
  // Only the form and its split change; the image gets the widths and zone count in ApplyForm's
  // step 7.
  form_.zoneBarWidths = {w0, w1, w2};
  applyZoneSplit();
}

void SettingsPages::FlashConfigOpened() {
  flashTypes_.PageOpened();
}

}  // namespace kvx
