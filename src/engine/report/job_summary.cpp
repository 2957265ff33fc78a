/*
 * Turns a port's finished job into a JobSummary and writes such summaries out as a JSON array or
 * as rows of a CSV production log. SummarizePort and SummarizeIdlePort take the station's control
 * lock and share SummarizeHeld, which copies the port's record and display snapshot into the
 * summary, puts the failure into English and marks pulled disks. The name and time helpers give
 * the texts that AppendProductionLog puts into its columns, each passed through CsvField; the log
 * is locked, written whole and flushed to disk before that call returns.
 */
#include "engine/report/job_summary.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/config_image.h"
#include "core/message_table.h"
#include "core/port_display.h"
#include "core/result_line.h"
#include "core/station_file.h"
#include "engine/port_records.h"
#include "engine/report/job_json.h"
#include "engine/station.h"
#include "engine/sysinfo.h"

namespace kvx {

// Columns after elapsed_seconds were added later; they follow the old ones
// so that readers of the first columns by position keep working.
const char* const kProductionLogHeader =
    "timestamp,station,slot,port_key,device_path,result,colour,final_text,bad_pages,disk_mib,"
    "fixed_mib,bin,serial,elapsed_seconds,port,job_start,job_end,usb_serial,result_name,stage,"
    "failure,removed";

// Slots are 0-based inside and 1-based as shown: slot 2 gives "Port-3".
std::string SlotName(int slot) { return "Port-" + std::to_string(slot + 1); }

std::string ResultName(std::int32_t result) {
  switch (result) {
    case 0: return "ok";
    case -1: return "failed";
    case msg::kCancel: return "cancelled";
    case msg::kEraseError: return "erase-error";
    case msg::kWriteError: return "write-error";
    case msg::kReadError: return "read-error";
    case msg::kSysInfoReadError: return "sysinfo-read-error";
    case msg::kSysInfoWriteError: return "sysinfo-write-error";
    case msg::kSysInfoVerifyError: return "sysinfo-verify-error";
    case msg::kMemoryError: return "memory-error";
    case msg::kScanError: return "scan-error";
    case msg::kOpenFileError: return "open-file-error";
    case msg::kFileVerifyError: return "file-verify-error";
    case msg::kCopyError: return "copy-error";
    case msg::kTooManyBadBlocks: return "too-many-bad-blocks";
    case msg::kDownloadError: return "download-error";
    case msg::kConfigTableError: return "config-table-error";
    case msg::kSysInfoPositionError: return "sysinfo-position-error";
    case msg::kUnknownFlash: return "unknown-flash";
    case msg::kNoFlash: return "no-flash";
    // A code without a name still gets a distinct, stable text: 42 gives "error-42".
    default: return "error-" + std::to_string(result);
  }
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  // The default time_point (the epoch) stands for a time never set and gives an empty field rather
  // than a stamp of the epoch.
  if (t == std::chrono::system_clock::time_point{}) return {};
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char buf[40];
  // %z writes the offset as +hhmm or -hhmm, the same form ParseLocalTimeText reads back with
  // strptime.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseLocalTimeText(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &tm);
  // A stamp that does not match, or one with text left after it, is refused rather than read in
  // part.
  if (!end || *end != '\0') return std::nullopt;
  const long offset = tm.tm_gmtoff;
  // timegm reads the wall-clock fields as if they were UTC; taking off the offset that %z stored
  // gives the true instant, so a stamp ending in "+0100" (offset 3600) moves one hour back,
  // whatever the process's own time zone.
  const std::time_t utc = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(utc);
}

namespace {

// The reason in English: a reason that begins with the operator's-language
// text of the result code gets the English text there instead (the details
// after it are English already).
std::string EnglishReason(const MessageCatalogue& messages, std::int32_t result,
                          const std::string& reason) {
  // Success, the generic failure (-1) and an empty reason have no catalogue text to swap.
  if (result <= 0 || reason.empty()) return reason;
  const std::string local = messages.str(std::uint32_t(result));
  // Only a reason that starts with the catalogue's text is changed: if that text is "X" and the
  // reason is "X: port busy", the result is the table's English text followed by ": port busy".
  if (local.empty() || reason.rfind(local, 0) != 0) return reason;
  for (const MessageEntry& e : kMessageTable)
    if (e.id == std::uint32_t(result)) return e.english + reason.substr(local.size());
  // A code that kMessageTable lacks keeps the reason as it was.
  return reason;
}

}  // namespace

namespace {

// The caller holds the station's control lock.
JobSummary SummarizeHeld(Station& station, int slot, PortView* view = nullptr) {
  // The record and the display are both read in the caller's hold of the lock, so they describe
  // the same moment of the port.
  const FORMATINFO& rec = PortRecords::Of(station, slot);
  const PortView v = station.display(slot).snapshot();
  if (view) *view = v;
  JobSummary s;
  s.slot = slot;
  s.portKey = rec.PortKey;
  s.devicePath = rec.DevicePath;
  s.result = rec.LastResult;
  s.colour = ColourName(v.colour);
  s.text = ExpandPercent(v.text, v.percent);
  s.shownLine = LineWithHeadline(v, station.messages().language());
  s.failure = EnglishReason(station.messages(), rec.LastResult, ExpandPercent(rec.FailureText, 0));
  s.linkWarning = rec.LinkWarning;
  s.badPages = rec.BadPages;
  // Shifting by 11 divides the sector counts by 2048, rounding down: 5000 sectors give 2.
  s.diskMiB = rec.DiskSectors >> 11;
  s.fixedMiB = rec.FixedSectors >> 11;
  s.bin = rec.BinNo;
  s.serial = rec.SerialText;
  s.usbSerial = UsbSerialString(rec.SerialText, rec.Settings[ConfigImage::kSerialMode], slot);
  s.elapsedSeconds = rec.ElapsedSeconds.load();
  // A job with result 0 always reports Done, whatever stage the record last held.
  s.stage = rec.LastResult == 0 ? JobStage::Done : rec.Stage;
  // A disk no longer present when the summary is taken marks the job removed and, for a failed
  // job, puts the removal first in its reason.
  if (rec.Present.load() == 0) MarkRemoved(s);
  s.started = rec.JobStarted;
  s.ended = rec.JobEnded;
  return s;
}

}  // namespace

JobSummary SummarizePort(Station& station, int slot) {
  const auto control = station.controlLock();
  return SummarizeHeld(station, slot);
}

std::optional<JobSummary> SummarizeIdlePort(Station& station, int slot, PortView* view) {
  const auto control = station.controlLock();
  // The busy check and the read share one hold of the control lock, so no job can start between
  // them.
  if (station.busy(slot)) return std::nullopt;
  return SummarizeHeld(station, slot, view);
}

void MarkRemoved(JobSummary& job) {
  // A second call changes nothing. A successful job keeps an empty failure; a failed one whose
  // reason already begins with kDiskRemovedReason is left alone; otherwise "reason" becomes
  // kDiskRemovedReason, ": " and the reason, or kDiskRemovedReason alone when the reason was
  // empty.
  if (job.removed) return;
  job.removed = true;
  // The station words a job that ended after the pull so already.
  if (job.result != 0 && job.failure.rfind(kDiskRemovedReason, 0) != 0)
    job.failure = kDiskRemovedReason + (job.failure.empty() ? std::string() : ": " + job.failure);
}

std::string JobStageText(const JobSummary& job) {
  // A successful job leaves the stage column empty even though its stage is Done.
  return job.result == 0 ? std::string() : std::string(JobStageName(job.stage));
}

std::string JobsToJson(const std::vector<JobSummary>& jobs) {
  // An empty list still gives a JSON array, "[]".
  nlohmann::json array = nlohmann::json::array();
  for (const auto& j : jobs) array.push_back(JobJsonFields(j));
  // Texts come from devices and files: never let a stray byte break the output.
  return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CsvField(const std::string& value) {
  // A field without comma, quote, CR or LF goes out as it is.
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    // Each quote is doubled inside the quoted field: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string AppendProductionLog(const std::string& path, const std::string& timestamp,
                                const std::string& stationFolder,
                                const std::vector<JobSummary>& jobs) {
  // Never through a link, never into a pipe; a new log is not readable by all.
  OpenedFile log = OpenFileForAppend(path);
  // When the file cannot be opened, the opener's message is the reason returned and nothing is
  // written.
  if (!log) return log.message;
  const int fd = log.fd.get();
  // Two stations appending to one log take turns.
  flock(fd, LOCK_EX);
  std::string text;
  // The size is read after the lock is taken, so of two stations only the first to write into an
  // empty file adds the header.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size == 0) text = std::string(kProductionLogHeader) + "\n";
  for (const auto& j : jobs) {
    // This order must follow kProductionLogHeader column for column: the 22 values here line up
    // with its 22 names.
    const std::string fields[] = {timestamp,
                                  stationFolder,
                                  std::to_string(j.slot),
                                  j.portKey,
                                  j.devicePath,
                                  std::to_string(j.result),
                                  j.colour,
                                  j.text,
                                  std::to_string(j.badPages),
                                  std::to_string(j.diskMiB),
                                  std::to_string(j.fixedMiB),
                                  std::to_string(j.bin),
                                  j.serial,
                                  std::to_string(j.elapsedSeconds),
                                  SlotName(j.slot),
                                  LocalTimeText(j.started),
                                  LocalTimeText(j.ended),
                                  j.usbSerial,
                                  ResultName(j.result),
                                  JobStageText(j),
                                  j.failure,
                                  j.removed ? "1" : "0"};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (i) text += ',';
      text += CsvField(fields[i]);
    }
    text += "\n";
  }
  std::string error;
  // All rows are built before writing, so each call's rows reach the file as one stretch while the
  // lock is held.
  std::size_t done = 0;
  while (done < text.size()) {
    // ::write may write less than asked; the loop goes on from `done`, retries a call cut off by a
    // signal (EINTR) and stops at the first other error.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": " + std::strerror(errno);
      break;
    }
    done += std::size_t(n);
  }
  // fsync runs only after a full write, and its failure is returned like a write error, so the
  // caller never takes rows that are not on the disk as stored.
  if (error.empty() && ::fsync(fd) != 0) error = path + ": " + std::strerror(errno);
  return error;
}

}  // namespace kvx
