#pragma once
// The byte layout of the controller's 512-byte system-information sector:
// every field the station writes or reads, by its offset in the sector.
// Multi-byte numbers are big-endian (BE) unless marked LE. The station builds
// the sector (engine), the high format and the bad-block readers read it back
// (flash), and the file-system writer reads the zone flags (fat), so the
// layout sits on the ground floor.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvx::sysinfo {

inline constexpr std::size_t kSize = 512;

// --- signature and checksum ---
inline constexpr std::size_t kSignatureAt = 0;  // 8 bytes, kSignature
inline constexpr std::array<std::uint8_t, 8> kSignature = {0x5C, 0xC5, 0x5C, 0xC5,
                                                           0x5C, 0x5C, 0x5C, 0x5C};
inline constexpr std::size_t kChecksum = 8;  // LE word 2: XOR of the other 127 LE words
inline constexpr std::size_t kChecksumWord = kChecksum / 4;

// --- identity on USB and to INQUIRY ---
inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kHighSpeedDescriptor = 12;  // device descriptor, bcdUSB 2.00
inline constexpr std::size_t kFullSpeedDescriptor = 48;  // device descriptor, bcdUSB 1.10
inline constexpr std::size_t kLanguageDescriptor = 84;   // string descriptor 0, 4 bytes
inline constexpr std::size_t kManufacturerString = 120;  // string descriptor 1
inline constexpr std::size_t kProductString = 156;       // string descriptor 2
inline constexpr std::size_t kSerialString = 192;        // string descriptor 3
inline constexpr std::size_t kManufacturerChars = 8;
inline constexpr std::size_t kProductChars = 16;
inline constexpr std::size_t kSerialChars = 16;
// Low byte of the serial string's 16th character: the port character in the
// Auto serial mode.
inline constexpr std::size_t kSerialPortCharacter = kSerialString + 2 + 2 * (kSerialChars - 1);
// Standard INQUIRY data, 36 bytes, then a NUL. Offsets within it:
inline constexpr std::size_t kInquiry = 228;
inline constexpr std::size_t kInquiryPeripheral = kInquiry + 0;  // device type
inline constexpr std::size_t kInquiryRemovable = kInquiry + 1;   // 0x80: removable medium
inline constexpr std::size_t kInquiryVersion = kInquiry + 2;
inline constexpr std::size_t kInquiryResponseFormat = kInquiry + 3;
inline constexpr std::size_t kInquiryAdditionalLength = kInquiry + 4;
inline constexpr std::size_t kInquiryVendor = kInquiry + 8;     // 8 characters
inline constexpr std::size_t kInquiryProduct = kInquiry + 16;   // 16 characters
inline constexpr std::size_t kInquiryRevision = kInquiry + 32;  // 4 characters and a NUL
inline constexpr std::size_t kInquiryVendorChars = 8, kInquiryProductChars = 16;

// --- zones ---
inline constexpr std::size_t kVisibleZonesMinus1 = 272;
inline constexpr std::size_t kZoneOrder = 274;  // 2 bytes: the first and the second entry
inline constexpr std::size_t kZone0Kind = 277;  // bit 0: zone 0 is not a CD-ROM
inline constexpr int kZone0NotCdromBit = 0, kZone0KindBit1 = 1;
inline constexpr std::size_t kZoneDiskTypes = 281;  // one disk-type code per zone, 3 bytes
inline constexpr std::size_t kZone1First = 285;     // 4 bytes: first sector of zone 1
inline constexpr std::size_t kZone2First = 289;     // first sector of zone 2
inline constexpr std::size_t kZonesEnd = 293;       // sector after zone 2
// Sectors of each zone; 301 and 305 carry the capacity share of zone 0 or
// zone 1 instead when that zone's fixed size did not fit.
inline constexpr std::size_t kZoneSectors = 297;      // 3 x 4 bytes: zones 0, 1, 2
inline constexpr std::size_t kReservedSectors = 309;  // private zone and its record
inline constexpr std::size_t kCdromMode = 313;        // 2 when zone 0 is a CD-ROM, else 0
inline constexpr std::uint8_t kCdromModeValue = 2;
inline constexpr std::size_t kZoneFatSectors = 317;  // 3 x 2 bytes: FAT metadata per zone
// Flags of zones 0, 1 and 2 (325..327) and one more flag byte (328).
inline constexpr std::size_t kZoneFlags = 325;
inline constexpr std::size_t kZoneFlagBytes = 4;
inline constexpr int kReadProtectedBit = 0, kWriteProtectedBit = 1;
inline constexpr int kDidNotFitBit = 2;  // the zone's fixed size did not fit (zones 0 and 1)
inline constexpr std::uint8_t kDidNotFit = 1u << kDidNotFitBit;

inline constexpr std::size_t ZoneSectorsAt(std::size_t zone) {
  return kZoneSectors + 4 * zone;
}
inline constexpr std::size_t ZoneFatSectorsAt(std::size_t zone) {
  return kZoneFatSectors + 2 * zone;
}
inline constexpr std::size_t ZoneFlagsAt(std::size_t zone) {
  return kZoneFlags + zone;
}
inline constexpr std::size_t ZoneDiskTypeAt(std::size_t zone) {
  return kZoneDiskTypes + zone;
}

// Bytes the firmware expects with fixed values; what they mean is the
// firmware's business, they are written as they are.
inline constexpr std::size_t kFixed273 = 273;  // 0
inline constexpr std::size_t kFixed276 = 276;  // 3
inline constexpr std::size_t kFixed314 = 314;  // 3 bytes of 0
inline constexpr std::size_t kFixed366 = 366;  // 5
inline constexpr std::size_t kFixed367 = 367;  // 3 bytes of 0
inline constexpr std::size_t kFixed372 = 372;  // 0
inline constexpr std::size_t kFixed453 = 453;  // 0

// --- the flash parameter block: the flash type's controller blocks A and B
// (record bytes 44..91 and 92..171) copied in order, then overwritten below ---
inline constexpr std::size_t kFlashBlockA = 336;
inline constexpr std::size_t kFlashBlockB = 384;
inline constexpr std::size_t kFlashParameterBytes = 128;  // both blocks
// Mode flags (the flash type's flags A): bit 0 as the flash type has it,
// bit 1 the page mode, bit 3 cleared, bit 6 the 8-sector page mode of the
// final firmware.
inline constexpr std::size_t kModeFlags = 336;
inline constexpr int kModeBit0 = 0, kModePageBit = 1, kModeClearedBit = 3, kModeEightSectorBit = 6;
// Chip flags (the flash type's flags B): bit 0 two dies / several chips,
// bit 1 set for 8-sector large pages.
inline constexpr std::size_t kDoubleDieFlags = 337;
inline constexpr int kMultiChipBit = 0, kEightSectorLargePageBit = 1;
inline constexpr std::size_t kChipFlags2 = 338;  // bit 2: several chips
inline constexpr int kMultiChip2Bit = 2;
inline constexpr std::size_t kBlockPerChip = 339;         // 16-bit, the low bits
inline constexpr std::size_t kPagePerBlock = 341;         // 16-bit
inline constexpr std::size_t kSectorsPerBlock = 343;      // 16-bit, pages x sectors per page
inline constexpr std::size_t kSectorsPerPage = 345;       // 8-bit, the effective E
inline constexpr std::size_t kFlashSectorsPerPage = 346;  // the flash type's own
inline constexpr std::size_t kSectorsPerPageHigh = 347;   // 0
inline constexpr std::size_t kSectorsPerBlock2 = 348;     // 16-bit, the same again
inline constexpr std::size_t kSectorsPerBlock3 = 350;     // 16-bit, the same again
inline constexpr std::size_t kPageSectors = 357;          // 8 for large pages, else 4
inline constexpr std::size_t kLedCode = 388;
inline constexpr std::size_t kBlinkCode = 389;
// Scan flags (the flash type's jump flags 2): bit 0 a logical scan is
// pending, bits 2 and 3 set for 8-sector pages, bit 4 always set.
inline constexpr std::size_t kScanFlags = 391;
inline constexpr int kScanPendingBit = 0, kScanEightSectorBitA = 2, kScanEightSectorBitB = 3,
                     kScanAlwaysBit = 4;

// --- where the system area and the tables lie ---
inline constexpr std::size_t kSysBlock = 394;  // 16-bit
inline constexpr std::size_t kSysInfoPage = 396;
inline constexpr std::size_t kZoneInfoPage = 397;
inline constexpr std::size_t kTableBitmapPage = 398;
inline constexpr std::size_t kCodePages = 399;  // 10 bytes
inline constexpr std::size_t kCodePageSlots = 10;
inline constexpr std::size_t kCodePageCount = 409;
inline constexpr std::size_t kCodeSectors = 410;
inline constexpr std::size_t kTableBlockClass = 411;
inline constexpr std::size_t kZoneCountMinus1 = 412;
inline constexpr std::size_t kTableBlocks = 413;  // 10 x 16-bit
inline constexpr std::size_t kTableBlockSlots = 10;

// --- the system block's bad-page bitmap and the marks ---
inline constexpr std::size_t kSysBlockBitmap = 464;   // P / 8 bytes, see SysBlockBitmapOffset
inline constexpr std::size_t kBitmapValidMark = 480;  // LE 0x8888
inline constexpr std::size_t kRawBitmapMark = 482;    // LE 0x0728
inline constexpr std::size_t kCombinedMark = 484;     // LE 0x1688
inline constexpr std::size_t kMarksEnd = 486;         // first byte after the three marks
// The bitmap and the marks up to the end of the sector.
inline constexpr std::size_t kBitmapAndMarksBytes = kSize - kSysBlockBitmap;
inline constexpr std::uint16_t kBitmapValid = 0x8888;
inline constexpr std::uint16_t kRawBitmap = 0x0728;
inline constexpr std::uint16_t kCombined = 0x1688;

}  // namespace kvx::sysinfo
