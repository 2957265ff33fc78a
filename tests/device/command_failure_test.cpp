// What a failed job says the transport saw: one text per kind of answer.
#include "device/command_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvx {
namespace {

TEST(CommandFailure, EachKindOfAnswerIsWordedWithItsCommand) {
  struct Case {
    ScsiResult result;
    std::uint8_t opcode;
    std::uint32_t timeout;
    const char* text;
  } cases[] = {
      {PackSense(3, 0x0C, 0x00), 0xD5, 30,
       "MEDIUM ERROR, write error (sense 3/0C/00) to command 0xD5"},
      {PackSense(4, 0x44, 0x00), 0xD7, 30,
       "HARDWARE ERROR, internal target failure (sense 4/44/00) to command 0xD7"},
      {PackSense(5, 0x24, 0x00), 0xD3, 30,
       "ILLEGAL REQUEST, invalid field in the command (sense 5/24/00) to command 0xD3"},
      {PackSense(2, 0x3A, 0x00), 0x28, 30,
       "NOT READY, medium not present (sense 2/3A/00) to command 0x28"},
      // A code without words keeps its numbers.
      {PackSense(0xB, 0x47, 0x03), 0xD2, 30, "ABORTED COMMAND (sense B/47/03) to command 0xD2"},
      {ETIMEDOUT, 0xDA, 60, "no answer within 60 s to command 0xDA"},
      {ENODEV, 0xD4, 30, "the disk went away during command 0xD4"},
      {ECONNRESET, 0xD1, 30, "the USB link was reset during command 0xD1"},
      {EBUSY, 0xD0, 30, "the disk was busy for command 0xD0"},
      {EIO, 0x2A, 30, "host error EIO (Input/output error) on command 0x2A"},
      // Nothing was sent, or nothing failed: nothing to say.
      {kRefusedToSend, 0xD5, 30, ""},
      {0, 0xD5, 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CommandFailureText({c.result, c.opcode, c.timeout, 1}), c.text);
  }
}

// The sentence follows the station's language; SCSI's own terms (the sense
// key and its words) and the system's error name stay as they are.
TEST(CommandFailure, TheSentenceFollowsTheStationsLanguage) {
  struct Case {
    ScsiResult result;
    Language language;
    const char* text;
  } cases[] = {
      {PackSense(3, 0x0C, 0x00), Language::SimplifiedChinese,
       "命令 0xD5 的应答：MEDIUM ERROR, write error (sense 3/0C/00)"},
      {PackSense(3, 0x0C, 0x00), Language::TraditionalChinese,
       "命令 0xD5 的回應：MEDIUM ERROR, write error (sense 3/0C/00)"},
      {ETIMEDOUT, Language::SimplifiedChinese, "命令 0xD5 在 30 秒内无应答"},
      {ETIMEDOUT, Language::TraditionalChinese, "命令 0xD5 在 30 秒內無回應"},
      {ENODEV, Language::SimplifiedChinese, "命令 0xD5 执行中磁盘已断开"},
      {ECONNRESET, Language::TraditionalChinese, "命令 0xD5 執行中 USB 連接被重置"},
      {EBUSY, Language::SimplifiedChinese, "磁盘忙，未执行命令 0xD5"},
      {ENOSPC, Language::SimplifiedChinese,
       "命令 0xD5 出现主机错误 ENOSPC (No space left on device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CommandFailureText({c.result, 0xD5, 30, 1}, c.language), c.text);
  }
}

// Only a failure of the job's last command is what the job ended on: a bad
// block's failed erase the scan went on after is not.
TEST(CommandFailure, OnlyTheLastCommandsFailureCounts) {
  CommandContext ctx;
  EXPECT_EQ(LastCommandFailureText(ctx), "");
  ctx.sent = 7;
  ctx.lastFailure = {PackSense(3, 0x51, 0x00), 0xD2, 30, 5};
  EXPECT_EQ(LastCommandFailureText(ctx), "") << "two commands went well after it";
  ctx.lastFailure.number = 7;
  EXPECT_EQ(LastCommandFailureText(ctx),
            "MEDIUM ERROR, erase failure (sense 3/51/00) to command 0xD2");
}

}  // namespace
}  // namespace kvx
