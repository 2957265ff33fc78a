/*
 * Implements the debug page's raw flash actions, plus the helpers they share: decimal field
 * parsing and a hex dump of 16 bytes per line that can be formatted and parsed back. Each of the
 * five actions and checks first tries the station's control lock without waiting. check then
 * validates the port (in range, idle, present, identified, usable geometry) and the chip and block
 * text. prepare also opens the port's device handle when it is closed. The actions then consult
 * the stop flag and send one command, building the result text from describe, ResultText and
 * hostFailure.
 */
#include "engine/debug_tools.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "device/command_failure.h"
#include "device/commands.h"
#include "engine/port_records.h"
#include "engine/report/job_summary.h"
#include "engine/station.h"

namespace kvx {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole view must be consumed, so trailing text such as "1G" fails, and so does a "0x" prefix,
// since parsing stops at the 'x'. Values above 32 bits fail with an out-of-range error.
std::optional<std::uint32_t> ParseHexNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Uppercase digits, zero-padded to at least `width`; a wider value prints in full, so Hex(0x12345,
// 4) gives "12345".
std::string Hex(std::uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The result in decimal and then as eight hex digits of its bit pattern, e.g. "5 (0x00000005)".
std::string ResultText(ScsiResult r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d (0x%08X)", r, static_cast<std::uint32_t>(r));
  return buf;
}

// Every action and check while a port refresh holds the control lock.
DebugResult RefreshRefusal() {
  return {false, "The ports are being refreshed; try again in a moment."};
}

}  // namespace

// Trimming first allows blanks around the digits. A sign, a hex digit or a value above 4294967295
// leaves the parse short or out of range, which gives nothing.
std::optional<std::uint32_t> ParseDecimalField(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string FormatHexDump(std::span<const std::uint8_t> bytes) {
  std::string out;
  // About three characters per byte in the hex part and one in the character column, plus the
  // offset and marks of each line. For a 2112-byte page that is 8448 + 1320 = 9768.
  out.reserve(bytes.size() * 4 + bytes.size() / 16 * 10);
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    const std::span<const std::uint8_t> row =
        bytes.subspan(line, std::min<std::size_t>(16, bytes.size() - line));
    // Lines are separated, not terminated: the dump has no trailing newline.
    if (line) out += '\n';
    out += Hex(std::uint32_t(line), 4) + ":";
    for (const std::uint8_t b : row) out += ' ' + Hex(b, 2);
    // A short last line keeps its column under the others.
    out.append((16 - row.size()) * 3, ' ');
    out += "  " + std::string(1, kHexDumpColumnMark);
    // Only 0x20 to 0x7E print as themselves.
    for (const std::uint8_t b : row) out += b >= 0x20 && b < 0x7F ? char(b) : '.';
    out += kHexDumpColumnMark;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ParseHexDump(std::string_view text, std::size_t size,
                                                      std::string& error) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties the text and ends the loop after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    const std::string where = "Line " + std::to_string(lineNo) + ": ";
    // The character column is the dump's own echo of the bytes: it is left
    // out, so an edited byte counts even where its column was not updated.
    line = Trim(line.substr(0, line.find(kHexDumpColumnMark)));
    // Only the first colon matters; a line without one is read as bytes alone.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view offsetText = Trim(line.substr(0, colon));
      const auto offset = ParseHexNumber(offsetText);
      if (!offset) {
        error = where + Quoted(offsetText) + " is not a hexadecimal offset.";
        return std::nullopt;
      }
      // The offset must equal the count of bytes parsed so far. If the first line holds only 15
      // bytes, a line starting "0010:" fails, because it follows byte 000F.
      if (*offset != bytes.size()) {
        error = where + "it says offset " + Hex(*offset, 4) + " but follows byte " +
                Hex(std::uint32_t(bytes.size()), 4) + ": a byte was added or removed above it.";
        return std::nullopt;
      }
      line = line.substr(colon + 1);
    }
    while (true) {
      line = Trim(line);
      if (line.empty()) break;
      std::size_t n = 0;
      while (n < line.size() && !std::isspace(static_cast<unsigned char>(line[n]))) ++n;
      const std::string_view token = line.substr(0, n);
      line.remove_prefix(n);
      // Tokens longer than two characters are refused before parsing, so "0FF" and "100" fail,
      // while a single digit such as "A" reads as 0x0A.
      const auto value = token.size() <= 2 ? ParseHexNumber(token) : std::nullopt;
      if (!value) {
        error = where + Quoted(token) + " is not a hexadecimal byte (00 to FF).";
        return std::nullopt;
      }
      bytes.push_back(std::uint8_t(*value));
    }
  }
  // An empty text yields zero bytes and fails here unless `size` is zero.
  if (bytes.size() != size) {
    error = "The view holds " + std::to_string(bytes.size()) + " bytes; a page takes " +
            std::to_string(size) + ".";
    return std::nullopt;
  }
  return bytes;
}

std::optional<DebugResult> DebugTools::stopped() const {
  // Without a stop flag, nothing is ever reported as stopped.
  if (!stop_ || !stop_->load()) return std::nullopt;
  return DebugResult{false, "Stopped: nothing was sent to " + portName() + "."};
}

std::string DebugTools::hostFailure(ScsiResult r) {
  // A packed sense is the disk's own answer; the result says it all.
  if (KindOf(r) != ScsiResultKind::System) return {};
  const std::string words =
      LastCommandFailureText(station_.commands(port_), station_.messages().language());
  return words.empty() ? std::string() : " (" + words + ")";
}

std::string DebugTools::describe(const Target& t) const {
  return "chip " + std::to_string(t.chip) + " block " + std::to_string(t.block) + " of " +
         portName();
}

std::string DebugTools::portName() const {
  return SlotName(port_);
}

std::optional<DebugGeometry> DebugTools::geometryLocked(std::string& why) {
  // The range is tested before PortRecords::Of, which looks the record up by this index.
  if (port_ < 0 || port_ >= kPortCount) {
    why = "The station has no " + portName() + ".";
    return std::nullopt;
  }
  const FORMATINFO& rec = PortRecords::Of(station_, port_);
  // A busy port's record belongs to its worker, so presence and identity are read only after this
  // check.
  if (station_.busy(port_)) {
    why = portName() + " is busy with a job: stop it or wait until it ends.";
    return std::nullopt;
  }
  if (rec.Present.load() == 0 || rec.DevicePath.empty()) {
    why = "No disk in " + portName() + ".";
    return std::nullopt;
  }
  // The index is bounded before flashTypeRecord uses it.
  if (rec.FlashTypeIndex < 0 || rec.FlashTypeIndex >= int(ConfigImage::kFlashTypeCount) ||
      rec.ChipCount == 0) {
    why = "The disk in " + portName() + " is not identified: no flash type matches it.";
    return std::nullopt;
  }
  const ConstFlashTypeRecord ft =
      std::as_const(station_.config()).flashTypeRecord(std::size_t(rec.FlashTypeIndex));
  DebugGeometry g{rec.ChipCount, ft.BlockPerChip(), ft.PagePerBlock(), ft.SectorPerPage()};
  // Every sector of a chip must have a 32-bit address (the command's field).
  const std::uint64_t sectorsPerChip =
      std::uint64_t(g.blocksPerChip) * g.pagesPerBlock * g.sectorsPerPage;
  if (g.blocksPerChip == 0 || g.pagesPerBlock == 0 || g.sectorsPerPage == 0 ||
      g.sectorsPerPage > kMaxSectorsPerPage || sectorsPerChip > 0x100000000ull) {
    why = "The flash type of " + portName() + " has no usable geometry (" +
          std::to_string(g.blocksPerChip) + " blocks per chip, " + std::to_string(g.pagesPerBlock) +
          " pages per block, " + std::to_string(g.sectorsPerPage) + " sectors per page).";
    return std::nullopt;
  }
  return g;
}

std::optional<DebugTools::Target> DebugTools::check(std::string_view chipText,
                                                    std::string_view blockText, std::string& why) {
  auto geo = geometryLocked(why);
  if (!geo) return std::nullopt;
  const auto chip = ParseDecimalField(chipText);
  if (!chip) {
    why = "Chip " + Quoted(chipText) + " is not a decimal number.";
    return std::nullopt;
  }
  const auto block = ParseDecimalField(blockText);
  if (!block) {
    why = "Block " + Quoted(blockText) + " is not a decimal number.";
    return std::nullopt;
  }
  // Both numbers are checked against the geometry that was just read, so an address is valid for
  // the disk as it is now.
  if (*chip >= geo->chips) {
    why = "Chip " + std::to_string(*chip) + " does not exist: the disk has " +
          std::to_string(geo->chips) + " chip(s), 0 to " + std::to_string(geo->chips - 1) + ".";
    return std::nullopt;
  }
  if (*block >= geo->blocksPerChip) {
    why = "Block " + std::to_string(*block) + " does not exist: a chip has " +
          std::to_string(geo->blocksPerChip) + " blocks, 0 to " +
          std::to_string(geo->blocksPerChip - 1) + ".";
    return std::nullopt;
  }
  // The handle stays invalid; only prepare fills it in.
  return Target{kInvalidHandle, *geo, std::uint8_t(*chip), *block};
}

std::optional<DebugTools::Target> DebugTools::prepare(std::string_view chipText,
                                                      std::string_view blockText,
                                                      std::string& why) {
  auto t = check(chipText, blockText, why);
  if (!t) return std::nullopt;
  FORMATINFO& rec = PortRecords::Of(station_, port_);
  // An already open handle is reused as it is.
  if (!IsOpen(rec.hDevice)) {
    // The handle stays with the port, as one opened by a refresh would.
    rec.hDevice = station_.devices().open(rec.DevicePath);
    if (!IsOpen(rec.hDevice)) {
      // A failed open leaves the record with the invalid handle, not whatever value open returned.
      rec.hDevice = kInvalidHandle;
      why = "The disk in " + portName() + " (" + rec.DevicePath + ") could not be opened.";
      return std::nullopt;
    }
  }
  t->handle = rec.hDevice;
  return t;
}

DebugResult DebugTools::ReadPage(std::string_view chipText, std::string_view blockText,
                                 std::vector<std::uint8_t>& page) {
  // The lock stays held until return, so it also covers the command itself and its answer.
  const std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) return RefreshRefusal();
  std::string why;
  const auto t = prepare(chipText, blockText, why);
  if (!t) return {false, why};
  // The stop flag is read after prepare, so the handle may already be open even though nothing is
  // sent.
  if (auto s = stopped()) return *s;
  // The read goes into a zeroed local buffer, and `page` is replaced only on success.
  std::vector<std::uint8_t> buffer(t->geo.rawPageBytes(), 0);
  const std::string what =
      describe(*t) + " (sector address " + std::to_string(t->sectorAddress()) + ")";
  // One page from the block's first sector, all sectorsPerPage sectors with their spare bytes,
  // within the debug timeout.
  const ScsiResult r =
      ReadPagesWithSpare(station_.commands(port_), t->handle, t->chip, t->sectorAddress(), 1,
                         t->geo.sectorsPerPage, buffer, kDebugCommandTimeoutS);
  if (r != 0)
    return {false, "Reading " + what + " failed: result " + ResultText(r) + hostFailure(r) + "."};
  page = std::move(buffer);
  return {true, "Read " + what + ": " + std::to_string(page.size()) + " bytes."};
}

DebugResult DebugTools::WritePage(std::string_view chipText, std::string_view blockText,
                                  std::string_view hexDump) {
  const std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) return RefreshRefusal();
  std::string why;
  const auto t = prepare(chipText, blockText, why);
  if (!t) return {false, why};
  // The dump is parsed after prepare, so a malformed dump can still leave a newly opened handle
  // with the port.
  const auto bytes = ParseHexDump(hexDump, t->geo.rawPageBytes(), why);
  if (!bytes) return {false, "Nothing written. " + why};
  if (auto s = stopped()) return *s;
  const std::string what =
      describe(*t) + " (sector address " + std::to_string(t->sectorAddress()) + ")";
  const ScsiResult r =
      WritePagesWithSpare(station_.commands(port_), t->handle, t->chip, t->sectorAddress(), 1,
                          t->geo.sectorsPerPage, *bytes, kDebugCommandTimeoutS);
  if (r != 0)
    return {false, "Writing " + what + " failed: result " + ResultText(r) + hostFailure(r) + "."};
  return {true, "Wrote " + std::to_string(bytes->size()) + " bytes to " + what + "."};
}

DebugResult DebugTools::EraseBlock(std::string_view chipText, std::string_view blockText) {
  const std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) return RefreshRefusal();
  std::string why;
  const auto t = prepare(chipText, blockText, why);
  if (!t) return {false, why};
  if (auto s = stopped()) return *s;
  const std::string what = describe(*t);
  // Erasing is addressed by block number, not by sector address.
  const ScsiResult r = EraseBlocks(station_.commands(port_), t->handle, t->chip, t->block, 1);
  if (r != 0)
    return {false, "Erasing " + what + " failed: result " + ResultText(r) + hostFailure(r) + "."};
  return {true, "Erased " + what + "."};
}

DebugResult DebugTools::CheckWrite(std::string_view chipText, std::string_view blockText,
                                   std::string_view hexDump) {
  const std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) return RefreshRefusal();
  std::string why;
  // check rather than prepare, so a check never opens the device.
  const auto t = check(chipText, blockText, why);
  if (!t) return {false, why};
  if (!ParseHexDump(hexDump, t->geo.rawPageBytes(), why)) return {false, "Nothing written. " + why};
  // An empty text on success is how the page tells "would go out" from a refusal.
  return {true, {}};
}

DebugResult DebugTools::CheckErase(std::string_view chipText, std::string_view blockText) {
  const std::unique_lock lock = station_.tryControlLock();
  if (!lock.owns_lock()) return RefreshRefusal();
  std::string why;
  if (!check(chipText, blockText, why)) return {false, why};
  return {true, {}};
}

}  // namespace kvx
