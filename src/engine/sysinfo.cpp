#include "engine/sysinfo.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "core/config_image.h"
#include "core/sysinfo_layout.h"
#include "fat/fat_volume.h"
#include "fat/zone_plan.h"

namespace kvx {
namespace {

using C = ConfigImage;
using FT = FlashTypeRecord;
using CT = CodeTypeRecord;
namespace si = sysinfo;

// The flag bytes the build edits are the flash type's own, copied in with
// the controller blocks.
constexpr std::size_t InBlockA(std::size_t recordOffset) {
  return si::kFlashBlockA + recordOffset - FT::kControllerBlockA;
}
constexpr std::size_t InBlockB(std::size_t recordOffset) {
  return si::kFlashBlockB + recordOffset - FT::kControllerBlockB;
}
static_assert(si::kModeFlags == InBlockA(FT::kFlagsA));
static_assert(si::kDoubleDieFlags == InBlockA(FT::kFlagsB));
static_assert(si::kScanFlags == InBlockB(FT::kJumpFlags2));
static_assert(si::kFlashBlockB == si::kFlashBlockA + FT::kControllerBlockASize);
static_assert(si::kFlashParameterBytes == FT::kControllerBlockASize + FT::kControllerBlockBSize);

constexpr std::uint8_t kLedCodes[2] = {0x20, 0x00};  // OFF, ON
constexpr std::uint8_t kBlinkCodes[6] = {0xEC, 0x76, 0x51, 0x3B, 0x30, 0x24};
constexpr std::uint8_t kLargePageSectors = 8, kSmallPageSectors = 4;
constexpr std::uint8_t kFixed366Value = 5, kFixed276Value = 3;
constexpr std::uint8_t kHiddenZoneOrder = 0xFF;  // the temporary form's second zone entry
constexpr char kRevision[] = "2.80";

// What every step reads: the job's record, its sector and the form.
struct Build {
  FORMATINFO& rec;
  std::span<std::uint8_t, si::kSize> s;
  const std::array<std::uint8_t, C::kHeaderSize>& set;
  bool T, N, L;         // temporary, noProtect, logicLayout
  std::uint8_t spp;     // the flash type's SectorPerPage
  std::uint16_t ppb;    // its PagePerBlock
  std::uint16_t bpc16;  // its BlockPerChip, the low 16 bits

  std::uint16_t sectorsPerBlock() const { return std::uint16_t(ppb * spp); }
  void setBit(std::size_t at, int bit, bool on) {
    s[at] = std::uint8_t(on ? (s[at] | (1u << bit)) : (s[at] & ~(1u << bit)));
  }
  bool bit(std::size_t at, int bit) const { return (s[at] >> bit) & 1; }
  // The visible-zone count goes down for a hidden zone, never below one.
  void hideOneZone() {
    if (s[si::kVisibleZonesMinus1] > 0) s[si::kVisibleZonesMinus1] -= 1;
  }
};

// Device descriptor: USB 2.0 layout, the given bcdUSB.
void DeviceDescriptor(std::span<std::uint8_t> s, std::size_t at, std::uint16_t bcdUsb,
                      std::uint16_t vendor, std::uint16_t product) {
  const std::uint8_t d[si::kDeviceDescriptorSize] = {
      0x12, 0x01, std::uint8_t(bcdUsb), std::uint8_t(bcdUsb >> 8), 0, 0, 0, 64,
      std::uint8_t(vendor), std::uint8_t(vendor >> 8), std::uint8_t(product),
      std::uint8_t(product >> 8), 0, 0, 1, 2, 3, 1};
  std::memcpy(s.data() + at, d, sizeof d);
}

// String descriptor of `chars` characters, each byte widened to 16 bits.
void StringDescriptor(std::span<std::uint8_t> s, std::size_t at, const std::string& text,
                      std::size_t chars) {
  s[at] = std::uint8_t(2 + 2 * chars);
  s[at + 1] = 0x03;
  for (std::size_t i = 0; i < chars; ++i) {
    s[at + 2 + 2 * i] = i < text.size() ? std::uint8_t(text[i]) : 0;
    s[at + 3 + 2 * i] = 0;
  }
}

// 1. Page geometry of the job and the flash parameter block.
void CopyFlashParameters(Build& b) {
  auto& ft = b.rec.FlashType;
  b.rec.SectorsPerPageX = b.spp;
  b.rec.LogSectStartInPage = ft[FT::kLogSectStartInPage];
  b.rec.LogSectPerPage = ft[FT::kLogSectPerPage];
  ft[FT::kFlagsA] &= std::uint8_t(~(1u << FT::kEightSectorModeBit));
  std::memcpy(b.s.data() + si::kFlashBlockA, ft.data() + FT::kControllerBlockA,
              FT::kControllerBlockASize);
  std::memcpy(b.s.data() + si::kFlashBlockB, ft.data() + FT::kControllerBlockB,
              FT::kControllerBlockBSize);
}

// 2. Where the system area and the tables lie.
void WriteTablePositions(Build& b) {
  const FlashBookkeeping& bk = b.rec.Flash;
  PutBe16(b.s, si::kSysBlock, bk.SysBlock);
  b.s[si::kSysInfoPage] = bk.SysInfoPage;
  b.s[si::kZoneInfoPage] = bk.ZoneInfoPage;
  b.s[si::kTableBitmapPage] = bk.TableBitmapPage;
  std::memcpy(b.s.data() + si::kCodePages, bk.CodePages.data(), si::kCodePageSlots);
  b.s[si::kCodePageCount] = bk.CodePageCount;
  b.s[si::kCodeSectors] = b.rec.Code[CT::kRealCodeLength];
  b.s[si::kTableBlockClass] = bk.TableBlockClass;
  b.s[si::kZoneCountMinus1] = std::uint8_t(b.rec.ZoneCount - 1);
  for (std::size_t i = 0; i < si::kTableBlockSlots; ++i)
    PutBe16(b.s, si::kTableBlocks + 2 * i, bk.TableBlocks[i]);
  b.s[si::kFixed453] = 0;
}

// 3. Geometry (sectors per block from SPP before any doubling).
void WriteGeometry(Build& b) {
  PutBe16(b.s, si::kBlockPerChip, b.bpc16);
  PutBe16(b.s, si::kPagePerBlock, b.ppb);
  PutBe16(b.s, si::kSectorsPerBlock, b.sectorsPerBlock());
  b.s[si::kFlashSectorsPerPage] = b.spp;
  b.s[si::kSectorsPerPageHigh] = 0;
  PutBe16(b.s, si::kSectorsPerBlock2, b.sectorsPerBlock());
  PutBe16(b.s, si::kSectorsPerBlock3, b.sectorsPerBlock());
  b.s[si::kFixed372] = 0;
  std::fill_n(b.s.begin() + si::kFixed367, 3, 0);
  b.setBit(si::kModeFlags, si::kModeClearedBit, false);
}

// 4. Page mode bits; large pages with eight sectors take the 8-sector mode.
void WriteModeBits(Build& b) {
  if (!b.bit(si::kModeFlags, si::kModeBit0)) {
    b.setBit(si::kModeFlags, si::kModePageBit, false);
    b.s[si::kPageSectors] = kSmallPageSectors;
  }
  b.setBit(si::kModeFlags, si::kModeEightSectorBit, false);
  if (b.rec.LargePage) {
    b.setBit(si::kModeFlags, si::kModePageBit, true);
    b.s[si::kPageSectors] = kLargePageSectors;
    if (b.spp <= 4) b.rec.SectorsPerPageX = std::uint8_t(b.spp * 2);
    if (b.spp == 8) {
      b.setBit(si::kDoubleDieFlags, si::kEightSectorLargePageBit, true);
      b.setBit(si::kModeFlags, si::kModePageBit, false);
      if (!b.T) b.setBit(si::kModeFlags, si::kModeEightSectorBit, true);
    }
    b.s[si::kSectorsPerPage] = b.rec.SectorsPerPageX;
  } else if (b.bit(si::kModeFlags, si::kModeBit0)) {
    b.setBit(si::kModeFlags, si::kModePageBit, true);
    b.s[si::kPageSectors] = kSmallPageSectors;
  }
}

// 5. Chips and the logical-scan flag.
void WriteChipAndScanFlags(Build& b, bool logicScan) {
  b.setBit(si::kDoubleDieFlags, si::kMultiChipBit, b.rec.MultiChip != 0);
  b.s[si::kFixed366] = kFixed366Value;
  b.setBit(si::kScanFlags, si::kScanPendingBit, logicScan && b.rec.LogicScanDone == 0);
  b.setBit(si::kScanFlags, si::kScanAlwaysBit, true);
  if (b.spp == 8) {
    b.setBit(si::kScanFlags, si::kScanEightSectorBitA, true);
    b.setBit(si::kScanFlags, si::kScanEightSectorBitB, true);
  }
  b.setBit(si::kChipFlags2, si::kMultiChip2Bit, b.rec.MultiChip != 0);
}

// 6. Signature and LED codes.
void WriteSignatureAndLeds(Build& b, const SysInfoInputs& in) {
  std::copy(si::kSignature.begin(), si::kSignature.end(), b.s.begin() + si::kSignatureAt);
  b.s[si::kLedCode] = LedCode(in.ledStatus);
  b.s[si::kBlinkCode] = BlinkCode(in.workLed);
}

// 7. Fixed bytes; the "did not fit" flags start clear.
void WriteFixedBytes(Build& b) {
  std::fill_n(b.s.begin() + si::kFixed314, 3, 0);
  b.s[si::kFixed273] = 0;
  b.s[si::kFixed276] = kFixed276Value;
  for (std::size_t z = 0; z < si::kZoneFlagBytes; ++z)
    b.setBit(si::ZoneFlagsAt(z), si::kDidNotFitBit, false);
  b.rec.ZoneOverflow = 0;
}

// A zone's protection bits: never in the temporary form; no write
// protection with noProtect.
void WriteProtection(Build& b, std::size_t zone, std::size_t readProtect,
                     std::size_t writeProtect) {
  b.setBit(si::ZoneFlagsAt(zone), si::kWriteProtectedBit, b.set[writeProtect] && !b.T && !b.N);
  b.setBit(si::ZoneFlagsAt(zone), si::kReadProtectedBit, b.set[readProtect] && !b.T);
}

void WriteFatSectors(Build& b, std::size_t zone, std::uint32_t sectors) {
  PutBe16(b.s, si::ZoneFatSectorsAt(zone), std::uint16_t(fat::FatMetadataSectors(sectors)));
}

// 12..16. Zone 0, and how the host sees it.
void WriteZone0(Build& b, const ZoneSizes& zs, std::uint32_t place) {
  FORMATINFO& rec = b.rec;
  rec.ZoneOverflow = zs.overflow();
  b.setBit(si::ZoneFlagsAt(0), si::kDidNotFitBit, zs.zone0Overflow);
  rec.Zone0CapSectors = zs.zone0Cap;
  rec.Zone0Sectors = zs.sectors[0];
  WriteFatSectors(b, 0, place);

  const std::uint8_t type0 = b.set[C::kZone0DiskType];
  if (b.T) {
    // One removable zone over the whole disk.
    b.s[si::ZoneDiskTypeAt(0)] = kDiskRemovable;
    for (std::size_t z = 0; z < 3; ++z) PutBe32(b.s, si::ZoneSectorsAt(z), rec.FixedSectors);
    b.s[si::kCdromMode] = 0;
    if (b.L && b.spp == 8) {
      b.setBit(si::kScanFlags, si::kScanEightSectorBitA, true);
      b.setBit(si::kScanFlags, si::kScanEightSectorBitB, true);
      b.setBit(si::kModeFlags, si::kModeEightSectorBit, true);
    }
    b.setBit(si::kZone0Kind, si::kZone0NotCdromBit, false);
  } else {
    PutBe32(b.s, si::ZoneSectorsAt(0), rec.Zone0Sectors);
    if (b.L) {
      b.s[si::ZoneDiskTypeAt(0)] = kDiskRemovable;
      b.s[si::kCdromMode] = 0;
    } else {
      b.s[si::ZoneDiskTypeAt(0)] = type0;
      b.s[si::kCdromMode] = type0 == kDiskCdrom ? si::kCdromModeValue : 0;
    }
    b.setBit(si::kZone0Kind, si::kZone0NotCdromBit, type0 != kDiskCdrom);
    b.setBit(si::kZone0Kind, si::kZone0KindBit1, false);
  }
}

// 17..20. Zone 1. Its sectors field carries zone 0's capacity share when
// zone 0's fixed size did not fit.
void WriteZone1(Build& b, const ZoneSizes& zs, std::uint32_t place) {
  FORMATINFO& rec = b.rec;
  b.setBit(si::ZoneFlagsAt(1), si::kDidNotFitBit, zs.zone1Overflow);
  rec.Zone1CapSectors = zs.zone1Cap;
  rec.Zone1Sectors = zs.sectors[1];
  WriteProtection(b, 1, C::kZone1ReadProtect, C::kZone1WriteProtect);
  WriteFatSectors(b, 1, place);
  if (b.set[C::kZone1Hide]) b.hideOneZone();
  b.s[si::kZoneOrder] = 1;
  if (b.T) {
    b.s[si::ZoneDiskTypeAt(1)] = kDiskRemovable;
    PutBe32(b.s, si::kZone1First, 0);
  } else {
    PutBe32(b.s, si::ZoneSectorsAt(1), zs.zone0Overflow ? zs.zone0Cap : rec.Zone1Sectors);
    b.s[si::ZoneDiskTypeAt(1)] = b.set[C::kZone1DiskType];
    PutBe32(b.s, si::kZone1First, rec.Zone0Sectors);
  }
}

// 21, 22. Zone 2.
void WriteZone2(Build& b, const ZoneSizes& zs) {
  b.rec.Zone2Sectors = zs.sectors[2];
  WriteProtection(b, 2, C::kZone2ReadProtect, C::kZone2WriteProtect);
  WriteFatSectors(b, 2, b.rec.Zone2Sectors);
}

// 23, 24. Zone order and where zones 1 and 2 lie. Zone 2's sectors field
// carries zone 1's capacity share when zone 1's fixed size did not fit.
void WriteZoneOrderAndPlaces(Build& b, const ZoneSizes& zs) {
  FORMATINFO& rec = b.rec;
  const bool hide1 = b.set[C::kZone1Hide] && !b.set[C::kZone2Hide];
  if (b.set[C::kZone2Hide]) b.hideOneZone();
  b.s[si::kZoneOrder] = hide1 ? 2 : 1;
  b.s[si::kZoneOrder + 1] = hide1 ? 1 : 2;
  if (b.T) {
    b.s[si::ZoneDiskTypeAt(2)] = kDiskRemovable;
    PutBe32(b.s, si::kZone2First, 0);
    b.s[si::kZoneOrder + 1] = kHiddenZoneOrder;
  } else {
    PutBe32(b.s, si::ZoneSectorsAt(2), zs.zone1Overflow ? zs.zone1Cap : rec.Zone2Sectors);
    b.s[si::ZoneDiskTypeAt(2)] = b.set[C::kZone2DiskType];
    PutBe32(b.s, si::kZone2First, rec.Zone0Sectors + rec.Zone1Sectors);
    PutBe32(b.s, si::kZonesEnd, rec.Zone0Sectors + rec.Zone1Sectors + rec.Zone2Sectors);
  }
}

// 25. Identity: USB device and string descriptors.
void WriteUsbIdentity(Build& b, int port) {
  const std::int32_t vendor = ParseHex(GetText(b.set, C::kVendorCode, C::kCodeWidth));
  const std::int32_t product = ParseHex(GetText(b.set, C::kProductCode, C::kCodeWidth));
  DeviceDescriptor(b.s, si::kHighSpeedDescriptor, 0x0200, std::uint16_t(vendor),
                   std::uint16_t(product));
  DeviceDescriptor(b.s, si::kFullSpeedDescriptor, 0x0110, std::uint16_t(vendor),
                   std::uint16_t(product));
  const std::uint8_t language[4] = {0x04, 0x03, 0x09, 0x04};  // English (US)
  std::memcpy(b.s.data() + si::kLanguageDescriptor, language, sizeof language);
  StringDescriptor(b.s, si::kManufacturerString,
                   GetText(b.set, C::kVendorInfo, C::kVendorInfoWidth), si::kManufacturerChars);
  StringDescriptor(b.s, si::kProductString, GetText(b.set, C::kProductInfo, C::kProductInfoWidth),
                   si::kProductChars);
  // The serial string as the log records it (UsbSerialChars): in Auto mode
  // its last character is the port's.
  StringDescriptor(b.s, si::kSerialString,
                   UsbSerialChars(b.rec.SerialText, b.set[C::kSerialMode], port), si::kSerialChars);
}

// 25. Identity: the INQUIRY data, its device type by zone 0's disk type.
void WriteInquiry(Build& b) {
  switch (b.set[C::kZone0DiskType]) {
    case kDiskLocal:
      b.s[si::kInquiryPeripheral] = 0x00, b.s[si::kInquiryRemovable] = 0x00;
      break;
    case kDiskRemovable:
      b.s[si::kInquiryPeripheral] = 0x00, b.s[si::kInquiryRemovable] = 0x80;
      break;
    case kDiskCdrom:
      b.s[si::kInquiryPeripheral] = 0x05, b.s[si::kInquiryRemovable] = 0x80;
      break;
    default:
      break;
  }
  b.s[si::kInquiryVersion] = 2;
  b.s[si::kInquiryResponseFormat] = 2;
  b.s[si::kInquiryAdditionalLength] = 31;
  const std::string vendorInfo = GetText(b.set, C::kVendorInfo, C::kVendorInfoWidth);
  const std::string productInfo = GetText(b.set, C::kProductInfo, C::kProductInfoWidth);
  std::memcpy(b.s.data() + si::kInquiryVendor, vendorInfo.data(),
              std::min(vendorInfo.size(), si::kInquiryVendorChars));
  std::memcpy(b.s.data() + si::kInquiryProduct, productInfo.data(),
              std::min(productInfo.size(), si::kInquiryProductChars));
  std::memcpy(b.s.data() + si::kInquiryRevision, kRevision, sizeof kRevision);
}

}  // namespace

std::uint8_t LedCode(std::uint8_t ledStatus) { return kLedCodes[ledStatus < 2 ? ledStatus : 0]; }
std::uint8_t BlinkCode(std::uint8_t workLed) { return kBlinkCodes[workLed < 6 ? workLed : 0]; }

char PortCharacter(int port) { return char(port <= 9 ? '0' + port : 'A' + (port - 10)); }

std::string UsbSerialChars(const std::string& serialText, std::uint8_t serialMode, int port) {
  std::string chars = serialText.substr(0, 16);
  chars.resize(16, '\0');
  if (serialMode == 0) chars[15] = PortCharacter(port);
  return chars;
}

std::string UsbSerialString(const std::string& serialText, std::uint8_t serialMode, int port) {
  const std::string chars = UsbSerialChars(serialText, serialMode, port);
  return chars.substr(0, chars.find('\0'));
}

void BuildSysInfo(FORMATINFO& rec, int port, const SysInfoInputs& in, SysInfoForm form) {
  const auto& ft = rec.FlashType;
  Build b{rec,
          rec.SysInfo,
          rec.Settings,
          form.temporary,
          form.noProtect,
          form.logicLayout,
          ft[FT::kSectorPerPage],
          GetLe16(ft, FT::kPagePerBlock),
          GetLe16(ft, FT::kBlockPerChip)};

  CopyFlashParameters(b);
  WriteTablePositions(b);
  WriteGeometry(b);
  WriteModeBits(b);
  WriteChipAndScanFlags(b, in.logicScan);
  WriteSignatureAndLeds(b, in);
  WriteFixedBytes(b);
  WriteProtection(b, 0, C::kZone0ReadProtect, C::kZone0WriteProtect);

  // 10, 11. Visible zones; the private zone and its record. An image that
  // was never saved holds zone count 0: one zone, not 255.
  b.s[si::kVisibleZonesMinus1] =
      b.T ? 0 : std::uint8_t(std::max<int>(b.set[C::kActiveZoneCount], 1) - 1);
  const ZoneSizes zs = ComputeZoneSizes(b.set, rec.FixedSectors, in.shares);
  rec.ReservedSectors = zs.reservedSectors;
  PutBe32(b.s, si::kReservedSectors, rec.ReservedSectors);
  // The FAT sizes recorded are those of the volumes the writer builds: over
  // the capped size of a zone whose fixed size did not fit.
  const auto places = zs.places();

  WriteZone0(b, zs, places[0]);
  WriteZone1(b, zs, places[1]);
  WriteZone2(b, zs);
  WriteZoneOrderAndPlaces(b, zs);
  WriteUsbIdentity(b, port);
  WriteInquiry(b);
}

}  // namespace kvx
