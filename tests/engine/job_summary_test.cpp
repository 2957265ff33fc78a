/*
 * Tests the job summary outputs: the JSON array from JobsToJson, the CSV rows AppendProductionLog
 * adds under kProductionLogHeader, and the helpers ResultName, SlotName, ParseLocalTimeText and
 * UsbSerialString. Most tests start from the two jobs TwoJobs builds, change a few fields, and
 * check the output by parsing it back with nlohmann::json or by reading the CSV lines. The CSV
 * test writes a file in the temp folder and removes it again.
 */
#include "engine/report/job_summary.h"

#include "core/messages.h"
#include "engine/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kvx {
namespace {

// Job b is a copy of a, changed only in slot, result, colour, text and failure. The checks tell
// the two jobs apart by those fields alone.
std::vector<JobSummary> TwoJobs() {
  JobSummary a;
  a.slot = 0;
  a.portKey = "Port-1-1.2";
  a.devicePath = "sim:0";
  a.colour = "blue";
  a.text = "Finished. Bad Pages 3  Size: 503 (Fixed: 500)MB    0:0:9       BIN-1";
  a.badPages = 3;
  a.diskMiB = 503;
  a.fixedMiB = 500;
  a.bin = 1;
  a.serial = "AB0001";
  a.elapsedSeconds = 9;
  JobSummary b = a;
  b.slot = 7;
  b.result = 33295;
  b.colour = "red";
  b.text = "a \"quoted\", text";
  b.failure = "Copy error";
  return {a, b};
}

TEST(JobSummary, JsonHasOneObjectPerJob) {
  const auto json = nlohmann::json::parse(JobsToJson(TwoJobs()));
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["port_key"], "Port-1-1.2");
  EXPECT_EQ(json[0]["result"], 0);
  EXPECT_EQ(json[1]["result"], 33295);
  EXPECT_EQ(json[1]["final_text"], "a \"quoted\", text");
  EXPECT_EQ(json[0]["fixed_mib"], 500);
  EXPECT_EQ(json[0]["failure"], "");
  EXPECT_EQ(json[1]["failure"], "Copy error");
}

TEST(JobSummary, JsonSurvivesBytesThatAreNoUtf8) {
  auto jobs = TwoJobs();
  // Two raw bytes as the serial; the output must still parse as JSON, not only be produced.
  jobs[0].serial = std::string("\xff\xfe", 2);
  EXPECT_NO_THROW(nlohmann::json::parse(JobsToJson(jobs)));
}

TEST(JobSummary, ProductionLogHasOneHeaderAndARowPerJob) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kvx-log-" + std::to_string(getpid()) + ".csv");
  // A leftover file from an earlier run would already hold a header and rows and change the line
  // count. The pid in the name keeps processes apart.
  std::filesystem::remove(path);
  ASSERT_EQ(AppendProductionLog(path, "2026-12-11T02:00:00", "/srv/station", TwoJobs()), "");
  ASSERT_EQ(AppendProductionLog(path, "2026-12-11T02:05:00", "/srv/station", TwoJobs()), "");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two appends of two jobs give 1 + 2 + 2 = 5 lines, so the header is written only when the file
  // is new.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kProductionLogHeader);
  // lines[2] is job b of the first append: timestamp, station, slot 7, port key, device path,
  // result and colour, in that order.
  EXPECT_EQ(lines[2].rfind("2026-12-11T02:00:00,/srv/station,7,Port-1-1.2,sim:0,33295,red,", 0),
            0u);
  // The text field is quoted and each quote inside it is doubled, so its comma does not split the
  // column.
  EXPECT_NE(lines[2].find(",\"a \"\"quoted\"\", text\","), std::string::npos);
  EXPECT_EQ(lines[3].rfind("2026-12-11T02:05:00,", 0), 0u);
  std::filesystem::remove(path);
  // A folder that does not exist gives a non-empty error string, not an exception.
  EXPECT_NE(AppendProductionLog("/nonexistent/dir/log.csv", "t", "s", TwoJobs()), "");
}

// The CSV header and the JSON objects name the same fields (the CSV adds when
// and where the rows were written); the new ones carry what an operator and
// a spreadsheet need about a failed disk.
TEST(JobSummary, CsvAndJsonShareTheFieldNames) {
  auto jobs = TwoJobs();
  jobs[1].stage = JobStage::FileCopy;
  jobs[1].usbSerial = "2026121302050117";
  jobs[1].removed = true;
  jobs[1].started = std::chrono::system_clock::from_time_t(1'800'000'000);
  jobs[1].ended = jobs[1].started + std::chrono::seconds(75);
  const auto json = nlohmann::json::parse(JobsToJson(jobs));
  std::stringstream header(kProductionLogHeader);
  std::vector<std::string> columns;
  for (std::string c; std::getline(header, c, ',');) columns.push_back(c);
  for (const auto& c : columns) {
    // Only the CSV has these two columns, so they are skipped.
    if (c == "timestamp" || c == "station") continue;
    EXPECT_TRUE(json[1].contains(c)) << c;
  }
  // Appended after the old columns, which stay where readers expect them.
  ASSERT_GE(columns.size(), 14u);
  EXPECT_EQ(columns[2], "slot");
  EXPECT_EQ(columns[13], "elapsed_seconds");
  // Slot 7 is shown as "Port-8", as SlotName counts from 1.
  EXPECT_EQ(json[1]["port"], "Port-8");
  EXPECT_EQ(json[1]["slot"], 7);
  EXPECT_EQ(json[1]["result_name"], "scan-error");
  EXPECT_EQ(json[1]["stage"], "file-copy");
  EXPECT_EQ(json[0]["stage"], "");  // a passed job failed nowhere
  EXPECT_EQ(json[1]["removed"], true);
  EXPECT_EQ(json[1]["usb_serial"], "2026121302050117");
  // job_start and job_end are text that parses back to the exact time points that were set.
  const auto start = ParseLocalTimeText(json[1]["job_start"].get<std::string>());
  const auto end = ParseLocalTimeText(json[1]["job_end"].get<std::string>());
  ASSERT_TRUE(start && end);
  EXPECT_EQ(*start, jobs[1].started);
  EXPECT_EQ(*end - *start, std::chrono::seconds(75));
  EXPECT_EQ(json[0]["job_start"], "");  // no time recorded: empty, not 1970
}

TEST(JobSummary, ResultNamesAndTimes) {
  EXPECT_EQ(ResultName(0), "ok");
  EXPECT_EQ(ResultName(msg::kCancel), "cancelled");
  EXPECT_EQ(ResultName(msg::kDownloadError), "download-error");
  EXPECT_EQ(ResultName(4242), "error-4242");
  EXPECT_EQ(SlotName(0), "Port-1");
  EXPECT_EQ(SlotName(63), "Port-64");
  EXPECT_FALSE(ParseLocalTimeText(""));
  EXPECT_FALSE(ParseLocalTimeText("2026-12-13 01:00:00"));
  EXPECT_FALSE(ParseLocalTimeText("2026-12-13T01:00:00+0100 and more"));
  // The offset is applied, so 01:00 at +0100 is the same instant as 00:00 at +0000.
  EXPECT_EQ(ParseLocalTimeText("2026-12-13T01:00:00+0100"),
            ParseLocalTimeText("2026-12-13T00:00:00+0000"));
}

// In the Auto mode every disk of one instant gets its own USB serial: the
// 16th character is the port's. The other modes write the text as it is.
TEST(JobSummary, UsbSerialCarriesThePortInAutoMode) {
  const std::string text = "2026121302050117";
  // In mode 0 the 16th character becomes the port: 0 to 9 as digits, 10 as "A".
  EXPECT_EQ(UsbSerialString(text, 0, 0), "202612130205011" "0");
  EXPECT_EQ(UsbSerialString(text, 0, 9), "202612130205011" "9");
  EXPECT_EQ(UsbSerialString(text, 0, 10), "202612130205011" "A");
  EXPECT_EQ(UsbSerialString(text, 1, 10), text);
  EXPECT_EQ(UsbSerialString("AB0001", 2, 5), "AB0001");
  // Even outside mode 0, a longer text is cut to 16 characters.
  EXPECT_EQ(UsbSerialString("0123456789ABCDEFGH", 1, 5), "0123456789ABCDEF");  // 16 at most
}

}  // namespace
}  // namespace kvx
