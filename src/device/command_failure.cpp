/*
 * Turns a recorded CommandFailure into one sentence in the station's language. CommandFailureText
 * formats the opcode and then branches on the result's kind. A sense result is unpacked into key,
 * ASC and ASCQ, then named from SenseKeyName and kAscWords. A system result is matched against
 * errno values. Either way Fill puts the detail and opcode into the chosen pattern.
 * LastCommandFailureText reports a failure only when it was the context's latest sent command.
 */
#include "device/command_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/messages.h"

namespace kvx {
namespace {

// Keys not listed, such as 0x0 or 0x1, get the generic words; the caller adds the numbers in
// parentheses, so the key still appears in the text.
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

// Fixed two-digit upper-case hex: opcode 0xD5 gives "0xD5", six characters plus the terminator in
// eight bytes.
std::string Opcode(std::uint8_t opcode) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", opcode);
  return text;
}

// What happened to the command, each with %1 for the detail (the sense in
// words, the time-out, the host's error) and %2 for the command's opcode.
constexpr BuiltInText kAnswered{"%1 to command %2", "命令 %2 的应答：%1", "命令 %2 的回應：%1"};
constexpr BuiltInText kNoAnswer{"no answer within %1 s to command %2", "命令 %2 在 %1 秒内无应答",
                                "命令 %2 在 %1 秒內無回應"};
constexpr BuiltInText kWentAway{"the disk went away during command %2", "命令 %2 执行中磁盘已断开",
                                "命令 %2 執行中磁碟已斷開"};
constexpr BuiltInText kLinkReset{"the USB link was reset during command %2",
                                 "命令 %2 执行中 USB 连接被重置", "命令 %2 執行中 USB 連接被重置"};
constexpr BuiltInText kBusy{"the disk was busy for command %2", "磁盘忙，未执行命令 %2",
                            "磁碟忙，未執行命令 %2"};
constexpr BuiltInText kHostError{"host error %1 on command %2", "命令 %2 出现主机错误 %1",
                                 "命令 %2 出現主機錯誤 %1"};

// The pattern with its two place holders filled, each once, piece by piece
// (a "%2" inside the detail is text, not a place holder).
std::string Fill(const BuiltInText& pattern, Language language, const std::string& detail,
                 const std::string& command) {
  const std::string_view p = pattern.in(language);
  std::string out;
  for (std::size_t at = 0; at < p.size();) {
    // At the last character the two-byte compare sees a one-byte substring, which never equals a
    // place holder, so that character is copied as text.
    if (p.compare(at, 2, "%1") == 0) {
      out += detail;
      at += 2;
    } else if (p.compare(at, 2, "%2") == 0) {
      out += command;
      at += 2;
    } else {
      out += p[at++];
    }
  }
  return out;
}

}  // namespace

std::string CommandFailureText(const CommandFailure& f, Language language) {
  const std::string command = Opcode(f.opcode);
  // Every branch formats with the same language and opcode; the detail defaults to empty for
  // patterns without %1.
  const auto say = [&](const BuiltInText& pattern, const std::string& detail = {}) {
    return Fill(pattern, language, detail, command);
  };
  switch (KindOf(f.result)) {
    case ScsiResultKind::Good:
    case ScsiResultKind::Refused:
      // Good and refused commands are not failures, so the empty string tells the caller there is
      // nothing to report.
      return {};
    case ScsiResultKind::Sense: {
      // The sense result packs the key in bits 16..19, ASC in 8..15 and ASCQ in 0..7. For example,
      // 0x030C00 gives key 3, ASC 0x0C and ASCQ 0x00, and the text "MEDIUM ERROR, write error
      // (sense 3/0C/00)".
      const unsigned key = (unsigned(f.result) >> 16) & 0x0F;
      const unsigned asc = (unsigned(f.result) >> 8) & 0xFF;
      const unsigned ascq = unsigned(f.result) & 0xFF;
      std::string text = SenseKeyName(key);
      for (const AscWords& w : kAscWords)
        if (w.asc == asc && w.ascq == ascq) text += std::string(", ") + w.words;
      // The longest possible output, " (sense F/FF/FF)", is 16 characters, within the 24-byte
      // buffer.
      char numbers[24];
      std::snprintf(numbers, sizeof numbers, " (sense %X/%02X/%02X)", key, asc, ascq);
      return say(kAnswered, text + numbers);
    }
    case ScsiResultKind::System:
      break;
  }
  // Reached only for system results, where the result is the errno value itself.
  switch (f.result) {
    case ETIMEDOUT:
      return say(kNoAnswer, std::to_string(f.timeoutSeconds));
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case EBADF:
      return say(kWentAway);
    case ECONNRESET:
    case ENOLINK:
      return say(kLinkReset);
    case EBUSY:
      return say(kBusy);
    default: {
      // The errno's name (safe from any thread) and the system's own text.
      const char* name = strerrorname_np(f.result);
      const std::string desc = SystemErrorText(f.result);
      // strerrorname_np gives null for a value it does not know, so the number is used as the
      // name.
      std::string text = name ? name : std::to_string(f.result);
      if (!desc.empty()) text += " (" + desc + ")";
      return say(kHostError, text);
    }
  }
}

std::string LastCommandFailureText(const CommandContext& ctx, Language language) {
  // A failure followed by more sent commands has a number below sent and is not reported; a result
  // of 0 means none is recorded.
  if (ctx.lastFailure.result == 0 || ctx.lastFailure.number != ctx.sent) return {};
  return CommandFailureText(ctx.lastFailure, language);
}

}  // namespace kvx
