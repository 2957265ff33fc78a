/*
 * Builds the text a port's bar shows for a finished job: the status message, the elapsed time and
 * the bin number.
 */
#include "core/result_line.h"

namespace kvx {

std::string ElapsedText(std::uint32_t s) {
  return " " + std::to_string(s / 3600) + ":" + std::to_string(s % 3600 / 60) + ":" +
         std::to_string(s % 60);
}

std::string FinishedStatusText(const MessageCatalogue& messages, const JobOutcome& o) {
  // Shifting by 11 counts whole MiB at 2048 sectors each, dropping the remainder: 5000 sectors
  // give 2.
  return FormatMessageText(messages.str(msg::kFinished),
                           {o.badPages, o.diskSectors >> 11, o.fixedSectors >> 11});
}

std::string ResultLine(const MessageCatalogue& messages, const JobOutcome& o) {
  return FinishedStatusText(messages, o) + "   " + ElapsedText(o.elapsedSeconds) +
         "       BIN-" + std::to_string(o.binNo);
}

}  // namespace kvx
