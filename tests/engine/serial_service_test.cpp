/*
 * Checks how SerialService turns a job's snapshot into its serial text: the mode byte picks the
 * clock, the fixed text, or a prefix plus a number taken from the production backend.
 * OwnCounterTest wires the service to a LocalProductionBackend whose take calls back into the
 * service's own counter, stored through a counter file, and checks that the image's counter moves
 * only after a successful save, so a failed or interrupted save loses a number and never repeats
 * one.
 */
#include "engine/serial_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/serial_fakes.h"

namespace kvx {
namespace {

using I = ConfigImage;

// 2009-03-08 09:05:03 and `ms` milliseconds, local time.
SerialClock FixedClock(int ms) {
  // tm_mon counts from zero, so 2 is March; every reading is the same instant, which keeps the
  // auto-mode text fixed.
  return [ms] {
    SerialClockReading r;
    r.localTime.tm_year = 2009 - 1900;
    r.localTime.tm_mon = 2;
    r.localTime.tm_mday = 8;
    r.localTime.tm_hour = 9;
    r.localTime.tm_min = 5;
    r.localTime.tm_sec = 3;
    r.milliseconds = ms;
    return r;
  };
}

// The live image with `mode`, `text` and the station's own counter, and a
// port record holding its snapshot, as a job start leaves them.
struct Job {
  // Writes mode, text and counter into the live image, then copies the image header into the port
  // record as a job start does; later edits to the image do not reach rec.
  Job(int mode, const std::string& text, std::int32_t counter) {
    image.setU8(I::kSerialMode, std::uint8_t(mode));
    image.setText(I::kSerialNumber, I::kSerialNumberWidth, text);
    image.SetSerialStartValue(counter);
    const auto header = image.header();
    std::copy(header.begin(), header.end(), rec->Settings.begin());
  }
  ConfigImage image;
  std::unique_ptr<FORMATINFO> rec = std::make_unique<FORMATINFO>();
};

TEST(SerialService, GivesEachModeItsNumberAndTakesIncNumbersFromTheBackend) {
  struct Case {
    const char* name;
    int mode;
    std::string text;
    std::deque<SerialTake> backendAnswers;
    bool ok;
    std::string serial;  // the text when ok, else the error
  };
  const Case cases[] = {
      {"auto: the clock to the millisecond", 0, "IGNORED", {}, true, "2009030809050307"},
      {"fix: the first 16 characters", 1, "ABCDEFGHIJKLMNOPQRS", {}, true, "ABCDEFGHIJKLMNOP"},
      {"inc: the first 10 characters and the backend's number",
       2, "0123456789ABCDEF", {{42, {}}}, true, "0123456789000042"},
      {"inc: the backend's reason is the whole red text",
       2, "LINE", {{std::nullopt, "No serial number (Inc mode): database away"}}, false,
       "No serial number (Inc mode): database away"},
      {"inc: no number and no reason", 2, "LINE", {{std::nullopt, {}}}, false,
       "The serial counter could not be saved"},
      {"inc: a counter past the last number is refused, not repeated",
       2, "LINE", {{kLastSerialNumber + 1, {}}}, false, "Serial numbers are used up (counter 1000000)"},
      {"an unknown mode byte", 7, "LINE", {}, false, "Unknown serial-number mode 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Auto gives the fixed clock as 16 digits, 7 ms ending in 07; fix keeps the first 16
    // characters; inc joins the first 10 with the backend's number in six digits, 42 as 000042.
    // kLastSerialNumber + 1 is refused, the message showing 1000000.
    Job job(c.mode, c.text, 900);
    test::ScriptedSerialBackend backend(c.backendAnswers);
    SerialService serials(job.image, backend, {}, FixedClock(7));
    const SerialOutcome out = serials.jobSerial(*job.rec);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(c.ok ? out.text : out.error, c.serial);
    if (c.mode == 2) {
      // Asked once, for the prefix, with the station's own counter so that a
      // shared backend takes above it.
      ASSERT_EQ(backend.asked.size(), 1u);
      EXPECT_EQ(backend.asked[0].prefix, c.text.substr(0, 10));
      EXPECT_EQ(backend.asked[0].localCounter, 900);
    } else {
      EXPECT_TRUE(backend.asked.empty()) << "only the Inc mode uses up a number";
    }
  }
}

TEST(SerialService, ReadsTheModeFromTheJobsSnapshotNotTheLiveImage) {
  Job job(1, "SNAPSHOT", 0);
  job.image.setU8(I::kSerialMode, 0);  // edited in the window after the snapshot
  job.image.setText(I::kSerialNumber, I::kSerialNumberWidth, "LIVE");
  test::ScriptedSerialBackend backend;
  SerialService serials(job.image, backend, {}, FixedClock(0));
  EXPECT_EQ(serials.jobSerial(*job.rec).text, "SNAPSHOT");
}

// The station's own counter as a station on its own uses it: the local
// backend takes from the service, which stores through the counter file.
class OwnCounterTest : public ::testing::Test {
 protected:
  SerialCounterFile counterFile() {
    // The save callback first notes the image's counter, so a case can see it had not moved yet,
    // then either fails with saveFailure or keeps the value.
    return {"/station/config.dat", [this](std::int32_t value, std::string& why) {
              imageAtSave.push_back(job->image.SerialStartValue());
              if (!saveWorks) {
                why = saveFailure;
                return false;
              }
              saved.push_back(value);
              return true;
            }};
  }
  void start(std::int32_t counter, SerialCounterFile file) {
    job = std::make_unique<Job>(2, "ABC", counter);
    serials = std::make_unique<SerialService>(job->image, local, std::move(file), FixedClock(0));
    // Collects every counter the service announces as advanced, in place of the form that shows
    // the next number.
    serials->onOwnCounterAdvanced([this](std::int32_t next) { shown.push_back(next); });
  }
  SerialOutcome take() { return serials->jobSerial(*job->rec); }

  bool saveWorks = true;
  std::string saveFailure;
  std::vector<std::int32_t> saved, imageAtSave, shown;
  std::unique_ptr<Job> job;
  // The take function reaches serials only when called, so it may be built before serials; start
  // sets serials before any take.
  LocalProductionBackend local{[this] { return serials->advanceOwnCounter(); }, "", "/station"};
  std::unique_ptr<SerialService> serials;
};

TEST_F(OwnCounterTest, AdvancesTheImageOnlyOnceTheCounterIsStored) {
  struct Case {
    const char* name;
    std::int32_t counter;
    bool saveWorks;
    std::string saveFailure;
    bool ok;
    std::string serial;  // the text when ok, else the error
    std::vector<std::int32_t> saved;
    std::int32_t counterAfter;
  };
  const Case cases[] = {
      {"stored", 41, true, "", true, "ABC000042", {42}, 42},
      {"the last number", kLastSerialNumber - 1, true, "", true, "ABC999999", {kLastSerialNumber},
       kLastSerialNumber},
      {"run out: refused without a write", kLastSerialNumber, true, "", false,
       "Serial numbers are used up (counter 1000000)", {}, kLastSerialNumber},
      {"negative: refused without a write", -5, true, "", false,
       "Serial numbers are used up (counter -4)", {}, -5},
      {"not stored: where and why", 41, false, "it is a folder now, not a regular file", false,
       "The serial counter cannot be saved to /station/config.dat (it is a folder now, not a "
       "regular file); no job starts, so no serial number is used twice",
       {}, 41},
      {"not stored, no reason given", 41, false, "", false,
       "The serial counter could not be saved", {}, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saved.clear(), imageAtSave.clear(), shown.clear();
    saveWorks = c.saveWorks;
    saveFailure = c.saveFailure;
    // From 41 the take stores 42 and gives ABC000042; from kLastSerialNumber - 1 it gives
    // ABC999999. At kLastSerialNumber, or at -5, the next value (1000000 or -4) is refused before
    // any write and the counter stays; a failed save keeps 41 and names the file and reason when
    // one is given.
    start(c.counter, counterFile());
    const SerialOutcome out = take();
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(c.ok ? out.text : out.error, c.serial);
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(job->image.SerialStartValue(), c.counterAfter);
    // The form follows exactly the stored advances.
    EXPECT_EQ(shown, c.saved);
    // A crash between the write and the advance loses a number, never repeats one.
    for (const std::int32_t before : imageAtSave) EXPECT_EQ(before, c.counter);
  }
}

TEST_F(OwnCounterTest, ARefusedTakeLeavesTheNextJobTheSameNumber) {
  start(41, counterFile());
  EXPECT_EQ(take().text, "ABC000042");
  saveWorks = false;
  saveFailure = "No space left on device";
  // The failed save leaves the image at 42, so the next successful take gives 43: no number is
  // skipped or repeated.
  EXPECT_FALSE(take().ok);
  saveWorks = true;
  EXPECT_EQ(take().text, "ABC000043");
  EXPECT_EQ(saved, (std::vector<std::int32_t>{42, 43}));
  EXPECT_EQ(shown, saved);
}

TEST_F(OwnCounterTest, WithoutACounterFileNoNumberIsGiven) {
  // An empty SerialCounterFile has nowhere to store, so Inc mode gives no number and the counter
  // stays at 41.
  start(41, {});
  const SerialOutcome out = take();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "The serial counter could not be saved");
  EXPECT_EQ(job->image.SerialStartValue(), 41);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace kvx
