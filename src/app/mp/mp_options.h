#pragma once
// Command line of the terminal station:
//   kvx-mp [--home DIR] [--sim N | --sim-profile FILE] <command> [options]

#include <optional>
#include <string>
#include <vector>

#include "device/usb_topology.h"

namespace kvx::mp {

enum class Command {
  Ports,
  Produce,
  ConfigShow,
  ConfigGet,
  ConfigSet,
  FlashTypesList,
  FlashTypesExport,
  FlashTypesImport,
  CodeTypesList,
  CodeTypesLoad,
  Report,
  Serve,
  UdevRule,
};

struct MpOptions {
  std::string home;  // empty: the executable's folder
  std::optional<int> simDisks;
  std::string simProfile;
  Command command = Command::Ports;
  // produce
  std::optional<int> scanLevel;
  bool json = false;
  std::string reportFile;
  std::string exportDir;
  // The shared production database (--db URL, --station NAME); not set: the
  // ini file's [Database] section, else config.dat and the CSV log.
  std::optional<std::string> databaseUrl;
  std::string stationName;
  // report: from the database or a CSV log, since a day, of one station
  std::string reportLog;
  std::string since;
  std::string reportStation;
  // Unattended: start each disk as it arrives until Ctrl+C, then the yield.
  bool watch = false;
  // Start only the ports whose last job failed and whose disk is still there.
  bool failed = false;
  // ports: forget every port record first (asked on a terminal unless `yes`).
  bool forgetPorts = false;
  // ports: number the sockets in the hubs' own order first (asked likewise).
  bool learnPorts = false;
  bool yes = false;
  // produce: serve the station's metrics (Prometheus) on this address.
  std::string metricsListen;
  // serve: the line's view on this address; a station is up while its last
  // beat is at most upSeconds old, gone after goneSeconds (or a clean stop);
  // sockets are judged over socketHours; the page reloads every
  // refreshSeconds.
  std::string listen = "127.0.0.1:8480";
  int upSeconds = 30;
  int goneSeconds = 600;
  int socketHours = 24;
  int refreshSeconds = 10;
  // config get/set, flash-types export/import, code-types load
  std::string key, value, file;
  int index = -1;
  // udev-rule: the ids of further blank controllers (--id VVVV:PPPP).
  std::vector<UsbId> ruleIds;
};

// Exit codes of kvx-mp.
inline constexpr int kExitOk = 0;
inline constexpr int kExitJobFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

struct ParseResult {
  std::optional<MpOptions> options;  // empty when the program should exit
  int exitCode = kExitOk;            // for --help: 0; for bad arguments: 2
  std::string message;               // help text or the one-line reason
};

ParseResult ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kvx::mp
