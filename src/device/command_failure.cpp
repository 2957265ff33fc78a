#include "device/command_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/messages.h"

namespace kvx {
namespace {

const char* SenseKeyName(unsigned key) {
  switch (key) {
    case 0x2:
      return "NOT READY";
    case 0x3:
      return "MEDIUM ERROR";
    case 0x4:
      return "HARDWARE ERROR";
    case 0x5:
      return "ILLEGAL REQUEST";
    case 0x6:
      return "UNIT ATTENTION";
    case 0x7:
      return "DATA PROTECT";
    case 0x8:
      return "BLANK CHECK";
    case 0x9:
      return "VENDOR SPECIFIC";
    case 0xA:
      return "COPY ABORTED";
    case 0xB:
      return "ABORTED COMMAND";
    case 0xD:
      return "VOLUME OVERFLOW";
    case 0xE:
      return "MISCOMPARE";
    default:
      return "SENSE KEY";
  }
}

struct AscWords {
  unsigned asc, ascq;
  const char* words;
};

// The additional sense codes a flash disk's controller commonly answers
// with (SPC/SBC); others are given by their numbers only.
constexpr AscWords kAscWords[] = {
    {0x03, 0x00, "write fault"},
    {0x04, 0x00, "not ready"},
    {0x0C, 0x00, "write error"},
    {0x11, 0x00, "unrecovered read error"},
    {0x1A, 0x00, "parameter list length error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x00, "logical block address out of range"},
    {0x24, 0x00, "invalid field in the command"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in the parameter list"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "medium changed"},
    {0x29, 0x00, "power on or reset"},
    {0x3A, 0x00, "medium not present"},
    {0x44, 0x00, "internal target failure"},
    {0x51, 0x00, "erase failure"},
};

std::string Opcode(std::uint8_t opcode) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", opcode);
  return text;
}

}  // namespace

std::string CommandFailureText(const CommandFailure& f) {
  const std::string command = "command " + Opcode(f.opcode);
  switch (KindOf(f.result)) {
    case ScsiResultKind::Good:
    case ScsiResultKind::Refused:
      return {};
    case ScsiResultKind::Sense: {
      const unsigned key = (unsigned(f.result) >> 16) & 0x0F;
      const unsigned asc = (unsigned(f.result) >> 8) & 0xFF;
      const unsigned ascq = unsigned(f.result) & 0xFF;
      std::string text = SenseKeyName(key);
      for (const AscWords& w : kAscWords)
        if (w.asc == asc && w.ascq == ascq) text += std::string(", ") + w.words;
      char numbers[24];
      std::snprintf(numbers, sizeof numbers, " (sense %X/%02X/%02X)", key, asc, ascq);
      return text + numbers + " to " + command;
    }
    case ScsiResultKind::System:
      break;
  }
  switch (f.result) {
    case ETIMEDOUT:
      return "no answer within " + std::to_string(f.timeoutSeconds) + " s to " + command;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case EBADF:
      return "the disk went away during " + command;
    case ECONNRESET:
    case ENOLINK:
      return "the USB link was reset during " + command;
    case EBUSY:
      return "the disk was busy for " + command;
    default: {
      // The errno's name (safe from any thread) and the system's own text.
      const char* name = strerrorname_np(f.result);
      const std::string desc = SystemErrorText(f.result);
      std::string text = "host error ";
      text += name ? name : std::to_string(f.result);
      if (!desc.empty()) text += " (" + desc + ")";
      return text + " on " + command;
    }
  }
}

std::string LastCommandFailureText(const CommandContext& ctx) {
  if (ctx.lastFailure.result == 0 || ctx.lastFailure.number != ctx.sent) return {};
  return CommandFailureText(ctx.lastFailure);
}

}  // namespace kvx
