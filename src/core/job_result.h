#pragma once
// The special results a production job's steps hand up beside 0 (done) and
// the failure codes whose text the failing step has shown on the bar: one
// constant each, shared by the flash step that returns them and the worker
// that acts on them.

#include <cstdint>

namespace kvx {

// The recorded bad blocks show a package that was combined already: the job
// hands over to the re-format (the high format) instead of failing.
inline constexpr std::int32_t kHandOverToHighFormat = 1688;
// With the soldering check ticked, the job only checks the recordings of
// every package: this result means "no soldering problem" (and, under any
// other option, would be a failure).
inline constexpr std::int32_t kSolderingCheckPassed = 1;

}  // namespace kvx
