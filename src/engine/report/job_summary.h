#pragma once
// The outcome of one port's job as reports show it: the terminal station's
// JSON output and the production log (CSV).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/job_stage.h"
#include "core/port_display.h"

namespace kvx {

class Station;

struct JobSummary {
  int slot = 0;         // 0-based; reports show it as "Port-N" (SlotName)
  std::string portKey;  // the hub socket the slot belongs to
  std::string devicePath;
  std::int32_t result = 0;
  std::string colour;  // blue, red, magenta, purple
  std::string text;    // the final bar line, "$p" shown as the percentage
  // The line as the operator reads it: a failure's headline ("FAILED at
  // <step>: <reason>") before `text`, in the station's language. Shown on
  // the terminal, never stored: the log and the JSON keep `text`.
  std::string shownLine;
  std::string failure;  // why the job failed, in English where known (empty after success)
  std::string linkWarning;  // the port's USB link warning, empty when none
  std::uint32_t badPages = 0;
  std::uint32_t diskMiB = 0;
  std::uint32_t fixedMiB = 0;
  int bin = 0;
  std::string serial;     // the job's serial-number text
  std::string usbSerial;  // the USB serial string the disk was given
  std::uint32_t elapsedSeconds = 0;
  // The step that failed; Done after success.
  JobStage stage = JobStage::Done;
  // The disk was no longer attached when the job ended.
  bool removed = false;
  std::chrono::system_clock::time_point started{}, ended{};
  // Simulated disks only: the modelled device time and the commands the
  // disk received, over the whole run (identification included).
  std::optional<double> deviceSeconds;
  std::optional<std::uint64_t> commands;
};

// Reads a port after its job has ended, under the station's control lock:
// no job can start on the port while its record is read.
JobSummary SummarizePort(Station& station, int slot);
// The same for a port that is idle; nothing while a job runs on it. The look
// at the port and the read are one hold of the control lock, so a job that
// another thread starts (auto-start) never runs while its record is read.
// `view` receives the port's display as it was read in the same hold.
std::optional<JobSummary> SummarizeIdlePort(Station& station, int slot, PortView* view = nullptr);

// "Port-1" for slot 0: the slot as the window and the terminal show it.
std::string SlotName(int slot);

// A stable English name of a result code: "ok", "download-error", ...;
// "error-<code>" for a code without a name.
std::string ResultName(std::int32_t result);

// Local time as "2026-12-13T01:55:03+0100"; empty for an unset time.
std::string LocalTimeText(std::chrono::system_clock::time_point t);
// Reads LocalTimeText's form back; nullopt when `text` is not in it.
std::optional<std::chrono::system_clock::time_point> ParseLocalTimeText(const std::string& text);

// The step a job failed at as the records write it: its JobStageName;
// empty after success.
std::string JobStageText(const JobSummary& job);

// Marks a job's disk as gone when the job ended (a disk pulled or lost
// mid-job): `removed` is set and a failure's reason says so first.
void MarkRemoved(JobSummary& job);

// One JSON array, one object per job (JobJsonFields).
std::string JobsToJson(const std::vector<JobSummary>& jobs);

// Columns of the production log, in order.
extern const char* const kProductionLogHeader;

// Appends one row per job (run time stamp, station folder, the summary fields)
// to a CSV production log, writing the header first when the file is new or
// empty. Returns an empty string on success, else the reason.
std::string AppendProductionLog(const std::string& path, const std::string& timestamp,
                                const std::string& stationFolder,
                                const std::vector<JobSummary>& jobs);

// A CSV field: quoted when it holds a comma, quote, CR or LF.
std::string CsvField(const std::string& value);

}  // namespace kvx
