/*
 * Tests DebugTools, which reads, writes or erases one page or block of a port's disk from a chip
 * and a block typed as decimal text. It also tests the text helpers those actions use. The fixture
 * builds a Station over a FakeTransport, which records every path opened and every command sent
 * and answers from a queue of replies. The station's sequence holds any started job until the
 * fixture ends, so a port can be kept busy. Each refusal must come before the device is opened or
 * a command is sent, so the refusal tests check that nothing went out.
 */
#include "engine/debug_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "device/commands.h"
#include "engine/port_records.h"
#include "engine/station.h"
#include "support/fake_transport.h"
#include "support/wait_for.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

// The CDB packs addresses and counts big-endian. For example, bytes 00 00 0A 00 starting at offset
// 1 give 2560.
std::uint32_t Be32At(const Cdb& cdb, std::size_t at) {
  return std::uint32_t(cdb[at]) << 24 | std::uint32_t(cdb[at + 1]) << 16 |
         std::uint32_t(cdb[at + 2]) << 8 | cdb[at + 3];
}

// Only digits are accepted, with surrounding blanks trimmed. Signs, hex prefixes, inner blanks and
// anything above 4294967295 give no value.
TEST(DebugDecimalField, AcceptsOnlyPlainDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"10", 10u},
      {" 42 ", 42u},
      {"4294967295", 4294967295u},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
      {"1a", std::nullopt},
      {"1 2", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalField(c.text), c.value) << '"' << c.text << '"';
}

TEST(DebugHexDump, RoundTripsAndShowsOffsets) {
  // 2112 bytes is four sectors of 528. The value i * 7 + 3 wraps modulo 256, so neighbouring bytes
  // differ.
  std::vector<std::uint8_t> page(2112);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint8_t(i * 7 + 3);
  const std::string dump = FormatHexDump(page);
  // The 74 characters are a 6-character offset, 16 bytes taking 47 characters, two blanks, the
  // 16-character column between two marks, and the newline.
  EXPECT_EQ(dump.substr(0, 74),
            "0000: 03 0A 11 18 1F 26 2D 34 3B 42 49 50 57 5E 65 6C  |.....&-4;BIPW^el|\n");
  // 2112 bytes make 132 lines of 16, and the last line starts at 131 * 16 = 2096, which is 0x830.
  EXPECT_NE(dump.find("\n0830: "), std::string::npos) << "the last line starts at 2096";
  std::string error;
  const auto back = ParseHexDump(dump, page.size(), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, page);
}

TEST(DebugHexDump, ReadsEditedTextAndRefusesWhatIsNotOneExactPage) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t size;
    std::vector<std::uint8_t> bytes;  // empty: refused
    const char* error;                // a part of the message
  } cases[] = {
      {"offsets may be left out", "01 02\n  \n0002: a b", 4, {1, 2, 0x0A, 0x0B}, ""},
      {"lower and upper case", "0000: fF 0e", 2, {0xFF, 0x0E}, ""},
      {"not hex", "0000: 01 zz 03", 3, {}, "Line 1: \"zz\" is not a hexadecimal byte"},
      {"three digits", "0000: 01 123", 2, {}, "\"123\" is not a hexadecimal byte"},
      {"byte removed above", "0000: 01 02\n0003: 04", 3, {}, "Line 2: it says offset 0003"},
      {"bad offset", "00g0: 01", 1, {}, "\"00g0\" is not a hexadecimal offset"},
      {"too short", "0000: 01 02", 3, {}, "holds 2 bytes; a page takes 3"},
      {"too long", "01 02 03 04", 3, {}, "holds 4 bytes; a page takes 3"},
      {"empty", "", 2112, {}, "holds 0 bytes; a page takes 2112"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto bytes = ParseHexDump(c.text, c.size, error);
    // A refusal returns an empty optional and fills error. Only a part of the message is compared.
    if (c.bytes.empty()) {
      EXPECT_FALSE(bytes) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    } else {
      ASSERT_TRUE(bytes) << c.name << ": " << error;
      EXPECT_EQ(*bytes, c.bytes) << c.name;
    }
  }
}

// Bytes 0x20 to 0x7E show as themselves and every other byte shows as a dot. On a short line the
// hex part is padded so that the column stays where it is on a full line.
TEST(DebugHexDump, EachLineEndsInItsBytesAsCharacters) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* dump;
  } cases[] = {
      {"printable ASCII as itself, the rest as dots",
       {'K', 'V', 'X', ' ', '~', 0x7F, 0x00, 0x1F, 0x80, 0xFF, 'a', 'z', '0', '9', '!', '.'},
       "0000: 4B 56 58 20 7E 7F 00 1F 80 FF 61 7A 30 39 21 2E  |KVX ~.....az09!.|"},
      {"a short last line keeps the column in place",
       {'A', 'B'},
       "0000: 41 42                                            |AB|"},
      {"the marks and the colon inside the column",
       {'|', ':', '|'},
       "0000: 7C 3A 7C                                         ||:||"},
      {"one column per line",
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'g'},
       "0000: 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  |0123456789ABCDEF|\n"
       "0010: 67                                               |g|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatHexDump(c.bytes), c.dump);
    std::string error;
    // The dump must parse back to the same bytes, even when the column itself holds '|' or ':'.
    const auto back = ParseHexDump(c.dump, c.bytes.size(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, c.bytes);
  }
}

// Reading a line stops at the column's opening mark. Stale characters, digits, colons, an unclosed
// column or an offset inside the column never change the bytes read or the offset check.
TEST(DebugHexDump, TheCharacterColumnIsNeverRead) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t size;
    std::vector<std::uint8_t> bytes;  // empty: refused
    const char* error;                // words the message holds
  } cases[] = {
      {"a dump without the column", "0000: 41 42\n0002: 43", 3, {0x41, 0x42, 0x43}, ""},
      {"a byte edited, its character left stale", "0000: 41 5A  |AB|", 2, {0x41, 0x5A}, ""},
      {"a column that reads like bytes", "0000: 01 02  |03 04|", 2, {0x01, 0x02}, ""},
      {"a colon in the column of a line without offset", "01 02  |1:2|", 2, {0x01, 0x02}, ""},
      {"a column without its closing mark", "0000: 01  |x\n0001: 02", 2, {0x01, 0x02}, ""},
      {"bytes typed after the mark are not read", "0000: 01 | 02", 2, {}, "holds 1 bytes"},
      {"an offset hidden in the column is not checked",
       "00 01  |0005: 7|\n0002: 02",
       3,
       {0x00, 0x01, 0x02},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto bytes = ParseHexDump(c.text, c.size, error);
    if (c.bytes.empty()) {
      EXPECT_FALSE(bytes);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      ASSERT_TRUE(bytes) << error;
      EXPECT_EQ(*bytes, c.bytes);
    }
  }
}

// RunProduction blocks on the condition variable until release is set, so a started job keeps its
// port busy. RunHighFormatOnly blocks the same way.
class IdleSequence : public ProductionSequence {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::int32_t RunProduction(PortJob&) override {
    std::unique_lock l(m);
    cv.wait(l, [this] { return release; });
    return 0;
  }
  std::int32_t RunHighFormatOnly(PortJob& job) override { return RunProduction(job); }
};

// Answers yes to every question and drops every message, so no job waits on a person.
class SilentOperator : public Operator {
 public:
  bool confirm(const OperatorMessage&) override { return true; }
  void inform(const OperatorMessage&) override {}
};

// Port 0 holds an identified two-chip disk of 1024 blocks of 64 pages of
// four sectors.
class DebugToolsTest : public ::testing::Test {
 public:
  test::FakeTransport devices;
  IdleSequence sequence;
  SilentOperator op;
  // Members are built in declaration order, so the transport, the sequence and the operator exist
  // before the station holds references to them, and the station exists before the tools.
  Station station{devices, sequence, op, Language::English};
  DebugTools tools{station};

  // A block spans 64 * 4 = 256 sectors. The handle starts invalid, so the first action that
  // reaches the device has to open "fake:0".
  DebugToolsTest() {
    FlashTypeRecord ft = station.config().flashTypeRecord(0);
    ft.setFlashName("TEST-2K");
    ft.setBlockPerChip(1024);
    ft.setPagePerBlock(64);
    ft.setByte(FlashTypeRecord::kSectorPerPage, 4);
    FORMATINFO& rec = PortRecords::Of(station, 0);
    rec.DevicePath = "fake:0";
    rec.hDevice = kInvalidHandle;
    rec.Present = 1;
    rec.FlashTypeIndex = 0;
    rec.ChipCount = 2;
  }
  // The job is released under the lock and then notified before WaitForIdle. Without this, a test
  // that started a job would leave WaitForIdle waiting forever.
  ~DebugToolsTest() override {
    {
      std::lock_guard l(sequence.m);
      sequence.release = true;
    }
    sequence.cv.notify_all();
    station.WaitForIdle();
  }
};

TEST_F(DebugToolsTest, ReadSendsTheFirstSectorOfTheBlockAndKeepsTheHandle) {
  std::vector<std::uint8_t> answer(2112);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = std::uint8_t(i);
  // This is the queued answer for the next command: result 0 and 2112 bytes of data.
  devices.replies.push_back({0, answer});
  std::vector<std::uint8_t> page;
  const DebugResult r = tools.ReadPage("1", "10", page);
  ASSERT_TRUE(r.ok) << r.text;
  // The sector address is 10 * 64 * 4 = 2560. The chip goes in its own CDB byte and adds nothing
  // to the address.
  EXPECT_EQ(r.text, "Read chip 1 block 10 of Port-1 (sector address 2560): 2112 bytes.");
  EXPECT_EQ(page, answer);
  ASSERT_EQ(devices.sent.size(), 1u);
  const test::SentCommand& c = devices.sent[0];
  // The read CDB holds the opcode at 0, the sector address at 1 to 4 and the chip at 5. The
  // transfer length is one page with its spare bytes.
  EXPECT_EQ(c.cdb[0], op::kReadPagesWithSpare);
  EXPECT_EQ(Be32At(c.cdb, 1), 2560u);
  EXPECT_EQ(c.cdb[5], 1);
  EXPECT_EQ(c.length, 2112u);
  EXPECT_EQ(c.timeout, kDebugCommandTimeoutS);
  EXPECT_EQ(devices.opened, std::vector<std::string>{"fake:0"});
  // The opened handle is stored in the port record, so the later erase is sent on the same handle.
  EXPECT_TRUE(IsOpen(PortRecords::Of(station, 0).hDevice))
      << "the opened handle stays with the port";

  // Block 1023 is the last block of a 1024-block chip, so it passes the range check.
  ASSERT_TRUE(tools.EraseBlock("0", "1023").ok);
  EXPECT_EQ(devices.opened.size(), 1u) << "the port's handle is used again";
  EXPECT_EQ(devices.sent[1].handle, devices.sent[0].handle);
}

TEST_F(DebugToolsTest, WriteSendsTheParsedBytesAndEraseOneBlock) {
  std::vector<std::uint8_t> bytes(2112, 0xFF);
  bytes[0] = 0x12;
  bytes[2111] = 0x34;
  ASSERT_TRUE(tools.WritePage("0", "3", FormatHexDump(bytes)).ok);
  ASSERT_TRUE(tools.EraseBlock("1", "7").ok);
  ASSERT_EQ(devices.sent.size(), 2u);
  const test::SentCommand& w = devices.sent[0];
  EXPECT_EQ(w.cdb[0], op::kWritePagesWithSpare);
  // Block 3 starts at sector 3 * 64 * 4 = 768.
  EXPECT_EQ(Be32At(w.cdb, 1), 3u * 64 * 4);
  EXPECT_EQ(w.cdb[5], 0);
  EXPECT_EQ(w.dataOut, bytes);
  const test::SentCommand& e = devices.sent[1];
  EXPECT_EQ(e.cdb[0], op::kEraseBlocks);
  // Unlike reads and writes, an erase gives a block number, not a sector address, followed by a
  // block count at 5 to 8 and the chip at 9.
  EXPECT_EQ(Be32At(e.cdb, 1), 7u) << "first block";
  EXPECT_EQ(Be32At(e.cdb, 5), 1u) << "one block";
  EXPECT_EQ(e.cdb[9], 1) << "chip";
}

// In every case read, write and erase refuse with the same words, the view page stays as it was,
// and no command is sent.
TEST_F(DebugToolsTest, EveryRefusalSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(DebugToolsTest&)> setup;
    const char* chip;
    const char* block;
    const char* error;
  } cases[] = {
      {"chip not decimal", {}, "x", "0", "Chip \"x\" is not a decimal number."},
      {"block not decimal", {}, "0", "0x10", "Block \"0x10\" is not a decimal number."},
      {"chip beyond the disk",
       {},
       "2",
       "0",
       "Chip 2 does not exist: the disk has 2 chip(s), 0 to 1."},
      {"chip far beyond a byte", {}, "256", "0", "Chip 256 does not exist"},
      {"block beyond the chip",
       {},
       "0",
       "1024",
       "Block 1024 does not exist: a chip has 1024 blocks"},
      {"no disk", [](DebugToolsTest& t) { PortRecords::Of(t.station, 0).Present = 0; }, "0", "0",
       "No disk in Port-1."},
      {"not identified",
       [](DebugToolsTest& t) { PortRecords::Of(t.station, 0).FlashTypeIndex = -1; }, "0", "0",
       "not identified"},
      {"no chips found", [](DebugToolsTest& t) { PortRecords::Of(t.station, 0).ChipCount = 0; },
       "0", "0", "not identified"},
      {"flash type without geometry",
       [](DebugToolsTest& t) { t.station.config().flashTypeRecord(0).setPagePerBlock(0); }, "0",
       "0", "has no usable geometry"},
      {"sector addresses beyond 32 bits",
       [](DebugToolsTest& t) { t.station.config().flashTypeRecord(0).setBlockPerChip(0x01000001); },
       "0", "0", "has no usable geometry"},
      {"does not open", [](DebugToolsTest& t) { t.devices.openable["fake:0"] = false; }, "0", "0",
       "could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the fixture's disk.
    FORMATINFO& rec = PortRecords::Of(station, 0);
    rec.Present = 1;
    rec.FlashTypeIndex = 0;
    rec.ChipCount = 2;
    // The geometry that the previous case may have changed is put back. The case that sets
    // 0x01000001 blocks is refused because 0x01000001 * 64 * 4 = 0x100000100 sectors does not fit
    // in 32 bits.
    station.config().flashTypeRecord(0).setPagePerBlock(64);
    station.config().flashTypeRecord(0).setBlockPerChip(1024);
    devices.openable.clear();
    if (c.setup) c.setup(*this);
    std::vector<std::uint8_t> page{1, 2, 3};
    const DebugResult read = tools.ReadPage(c.chip, c.block, page);
    // The dump here is only three bytes, but the address checks fail first, so their message is
    // the one expected.
    const DebugResult write = tools.WritePage(c.chip, c.block, FormatHexDump(page));
    const DebugResult erase = tools.EraseBlock(c.chip, c.block);
    for (const DebugResult& r : {read, write, erase}) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.text.find(c.error), std::string::npos) << r.text;
    }
    EXPECT_EQ(page, (std::vector<std::uint8_t>{1, 2, 3})) << "a refused read leaves the view";
    EXPECT_TRUE(devices.sent.empty());
  }
}

// The address checks pass, and only then is the page text parsed. Its error is prefixed with
// "Nothing written."
TEST_F(DebugToolsTest, BadPageTextIsRefusedAfterTheAddressChecks) {
  const DebugResult r = tools.WritePage("0", "0", "0000: 00 GG");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Nothing written. Line 1: \"GG\" is not a hexadecimal byte (00 to FF).");
  const DebugResult shortPage = tools.WritePage("0", "0", "00 11");
  EXPECT_NE(shortPage.text.find("holds 2 bytes; a page takes 2112"), std::string::npos);
  EXPECT_TRUE(devices.sent.empty());
}

TEST_F(DebugToolsTest, FailedCommandsAreReportedAndLeaveThePageAlone) {
  const ScsiResult medium = PackSense(sense::kMediumError, 0x11, 0);
  // Replies are used in the order sent: the read gets a medium error together with data, the write
  // gets the same error, and the erase gets -1.
  devices.replies.push_back({medium, std::vector<std::uint8_t>(2112, 0xAA)});
  devices.replies.push_back({medium, {}});
  devices.replies.push_back({-1, {}});
  std::vector<std::uint8_t> page(2112, 0x5A);
  const DebugResult read = tools.ReadPage("0", "5", page);
  EXPECT_FALSE(read.ok);
  // The packed result is printed both ways: 200960 in decimal is 0x00031100.
  EXPECT_EQ(
      read.text,
      "Reading chip 0 block 5 of Port-1 (sector address 1280) failed: result 200960 (0x00031100).");
  // Data that came with a failed reply is thrown away instead of being copied into the view.
  EXPECT_EQ(page, std::vector<std::uint8_t>(2112, 0x5A)) << "no half-read page reaches the view";
  EXPECT_FALSE(tools.WritePage("0", "5", FormatHexDump(page)).ok);
  const DebugResult erase = tools.EraseBlock("0", "5");
  EXPECT_FALSE(erase.ok);
  EXPECT_EQ(erase.text, "Erasing chip 0 block 5 of Port-1 failed: result -1 (0xFFFFFFFF).");
}

TEST_F(DebugToolsTest, AStopBeforeTheCommandGoesOutSendsNothing) {
  std::atomic<bool> stop{true};
  // This instance is made for port 0 with a stop flag. A flag set before sending stops each action
  // without opening or sending anything.
  DebugTools stopped{station, 0, &stop};
  std::vector<std::uint8_t> page(2112, 0x5A);
  const DebugResult results[] = {stopped.ReadPage("0", "5", page),
                                 stopped.WritePage("0", "5", FormatHexDump(page)),
                                 stopped.EraseBlock("0", "5")};
  for (const DebugResult& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Stopped: nothing was sent to Port-1.");
  }
  EXPECT_TRUE(devices.sent.empty());
  EXPECT_EQ(page, std::vector<std::uint8_t>(2112, 0x5A));
  // Not stopped, the same read goes out.
  stop = false;
  devices.replies.push_back({0, std::vector<std::uint8_t>(2112, 0x11)});
  // The same instance, with the flag cleared, sends the read.
  EXPECT_TRUE(stopped.ReadPage("0", "5", page).ok);
  EXPECT_EQ(devices.sent.size(), 1u);
}

TEST_F(DebugToolsTest, ACommandTheHostEndedSaysWhy) {
  // The reply result is a host errno value. ENODEV is 19 there, which is 0x13, and the text adds
  // its meaning after the number.
  devices.replies.push_back({ENODEV, {}});
  const DebugResult erase = tools.EraseBlock("0", "5");
  EXPECT_FALSE(erase.ok);
  EXPECT_EQ(erase.text.rfind("Erasing chip 0 block 5 of Port-1 failed: result 19 (0x00000013) (", 0),
            0u)
      << erase.text;
  EXPECT_NE(erase.text.find("the disk went away during command"), std::string::npos) << erase.text;
}

TEST_F(DebugToolsTest, ABusyPortIsLeftToItsJob) {
  PortRecords::DisplayOf(station, 0).setButtonEnabled(true);
  // The enabled button lets StartAll start a job on port 0. IdleSequence holds that job, so the
  // port stays busy until the fixture's destructor releases it.
  station.StartAll();
  ASSERT_TRUE(station.busy(0));
  const std::size_t before = devices.sent.size();
  std::vector<std::uint8_t> page;
  const DebugResult r = tools.ReadPage("0", "0", page);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Port-1 is busy with a job: stop it or wait until it ends.");
  EXPECT_FALSE(tools.EraseBlock("0", "0").ok);
  EXPECT_EQ(devices.sent.size(), before);
}

TEST_F(DebugToolsTest, ARefreshHoldingThePortsMakesTheActionWaitForNothing) {
  // An action that waited for the lock would wait for ever: after 30 s the
  // refresh lets go by itself and the test fails instead of hanging.
  std::atomic<bool> held{false}, done{false}, rescued{false};
  // This thread stands in for a refresh that holds the station's control lock until done is set.
  // If the action were blocked on the lock, done would never be set, so after 30 s the thread
  // gives up and marks the test rescued.
  std::thread refresh([&] {
    const auto hold = station.controlLock();
    held = true;
    if (!test::WaitFor([&] { return done.load(); }, 30s)) rescued = true;
  });
  ASSERT_TRUE(test::WaitFor([&] { return held.load(); }));
  std::vector<std::uint8_t> page;
  // The action has to refuse at once while the lock is held, not wait for it.
  const DebugResult r = tools.ReadPage("0", "0", page);
  done = true;
  refresh.join();
  EXPECT_FALSE(rescued.load()) << "the action waited for the refresh";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "The ports are being refreshed; try again in a moment.");
  EXPECT_TRUE(devices.sent.empty());
}

// Port indices start at 0 and port names at 1, so slot 5 is Port-6. kPortCount is one past the
// last slot and shows as Port-65, and -1 shows as Port-0.
TEST_F(DebugToolsTest, TheChosenPortIsTheOneTalkedTo) {
  // Slot 5 holds a one-chip disk of the same flash type; slot 7 is empty.
  FORMATINFO& other = PortRecords::Of(station, 5);
  other.DevicePath = "fake:5";
  other.hDevice = kInvalidHandle;
  other.Present = 1;
  other.FlashTypeIndex = 0;
  other.ChipCount = 1;
  struct Case {
    int port;
    const char* chip;
    bool ok;
    const char* text;
    // The opened list only grows: each port opens its own path once, the first time it is talked
    // to.
    std::vector<std::string> opened;  // every path opened so far
  } cases[] = {
      {5, "0", true, "Erased chip 0 block 2 of Port-6.", {"fake:5"}},
      {5, "1", false, "Chip 1 does not exist: the disk has 1 chip(s), 0 to 0.", {"fake:5"}},
      {0, "1", true, "Erased chip 1 block 2 of Port-1.", {"fake:5", "fake:0"}},
      {7, "0", false, "No disk in Port-8.", {"fake:5", "fake:0"}},
      {kPortCount, "0", false, "The station has no Port-65.", {"fake:5", "fake:0"}},
      {-1, "0", false, "The station has no Port-0.", {"fake:5", "fake:0"}},
  };
  std::vector<DeviceHandle> erasedOn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // setPort switches the target port. Later checks use that port's chip count and device path.
    tools.setPort(c.port);
    EXPECT_EQ(tools.port(), c.port);
    const std::size_t sent = devices.sent.size();
    const DebugResult r = tools.EraseBlock(c.chip, "2");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(devices.sent.size(), sent + (c.ok ? 1 : 0));
    EXPECT_EQ(devices.opened, c.opened);
    if (c.ok) erasedOn.push_back(devices.sent.back().handle);
  }
  ASSERT_EQ(erasedOn.size(), 2u);
  // Each erase went out on the handle stored in its own port record, and the two handles differ.
  EXPECT_EQ(erasedOn[0], PortRecords::Of(station, 5).hDevice);
  EXPECT_EQ(erasedOn[1], PortRecords::Of(station, 0).hDevice);
  EXPECT_NE(erasedOn[0], erasedOn[1]);
}

// CheckWrite and CheckErase run the action's checks without opening anything. An erase takes no
// view text, so a bad view refuses only the write.
TEST_F(DebugToolsTest, TheChecksBeforeAQuestionAnswerAsTheActionAndTouchNoDevice) {
  const std::string page = FormatHexDump(std::vector<std::uint8_t>(2112, 0x5A));
  struct Case {
    const char* name;
    std::function<void(DebugToolsTest&)> setup;
    const char* chip;
    const char* block;
    std::string dump;
    const char* writeRefusal;  // nullptr: the write would go out
    const char* eraseRefusal;  // nullptr: the erase would go out
  } cases[] = {
      {"an address on the disk", {}, "1", "1023", page, nullptr, nullptr},
      {"a chip beyond the disk",
       {},
       "2",
       "0",
       page,
       "Chip 2 does not exist",
       "Chip 2 does not exist"},
      {"a block that is no number",
       {},
       "0",
       "b",
       page,
       "Block \"b\" is not a decimal number.",
       "Block \"b\" is not a decimal number."},
      {"no disk", [](DebugToolsTest& t) { PortRecords::Of(t.station, 0).Present = 0; }, "0", "0",
       page, "No disk in Port-1.", "No disk in Port-1."},
      {"a view that is not one page",
       {},
       "0",
       "0",
       "0000: 5A 5A",
       "Nothing written. The view holds 2 bytes; a page takes 2112.",
       nullptr},
      {"a view with a bad byte",
       {},
       "0",
       "0",
       "0000: 5A QQ",
       "Nothing written. Line 1: \"QQ\" is not a hexadecimal byte",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence is restored because the "no disk" case clears it.
    PortRecords::Of(station, 0).Present = 1;
    if (c.setup) c.setup(*this);
    const std::size_t opened = devices.opened.size();
    const DebugResult write = tools.CheckWrite(c.chip, c.block, c.dump);
    const DebugResult erase = tools.CheckErase(c.chip, c.block);
    EXPECT_EQ(devices.opened.size(), opened) << "a check opens nothing";
    for (const auto& [r, refusal] :
         {std::pair{write, c.writeRefusal}, std::pair{erase, c.eraseRefusal}}) {
      EXPECT_EQ(r.ok, refusal == nullptr) << r.text;
      if (refusal) {
        // The refusal must start with the expected words, not just contain them.
        EXPECT_EQ(r.text.find(refusal), 0u) << r.text;
      }
    }
    // What the check refuses, the action refuses in the same words.
    if (c.writeRefusal) {
      EXPECT_EQ(tools.WritePage(c.chip, c.block, c.dump).text, write.text);
    }
    if (c.eraseRefusal) {
      EXPECT_EQ(tools.EraseBlock(c.chip, c.block).text, erase.text);
    }
  }
  // None of the cases sends a command, including the first, whose address is valid.
  EXPECT_TRUE(devices.sent.empty());
}

// With 8 sectors per page a whole page is 8 * 528 = 4224 bytes. Block 1 starts at 64 * 8 = 512
// sectors.
TEST_F(DebugToolsTest, PagesLargerThanFourSectorsAreReadWhole) {
  station.config().flashTypeRecord(0).setByte(FlashTypeRecord::kSectorPerPage, 8);
  std::vector<std::uint8_t> page;
  ASSERT_TRUE(tools.ReadPage("0", "1", page).ok);
  EXPECT_EQ(page.size(), 8u * 528);
  EXPECT_EQ(devices.sent[0].length, 8u * 528);
  EXPECT_EQ(Be32At(devices.sent[0].cdb, 1), 64u * 8) << "block 1 starts at sector 512";
}

}  // namespace
}  // namespace kvx
