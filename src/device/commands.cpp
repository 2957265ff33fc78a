/*
 * Builds and sends the controller's standard and vendor commands. Each public builder first checks
 * through CanSend that there is an opened handle, a transport and a big enough buffer. It then
 * fills a zeroed Cdb and passes it to Send with the direction, length and timeout. Send is the
 * single caller of the transport: it counts commands in ctx.sent and records sense or system
 * failures in ctx.lastFailure, which command_failure.cpp turns into text. Refused commands return
 * before Send, so they are neither counted nor recorded. The Make*Cdb helpers and DecodeFlashId
 * touch no device.
 */
#include "device/commands.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"

namespace kvx {
namespace {

// Timeouts are in seconds; they are passed to the transport and kept in the failure record for the
// "no answer within N s" text.
constexpr std::uint32_t kEraseTimeout = 60;
constexpr std::uint32_t kInfoTimeout = 10;
constexpr std::uint32_t kFlashIdTimeout = 10;
constexpr std::uint32_t kDownloadTimeout = 5;
constexpr std::uint32_t kScanTimeout = 60;
constexpr std::uint32_t kPatternTimeout = 10;
constexpr std::uint32_t kMaxEraseCount = 512;  // the answer buffer holds 512 bytes
constexpr std::uint8_t kMaxFlashIdLength = 32;
constexpr std::uint32_t kPatternAnswerBytes = 8;

// True when the command may go out: an opened handle, a transport, and a
// buffer that holds the whole data phase.
bool CanSend(const CommandContext& ctx, DeviceHandle h, std::size_t bufferSize,
             std::uint64_t length) {
  // A zero length passes with any buffer size; EraseBlocks uses this to check only the handle and
  // the transport.
  return h != kNeverOpened && ctx.transport != nullptr && bufferSize >= length;
}

ScsiResult Send(CommandContext& ctx, DataDirection dir, DeviceHandle h, const Cdb& cdb,
                const void* buffer, std::uint32_t length, std::uint8_t lun,
                std::uint32_t timeout) {
  // The transport takes a mutable pointer for both directions; data-out
  // buffers are only read.
  const ScsiResult r =
      ctx.transport->send(dir, h, cdb, const_cast<void*>(buffer), length, lun, timeout);
  // Counting before recording makes the failure's number equal to ctx.sent right after this call,
  // which is what LastCommandFailureText compares.
  ++ctx.sent;
  const ScsiResultKind kind = KindOf(r);
  // Only failures overwrite lastFailure; a good result leaves an earlier failure in place, and the
  // sent count then shows it was not the last command.
  if (kind == ScsiResultKind::Sense || kind == ScsiResultKind::System)
    ctx.lastFailure = {r, cdb[0], timeout, ctx.sent};
  return r;
}

}  // namespace

std::uint8_t SectorCountByte(std::uint32_t byteCount) {
  // Bytes are rounded up to 512-byte sectors in 64 bits, so a byteCount near UINT32_MAX cannot
  // wrap. For example, 1000 bytes give 2. Both 0 bytes and 131072 bytes (256 sectors) give 0 mod
  // 256 and are sent as 1.
  const std::uint32_t sectors = (std::uint64_t(byteCount) + 511) / 512;
  const auto b = std::uint8_t(sectors % 256);
  return b == 0 ? 1 : b;
}

std::uint32_t FirmwareScanReplyLength(std::uint8_t pages) {
  // For example, 20 pages give 27/8 = 3 bytes, and 8 pages give 1 byte, which is raised to 2.
  return std::max<std::uint32_t>(2, (std::uint32_t(pages) + 7) / 8);
}

Cdb MakeRead10Cdb(std::uint8_t opcode, std::uint32_t lba, std::uint32_t bytes) {
  Cdb c{};
  c[0] = opcode;
  // The LBA goes in bytes 2..5 and the count byte at 8; DiskWrite reuses this layout with its own
  // opcode.
  PutBe32(c, 2, lba);
  c[8] = SectorCountByte(bytes);
  return c;
}

ScsiResult DiskRead(CommandContext& ctx, DeviceHandle h, std::uint32_t lba, std::uint32_t bytes,
                    std::span<std::uint8_t> buffer, std::uint8_t lun, std::uint32_t timeout_s) {
  if (!CanSend(ctx, h, buffer.size(), bytes)) return kCommandRefused;
  return Send(ctx, DataDirection::In, h, MakeRead10Cdb(op::kRead10, lba, bytes), buffer.data(),
              bytes, lun, timeout_s);
}

ScsiResult DiskWrite(CommandContext& ctx, DeviceHandle h, std::uint32_t lba, std::uint32_t bytes,
                     std::span<const std::uint8_t> buffer, std::uint8_t lun,
                     std::uint32_t timeout_s) {
  if (!CanSend(ctx, h, buffer.size(), bytes)) return kCommandRefused;
  return Send(ctx, DataDirection::Out, h, MakeRead10Cdb(op::kWrite10, lba, bytes), buffer.data(),
              bytes, lun, timeout_s);
}

namespace {
Cdb RawPageCdb(std::uint8_t opcode, std::uint8_t chip, std::uint32_t sectorAddress) {
  Cdb c{};
  c[0] = opcode;
  PutBe32(c, 1, sectorAddress);
  c[5] = chip;
  return c;
}
}  // namespace

ScsiResult ReadPagesWithSpare(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                              std::uint32_t sectorAddress, std::uint32_t pages,
                              std::uint32_t sectorsPerPage, std::span<std::uint8_t> buffer,
                              std::uint32_t timeout_s) {
  // The length is computed in 64 bits and refused above UINT32_MAX because the transport length is
  // 32-bit; for example, 2 pages of 4 sectors need 2*4*528 = 4224 bytes.
  const std::uint64_t length = std::uint64_t(pages) * sectorsPerPage * kRawSectorBytes;
  if (length > UINT32_MAX || !CanSend(ctx, h, buffer.size(), length)) return kCommandRefused;
  return Send(ctx, DataDirection::In, h, RawPageCdb(op::kReadPagesWithSpare, chip, sectorAddress),
              buffer.data(), std::uint32_t(length), 0, timeout_s);
}

ScsiResult WritePagesWithSpare(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                               std::uint32_t sectorAddress, std::uint32_t pages,
                               std::uint32_t sectorsPerPage, std::span<const std::uint8_t> buffer,
                               std::uint32_t timeout_s) {
  const std::uint64_t length = std::uint64_t(pages) * sectorsPerPage * kRawSectorBytes;
  if (length > UINT32_MAX || !CanSend(ctx, h, buffer.size(), length)) return kCommandRefused;
  return Send(ctx, DataDirection::Out, h,
              RawPageCdb(op::kWritePagesWithSpare, chip, sectorAddress), buffer.data(),
              std::uint32_t(length), 0, timeout_s);
}

ScsiResult EraseBlocks(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                       std::uint32_t firstBlock, std::uint32_t count) {
  std::array<std::uint8_t, kMaxEraseCount> answer{};
  // The local 512-byte answer is always large enough, so CanSend is given length 0 and only the
  // count limit, handle and transport are checked; the answer is discarded.
  if (count > kMaxEraseCount || !CanSend(ctx, h, answer.size(), 0)) return kCommandRefused;
  Cdb c{};
  c[0] = op::kEraseBlocks;
  PutBe32(c, 1, firstBlock);
  PutBe32(c, 5, count);
  c[9] = chip;
  // The data-in length follows the block count, with at least 2 bytes: count 0 or 1 reads 2 bytes,
  // and count 300 reads 300.
  const std::uint32_t length = count <= 1 ? 2 : count;
  return Send(ctx, DataDirection::In, h, c, answer.data(), length, 0, kEraseTimeout);
}

ScsiResult ReadControllerInfo(CommandContext& ctx, DeviceHandle h) {
  if (!CanSend(ctx, h, ctx.reply.size(), ctx.reply.size())) return kCommandRefused;
  Cdb c{};
  c[0] = op::kReadControllerInfo;
  return Send(ctx, DataDirection::In, h, c, ctx.reply.data(), std::uint32_t(ctx.reply.size()), 0,
              kInfoTimeout);
}

ScsiResult ReadSectors(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                       std::uint32_t sectorAddress, std::uint8_t count,
                       std::span<std::uint8_t> buffer, std::uint32_t timeout_s,
                       std::uint8_t option) {
  // count is one byte, so at most 255 sectors (130560 bytes); count 0 sends a zero-length command.
  const std::uint32_t length = std::uint32_t(count) * kSectorBytes;
  if (!CanSend(ctx, h, buffer.size(), length)) return kCommandRefused;
  Cdb c{};
  c[0] = op::kReadSectors;
  PutBe32(c, 1, sectorAddress);
  c[5] = count;
  c[6] = chip;
  c[7] = option;
  return Send(ctx, DataDirection::In, h, c, buffer.data(), length, 0, timeout_s);
}

ScsiResult WriteSectors(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                        std::uint32_t sectorAddress, std::uint8_t count, std::uint8_t destHigh,
                        std::uint8_t destLow, std::span<const std::uint8_t> buffer,
                        std::uint32_t timeout_s, WriteExtra extra) {
  const std::uint32_t length = std::uint32_t(count) * kSectorBytes;
  if (!CanSend(ctx, h, buffer.size(), length)) return kCommandRefused;
  Cdb c{};
  c[0] = op::kWriteSectors;
  PutBe32(c, 1, sectorAddress);
  c[5] = count;
  c[6] = chip;
  // Two nibbles make byte 7: destHigh 1 with destLow 0 gives 0x10 (kDestConfigTable), and destHigh
  // 0 with destLow 1 gives 0x01 (kDestFlash).
  c[7] = std::uint8_t((destHigh << 4) + destLow);
  c[8] = extra.b8;
  c[9] = extra.b9;
  c[10] = extra.b10;
  return Send(ctx, DataDirection::Out, h, c, buffer.data(), length, 0, timeout_s);
}

FlashIdReply DecodeFlashId(std::span<const std::uint8_t> reply, std::uint8_t length,
                           std::uint8_t mode) {
  // Indexes beyond the span read as 0, so a short reply decodes without reading past its end.
  auto r = [&](std::size_t i) -> std::uint32_t { return i < reply.size() ? reply[i] : 0; };
  FlashIdReply ids;
  if (mode == 2) {
    // In plain mode the first four bytes, the first one most significant, form id0, and id1 stays
    // 0.
    ids.id0 = (r(0) << 24) | (r(1) << 16) | (r(2) << 8) | r(3);
  } else if (!(r(0) == r(2) && r(2) == r(4) && r(4) == r(6))) {
    // Each length threshold adds one byte pair: length 1 or 2 uses only bytes 6 and 7, and a
    // length above 6 uses all eight.
    if (length > 0) ids.id0 |= r(6), ids.id1 |= r(7);
    if (length > 2) ids.id0 |= r(4) << 8, ids.id1 |= r(5) << 8;
    if (length > 4) ids.id0 |= r(2) << 16, ids.id1 |= r(3) << 16;
    if (length > 6) ids.id0 |= r(0) << 24, ids.id1 |= r(1) << 24;
  }
  // This applies in both modes: equal odd bytes mean lane 1 carried no ID, so id1 is cleared.
  if (r(1) == r(3) && r(3) == r(5) && r(5) == r(7)) ids.id1 = 0;
  return ids;
}

ScsiResult ReadFlashId(CommandContext& ctx, DeviceHandle h, std::uint8_t chip,
                       std::uint8_t flashCommand, std::uint8_t length, std::uint8_t mode,
                       std::uint8_t byte5, std::uint8_t byte6, FlashIdReply& ids) {
  std::array<std::uint8_t, kMaxFlashIdLength> reply{};
  ids = {};
  if (length > kMaxFlashIdLength || !CanSend(ctx, h, reply.size(), length)) return kCommandRefused;
  Cdb c{};
  c[0] = op::kReadFlashId;
  c[1] = chip;
  c[2] = flashCommand;
  c[3] = length;
  c[4] = mode;
  c[5] = byte5;
  c[6] = byte6;
  const ScsiResult result =
      Send(ctx, DataDirection::In, h, c, reply.data(), length, 0, kFlashIdTimeout);
  // The reply starts zeroed, so a failed or short transfer decodes from the bytes that arrived
  // plus zeros.
  ids = DecodeFlashId(reply, length, mode);
  return result;
}

ScsiResult DownloadCode(CommandContext& ctx, DeviceHandle h, std::uint8_t codeKind,
                        std::uint8_t sectors, std::span<const std::uint8_t> buffer) {
  const std::uint32_t length = std::uint32_t(sectors) * kSectorBytes;
  if (!CanSend(ctx, h, buffer.size(), length)) return kCommandRefused;
  Cdb c{};
  c[0] = op::kDownloadCode;
  c[1] = codeKind;
  c[3] = 1;
  return Send(ctx, DataDirection::Out, h, c, buffer.data(), length, 0, kDownloadTimeout);
}

Cdb MakeFirmwareScanCdb(const FirmwareScanArgs& a) {
  Cdb c{};
  c[0] = op::kFirmwareScan;
  PutBe32(c, 1, a.firstPage);
  c[5] = a.pages;
  const std::uint8_t ecc = std::min(a.eccLevel, kMaxEccLevel);
  // Byte 6 packs pass in bits 7..5, the clamped ECC level in bits 4..2 and invert in bit 0. For
  // example, pass 2, ECC 9 (clamped to 7) and invert 1 give 0x40 | 0x1C | 0x01 = 0x5D.
  c[6] = std::uint8_t(((a.pass & 0x07) << 5) | (ecc << 2) | (a.invert & 0x01));
  c[7] = a.chip;
  // The two seeds use opposite byte orders: seedA is least significant byte first in bytes 8..11,
  // and seedB is most significant byte first in bytes 12..15.
  PutLe32(c, 8, a.seedA);
  PutBe32(c, 12, a.seedB);
  return c;
}

ScsiResult FirmwareScan(CommandContext& ctx, DeviceHandle h, const FirmwareScanArgs& args,
                        std::span<std::uint8_t> bitmap) {
  const std::uint32_t length = FirmwareScanReplyLength(args.pages);
  if (!CanSend(ctx, h, bitmap.size(), length)) return kCommandRefused;
  return Send(ctx, DataDirection::In, h, MakeFirmwareScanCdb(args), bitmap.data(), length, 0,
              kScanTimeout);
}

namespace {
Cdb PatternCdb(std::uint8_t opcode, std::uint32_t lba, std::uint32_t bytes) {
  Cdb c = MakeRead10Cdb(opcode, lba, bytes);
  c[15] = 4;
  return c;
}
}  // namespace

ScsiResult LogicalPatternCheck(CommandContext& ctx, DeviceHandle h, std::uint32_t lba,
                               std::uint32_t bytes, std::span<std::uint8_t> answer) {
  // Only the 8-byte answer is transferred; `bytes` reaches the device only through the CDB's
  // sector count byte.
  if (!CanSend(ctx, h, answer.size(), kPatternAnswerBytes)) return 0;
  return Send(ctx, DataDirection::In, h, PatternCdb(op::kLogicalPatternCheck, lba, bytes),
              answer.data(), kPatternAnswerBytes, 0, kPatternTimeout);
}

ScsiResult LogicalPatternFill(CommandContext& ctx, DeviceHandle h, std::uint32_t lba,
                              std::uint32_t bytes, std::span<std::uint8_t> answer) {
  if (!CanSend(ctx, h, answer.size(), kPatternAnswerBytes)) return kCommandRefused;
  return Send(ctx, DataDirection::In, h, PatternCdb(op::kLogicalPatternFill, lba, bytes),
              answer.data(), kPatternAnswerBytes, 0, kPatternTimeout);
}

}  // namespace kvx
