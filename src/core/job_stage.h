#pragma once
// The production step a port's job is in, so that a failed job tells which
// step it failed at. The names are stable English words: they go into the
// production log and the JSON output, where scripts and spreadsheets read them.

#include <cstdint>
#include <string_view>

#include "core/messages.h"

namespace kvx {

// In the order a production job runs them.
enum class JobStage : std::uint8_t {
  Start,           // opening the disk and giving it a serial number
  SettingsCheck,   // the files and folders the settings name
  FlashType,       // the flash geometry the job will use
  ConfigTable,     // sending the configuration table (system information)
  Firmware,        // downloading the controller code
  BadBlockScan,    // scanning for bad blocks (or reading the recorded ones)
  HighFormat,      // writing the on-flash layout
  FileSystems,     // building the FAT file systems or the CD-ROM image
  FileCopy,        // copying folders onto the produced disk
  SystemRewrite,   // re-format only: rewriting the recorded system block
  SolderingCheck,  // the chip soldering check
  Done,
  // Not a step: a failed job whose record does not say its step (written
  // before the step was kept). Not counted in kJobStageCount.
  Unknown,
};

inline constexpr int kJobStageCount = int(JobStage::Done) + 1;

// "bad-block-scan", "file-copy", ...; "unknown" for Unknown.
std::string_view JobStageName(JobStage stage);

// The stage of a name JobStageName gives; Unknown for any other text.
JobStage JobStageFromName(std::string_view name);

// The step as the operator reads it: "Bad-block scan", "坏块扫描", "壞塊掃描".
// The window's built-in stage captions are these.
const char* JobStageTitle(JobStage stage, Language language);

}  // namespace kvx
