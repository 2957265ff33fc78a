/*
 * Builds the controller's 512-byte system information sector in rec.SysInfo and stores the derived
 * zone sizes back in rec. It draws on the flash-type record, the flash bookkeeping, the settings
 * snapshot and the live inputs. BuildSysInfo runs numbered steps that write fixed offsets. Several
 * bytes (336, 391, 272, 274, 275, 301, 305) are written by one step and overwritten by a later
 * one, so the order of the steps decides the result. The form flags switch between the temporary,
 * no-protect and logical-layout variants.
 */
#include "engine/sysinfo.h"

#include <cstring>

#include "core/config_image.h"
#include "fat/fat_volume.h"
#include "fat/zone_plan.h"
#include "flash/sysinfo_fields.h"

namespace kvx {
namespace {

using C = ConfigImage;
using sysinfo::PutBe16;
using sysinfo::PutBe32;

// Flash-type record bytes read here.
constexpr std::size_t kFtFlagsA = 44, kFtBlockPerChip = 40, kFtPagePerBlock = 49,
                      kFtSectorPerPage = 53, kFtLogSectPerPage = 54, kFtLogSectStart = 55;
constexpr std::size_t kCodeRealLength = 59;  // code-type record: sectors of the code

constexpr std::uint8_t kLedCodes[2] = {0x20, 0x00};  // OFF, ON
constexpr std::uint8_t kBlinkCodes[6] = {0xEC, 0x76, 0x51, 0x3B, 0x30, 0x24};
constexpr std::uint8_t kRemovable = 0x80, kCdrom = 0x85;

// Changes one bit in place and leaves the rest, e.g. b = 0x05 with bit 1 on gives 0x07, and with
// bit 0 off gives 0x04.
void SetBit(std::uint8_t& b, int bit, bool on) {
  b = std::uint8_t(on ? (b | (1u << bit)) : (b & ~(1u << bit)));
}

// Device descriptor: USB 2.0 layout, the given bcdUSB.
void DeviceDescriptor(std::span<std::uint8_t> s, std::size_t at, std::uint16_t bcdUsb,
                      std::uint16_t vendor, std::uint16_t product) {
  // Standard 18-byte device descriptor: length and type 1, bcdUSB, vendor and product
  // little-endian, class 0, max packet 64, bcdDevice 0, string indices 1..3, one configuration.
  const std::uint8_t d[18] = {0x12, 0x01, std::uint8_t(bcdUsb), std::uint8_t(bcdUsb >> 8), 0, 0, 0,
                              64, std::uint8_t(vendor), std::uint8_t(vendor >> 8),
                              std::uint8_t(product), std::uint8_t(product >> 8), 0, 0, 1, 2, 3, 1};
  std::memcpy(s.data() + at, d, sizeof d);
}

// String descriptor of `chars` characters, each byte widened to 16 bits.
void StringDescriptor(std::span<std::uint8_t> s, std::size_t at, const std::string& text,
                      std::size_t chars) {
  // Example: 16 characters give bLength 34, so the serial descriptor at 192 spans 192..225. Text
  // shorter than `chars` is padded with zero characters, and longer text is cut.
  s[at] = std::uint8_t(2 + 2 * chars);
  s[at + 1] = 0x03;
  for (std::size_t i = 0; i < chars; ++i) {
    s[at + 2 + 2 * i] = i < text.size() ? std::uint8_t(text[i]) : 0;
    s[at + 3 + 2 * i] = 0;
  }
}

}  // namespace

// A choice outside the table falls back to entry 0, e.g. ledStatus 7 gives the code for 0.
std::uint8_t LedCode(std::uint8_t ledStatus) { return kLedCodes[ledStatus < 2 ? ledStatus : 0]; }
std::uint8_t BlinkCode(std::uint8_t workLed) { return kBlinkCodes[workLed < 6 ? workLed : 0]; }

char PortCharacter(int port) { return char(port <= 9 ? '0' + port : 'A' + (port - 10)); }

std::string UsbSerialChars(const std::string& serialText, std::uint8_t serialMode, int port) {
  // Example: text "ABC", mode 0, port 11 gives "ABC", twelve NULs and 'B' in the last place.
  std::string chars = serialText.substr(0, 16);
  chars.resize(16, '\0');
  if (serialMode == 0) chars[15] = PortCharacter(port);
  return chars;
}

std::string UsbSerialString(const std::string& serialText, std::uint8_t serialMode, int port) {
  const std::string chars = UsbSerialChars(serialText, serialMode, port);
  // With no NUL, find gives npos and the whole 16 characters come back. With text shorter than 16,
  // the NUL padding ends the string before the port character.
  return chars.substr(0, chars.find('\0'));
}

void BuildSysInfo(FORMATINFO& rec, int port, const SysInfoInputs& in, SysInfoForm form) {
  // Abbreviated form flags: T temporary, N no protection, L logical layout.
  const bool T = form.temporary, N = form.noProtect, L = form.logicLayout;
  auto& s = rec.SysInfo;
  auto& ft = rec.FlashType;
  const auto& set = rec.Settings;
  const FlashBookkeeping& bk = rec.Flash;
  const std::uint8_t spp = ft[kFtSectorPerPage];
  // Both counts are two little-endian bytes of the flash-type record.
  const std::uint16_t ppb = std::uint16_t(ft[kFtPagePerBlock] | ft[kFtPagePerBlock + 1] << 8);
  const std::uint16_t bpc16 = std::uint16_t(ft[kFtBlockPerChip] | ft[kFtBlockPerChip + 1] << 8);

  // 1. Page geometry and the flash parameter block.
  rec.SectorsPerPageX = spp;
  rec.LogSectStartInPage = ft[kFtLogSectStart];
  rec.LogSectPerPage = ft[kFtLogSectPerPage];
  // Bit 6 is cleared in rec.FlashType itself. Byte 44 is then copied to s[336], so the mode bits
  // of step 4 start from a cleared bit 6.
  ft[kFtFlagsA] &= std::uint8_t(~0x40);
  // Copies flash-type bytes 44..91 to 336..383 and 92..171 to 384..463. Later steps overwrite
  // parts of these copies (339..351, 357, 388..391, 453).
  std::memcpy(s.data() + 336, ft.data() + 44, 48);
  std::memcpy(s.data() + 384, ft.data() + 92, 80);

  // 2. Where the system area and the tables lie.
  PutBe16(s, sysinfo::kSysBlock, bk.SysBlock);
  s[sysinfo::kSysInfoPage] = bk.SysInfoPage;
  s[sysinfo::kZoneInfoPage] = bk.ZoneInfoPage;
  s[sysinfo::kTableBitmapPage] = bk.TableBitmapPage;
  std::memcpy(s.data() + sysinfo::kCodePages, bk.CodePages.data(), 10);
  s[sysinfo::kCodePageCount] = bk.CodePageCount;
  s[sysinfo::kCodeSectors] = rec.Code[kCodeRealLength];
  s[sysinfo::kTableBlockClass] = bk.TableBlockClass;
  s[sysinfo::kZoneCountMinus1] = std::uint8_t(rec.ZoneCount - 1);
  // Ten table block numbers, big-endian, filling 20 bytes.
  for (std::size_t i = 0; i < 10; ++i) PutBe16(s, sysinfo::kTableBlocks + 2 * i, bk.TableBlocks[i]);
  s[453] = 0;

  // 3. Geometry.
  PutBe16(s, 339, bpc16);
  PutBe16(s, 341, ppb);
  // Sectors per block, e.g. 64 pages of 4 sectors gives 256. It is truncated to 16 bits and
  // written to 343, 348 and 350.
  PutBe16(s, 343, std::uint16_t(ppb * spp));
  s[346] = spp;
  s[347] = 0;
  PutBe16(s, 348, std::uint16_t(ppb * spp));
  PutBe16(s, 350, std::uint16_t(ppb * spp));
  s[372] = 0;
  s[367] = s[368] = s[369] = 0;
  SetBit(s[336], 3, false);

  // 4. Mode bits.
  if (!(s[336] & 1)) {
    SetBit(s[336], 1, false);
    s[357] = 4;
  }
  SetBit(s[336], 6, false);
  // With large pages, 4 or fewer sectors per page are doubled (4 becomes 8). Eight sectors per
  // page stay 8, set s[337] bit 1, clear s[336] bit 1 and, only in the final form, set s[336] bit
  // 6.
  if (rec.LargePage) {
    SetBit(s[336], 1, true);
    s[357] = 8;
    if (spp <= 4) rec.SectorsPerPageX = std::uint8_t(spp * 2);
    if (spp == 8) {
      SetBit(s[337], 1, true);
      SetBit(s[336], 1, false);
      if (!T) SetBit(s[336], 6, true);
    }
    s[345] = rec.SectorsPerPageX;
  } else if (s[336] & 1) {
    SetBit(s[336], 1, true);
    s[357] = 4;
  }

  // 5. Chips and the logical-scan flag.
  SetBit(s[337], 0, rec.MultiChip != 0);
  s[366] = 5;
  // Set only when a logical scan is asked for and rec shows none done yet.
  SetBit(s[391], 0, in.logicScan && rec.LogicScanDone == 0);
  SetBit(s[391], 4, true);
  if (spp == 8) {
    SetBit(s[391], 2, true);
    SetBit(s[391], 3, true);
  }
  SetBit(s[338], 2, rec.MultiChip != 0);

  // 6. Signatures and LED codes.
  std::copy(sysinfo::kSignature.begin(), sysinfo::kSignature.end(), s.begin());
  s[388] = LedCode(in.ledStatus);
  s[389] = BlinkCode(in.workLed);

  // 7. Constants; overflow flags start clear.
  s[314] = s[315] = s[316] = 0;
  s[273] = 0;
  s[276] = 3;
  for (std::size_t at : {325, 326, 327, 328}) SetBit(s[at], 2, false);
  rec.ZoneOverflow = 0;

  // 8. Zone 0 protection.
  SetBit(s[325], 1, set[C::kZone0WriteProtect] && !T && !N);
  SetBit(s[325], 0, set[C::kZone0ReadProtect] && !T);

  // 10, 11. Visible zones; the private zone and its record.
  // An image that was never saved holds zone count 0: one zone, not 255.
  s[272] = T ? 0 : std::uint8_t(std::max<int>(set[C::kActiveZoneCount], 1) - 1);
  // Zone sizes come from the settings' shares and the fixed sector count. The reserved count, caps
  // and per-zone sizes are copied into rec for later steps.
  const ZoneSizes zs = ComputeZoneSizes(set, rec.FixedSectors, in.shares);
  rec.ReservedSectors = zs.reservedSectors;
  PutBe32(s, 309, rec.ReservedSectors);
  // The FAT sizes recorded are those of the volumes the writer builds: over
  // the capped size of a zone whose fixed size did not fit.
  const auto places = zs.places();

  // 12..14. Zone 0.
  rec.ZoneOverflow = zs.overflow();
  SetBit(s[325], 2, zs.zone0Overflow);
  rec.Zone0CapSectors = zs.zone0Cap;
  rec.Zone0Sectors = zs.sectors[0];
  // The FAT size recorded here is that of places[0], the capped size, not of Zone0Sectors.
  PutBe16(s, 317, std::uint16_t(fat::FatMetadataSectors(places[0])));

  // 15, 16. Zone 0 as the host sees it.
  const std::uint8_t type0 = set[C::kZone0DiskType];
  // The temporary form shows zone 0 as one removable disk over all fixed sectors. The values at
  // 301 and 305 written here are not replaced later in this form.
  if (T) {
    s[281] = kRemovable;
    PutBe32(s, 297, rec.FixedSectors);
    s[313] = 0;
    PutBe32(s, 301, rec.FixedSectors);
    PutBe32(s, 305, rec.FixedSectors);
    if (L && spp == 8) {
      SetBit(s[391], 2, true);
      SetBit(s[391], 3, true);
      SetBit(s[336], 6, true);
    }
    SetBit(s[277], 0, false);
  } else {
    PutBe32(s, 297, rec.Zone0Sectors);
    if (L) {
      s[281] = kRemovable;
      s[313] = 0;
    } else {
      s[281] = type0;
      // Only the CD-ROM type gets 2 at 313, and only it clears bit 0 of 277.
      s[313] = type0 == kCdrom ? 2 : 0;
    }
    SetBit(s[277], 0, type0 != kCdrom);
    SetBit(s[277], 1, false);
  }

  // 17..20. Zone 1.
  SetBit(s[326], 2, zs.zone1Overflow);
  rec.Zone1CapSectors = zs.zone1Cap;
  rec.Zone1Sectors = zs.sectors[1];
  SetBit(s[326], 1, set[C::kZone1WriteProtect] && !T && !N);
  SetBit(s[326], 0, set[C::kZone1ReadProtect] && !T);
  PutBe16(s, 319, std::uint16_t(fat::FatMetadataSectors(places[1])));
  // Hiding zone 1 lowers the visible count by one, but never below 0.
  if (set[C::kZone1Hide] && s[272] > 0) s[272] -= 1;
  s[274] = 1;
  if (T) {
    s[282] = kRemovable;
    PutBe32(s, 285, 0);
  } else {
    // Gets zone0Cap when zone 0 overflowed, otherwise zone 1's sectors.
    PutBe32(s, 301, zs.zone0Overflow ? zs.zone0Cap : rec.Zone1Sectors);
    s[282] = set[C::kZone1DiskType];
    PutBe32(s, 285, rec.Zone0Sectors);
  }

  // 21, 22. Zone 2.
  rec.Zone2Sectors = zs.sectors[2];
  SetBit(s[327], 1, set[C::kZone2WriteProtect] && !T && !N);
  SetBit(s[327], 0, set[C::kZone2ReadProtect] && !T);
  // Unlike zones 0 and 1, zone 2's FAT size is taken from its full sector count.
  PutBe16(s, 321, std::uint16_t(fat::FatMetadataSectors(rec.Zone2Sectors)));

  // 23, 24. Zone order and the zones' places.
  if (set[C::kZone2Hide]) {
    s[274] = 1;
    s[275] = 2;
    if (s[272] > 0) s[272] -= 1;
  } else if (set[C::kZone1Hide]) {
    s[274] = 2;
    s[275] = 1;
  } else {
    s[274] = 1;
    s[275] = 2;
  }
  if (T) {
    s[283] = kRemovable;
    PutBe32(s, 289, 0);
    // The temporary form overrides the order chosen above.
    s[275] = 0xFF;
  } else {
    PutBe32(s, 305, zs.zone1Overflow ? zs.zone1Cap : rec.Zone2Sectors);
    s[283] = set[C::kZone2DiskType];
    // Start offsets accumulate, e.g. zones of 1000, 500 and 200 sectors give 285=1000, 289=1500,
    // 293=1700.
    PutBe32(s, 289, rec.Zone0Sectors + rec.Zone1Sectors);
    PutBe32(s, 293, rec.Zone0Sectors + rec.Zone1Sectors + rec.Zone2Sectors);
  }

  // 25. Identity: USB descriptors, strings, INQUIRY.
  const std::int32_t vendor = ParseHex(GetText(set, C::kVendorCode, C::kCodeWidth));
  const std::int32_t product = ParseHex(GetText(set, C::kProductCode, C::kCodeWidth));
  // Same identity twice: a USB 2.0 descriptor at 12 and a USB 1.1 one at 48.
  DeviceDescriptor(s, 12, 0x0200, std::uint16_t(vendor), std::uint16_t(product));
  DeviceDescriptor(s, 48, 0x0110, std::uint16_t(vendor), std::uint16_t(product));
  // String descriptor 0 lists one language, 0x0409.
  s[84] = 0x04, s[85] = 0x03, s[86] = 0x09, s[87] = 0x04;
  const std::string vendorInfo = GetText(set, C::kVendorInfo, C::kVendorInfoWidth);
  const std::string productInfo = GetText(set, C::kProductInfo, C::kProductInfoWidth);
  StringDescriptor(s, 120, vendorInfo, 8);
  StringDescriptor(s, 156, productInfo, 16);
  StringDescriptor(s, 192, UsbSerialChars(rec.SerialText, set[C::kSerialMode], port), 16);
  // INQUIRY byte 0 and the removable bit follow zone 0's type. Other types leave 228 and 229
  // unchanged.
  switch (type0) {
    case 0x00:
      s[228] = 0x00, s[229] = 0x00;
      break;
    case kRemovable:
      s[228] = 0x00, s[229] = 0x80;
      break;
    case kCdrom:
      s[228] = 0x05, s[229] = 0x80;
      break;
    default:
      break;
  }
  // INQUIRY version, response format and additional length 31, giving 36 bytes in all.
  s[230] = 2, s[231] = 2, s[232] = 31;
  // Vendor and product identification fields, up to 8 and 16 bytes; shorter text leaves the bytes
  // after it unchanged.
  std::memcpy(s.data() + 236, vendorInfo.data(), std::min<std::size_t>(vendorInfo.size(), 8));
  std::memcpy(s.data() + 244, productInfo.data(), std::min<std::size_t>(productInfo.size(), 16));
  // Five bytes: four characters and their NUL.
  std::memcpy(s.data() + 260, "2.80", 5);
}

}  // namespace kvx
