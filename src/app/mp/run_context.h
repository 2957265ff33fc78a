#pragma once
// Where a command of the terminal station writes, what it polls for Ctrl+C
// and what the runtime gets beyond the command line: shared by the commands
// (mp_run) and the pieces they run with (batch_run, ...).

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/station_runtime.h"

namespace kvx::mp {

struct RunContext {
  std::filesystem::path exeDir;  // the default station folder
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Where a question is answered (ports --forget); asked only on a terminal.
  std::FILE* in = stdin;
  bool inIsTerminal = false;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  // Set (to the signal number) by the Ctrl+C handler; polled while jobs run.
  const std::atomic<int>* interrupt = nullptr;
  // What the runtime gets beyond the command line (tests: a sequence).
  RuntimeOptions runtime;
  // Progress period on a terminal and into a pipe, milliseconds.
  int terminalPeriodMs = 250;
  int plainPeriodMs = 1000;
  // What the start-up found missing in the station folder (no config.dat),
  // said once as the command's work begins, never before a usage error;
  // emptied once said.
  mutable std::string folderNote;
};

}  // namespace kvx::mp
