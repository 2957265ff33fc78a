// kvx-mp report: the yield by station, day and bin and the failures by stage,
// from the shared database or from a CSV production log.

#include "app/mp/mp_run.h"
#include "config/ini_file.h"
#include "engine/report/yield_report.h"
#include "postgres/postgres_backend.h"

namespace kvx::mp {

std::optional<std::string> LineDatabaseUrl(const MpOptions& o, const RunContext& c) {
  if (o.databaseUrl) return o.databaseUrl;
  // The station folder's own database, as production would use it.
  const auto home = o.home.empty() ? c.exeDir : std::filesystem::path(o.home);
  const std::string fromIni = IniFile(home / kStationIniName).ReadString("Database", "Url", "");
  if (fromIni.empty()) return std::nullopt;
  return fromIni;
}

int ReportCommand(const MpOptions& o, const RunContext& c) {
  ReportFilter filter;
  filter.since = o.since;
  filter.station = o.reportStation;
  std::vector<ReportGroup> groups;
  std::string error;
  bool ok = false;
  if (!o.reportLog.empty()) {
    ok = ReportGroupsFromCsv(o.reportLog, filter, groups, error);
  } else {
    const std::optional<std::string> url = LineDatabaseUrl(o, c);
    if (!url) {
      std::fprintf(c.err,
                   "kvx-mp: report needs a database (--db URL or Url= in the [Database] section "
                   "of %s) or a CSV production log (--log FILE)\n",
                   kStationIniName);
      return kExitUsage;
    }
    PostgresBackend db(*url, o.stationName);
    ok = db.reportGroups(filter, groups, error);
  }
  if (!ok) {
    std::fprintf(c.err, "kvx-mp: report: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fputs(FormatYieldReport(groups).c_str(), c.out);
  std::fflush(c.out);
  return kExitOk;
}

}  // namespace kvx::mp
