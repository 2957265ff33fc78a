#pragma once
// Whether this process may mount file systems itself: the effective
// CAP_SYS_ADMIN capability (root has it, an operator's account does not).

#include <string_view>

namespace kvx {

// From the text of /proc/<pid>/status: its CapEff line's bit 21. False when
// the line is missing or not a hexadecimal mask.
bool CapEffHasSysAdmin(std::string_view statusText);

// The same for this process, read from /proc/self/status.
bool ProcessMayMount();

}  // namespace kvx
