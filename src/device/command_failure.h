#pragma once
// What the transport saw when a job's last command failed, in words an
// operator or a service engineer can act on: the disk went away, it gave no
// answer within the time-out, the sense key and additional sense code it
// answered with, or the host's error.

#include <string>

#include "core/messages.h"
#include "device/commands.h"

namespace kvx {

// "no answer within 30 s to command 0xD5", "MEDIUM ERROR, write error (sense
// 3/0C/00) to command 0xD5", "the disk went away during command 0xD7", ...;
// empty when `f` holds no failure. In the station's language: the sentence
// around the sense key and its words (SCSI's own terms stay as they are).
std::string CommandFailureText(const CommandFailure& f, Language language = Language::English);

// The same for the job's last command only: empty when it did not fail (a
// failure the job went on after, such as a bad block's erase, is not what the
// job ended on).
std::string LastCommandFailureText(const CommandContext& ctx,
                                   Language language = Language::English);

}  // namespace kvx
