/*
 * Turns the argument list into MpOptions with CLI11. ParseCommandLine builds the station options
 * and the tree of commands, parses, and then checks what CLI11 does not: empty paths, --yes
 * without its options, the --since day, each --id and --export-dir without simulation. It then
 * maps the command that was given to a Command. A ParseResult with options means "run". One
 * without options carries help, the version or a one-line reason, with its exit code. When the
 * parse fails, UnknownCommandText walks the same words over the same tree to name a mistyped
 * command word and list the words allowed at that level.
 */
#include "app/mp/mp_options.h"

#include <CLI/CLI.hpp>

#include "runtime/station_folder_notes.h"
#include "device/usb_ids.h"
#include "engine/report/yield_report.h"

namespace kvx::mp {
namespace {

// The word standing where a command was expected that names none, as a
// message naming it and the commands there are; empty when every command
// word is known (the parse failed for another reason).
std::string UnknownCommandText(CLI::App& app, const std::vector<std::string>& args) {
  // Starts at the top level and goes one level down each time a word names a command there.
  CLI::App* level = &app;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" every word is a value, so no word is taken for a command.
    if (a == "--") return {};
    if (a.size() > 1 && a[0] == '-') {
      // A word like "--home=/x" carries its own value, so the next word is left alone.
      if (a.find('=') != std::string::npos) continue;
      // Options of the levels above apply too ("produce --sim 8").
      for (CLI::App* l = level; l; l = l->get_parent())
        if (const CLI::Option* opt = l->get_option_no_throw(a)) {
          // The option's value is skipped as well, so in "--home /x produce" the word "/x" is not
          // taken for a command.
          if (opt->get_items_expected_min() > 0) ++i;  // its value
          break;
        }
      // A word that is no known option is passed over as well; CLI11's own message covers it when
      // no command word is wrong.
      continue;
    }
    // At a level such as "config get", which needs no further command, the word is its KEY; the
    // check stops and the message stays empty.
    if (level->get_require_subcommand_min() == 0) return {};  // a value of the command
    // check_name also matches a command's aliases, not only its name.
    const auto named = level->get_subcommands([&](const CLI::App* s) { return s->check_name(a); });
    if (named.empty()) {
      std::string names;
      for (const CLI::App* s : level->get_subcommands([](const CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + s->get_name();
      // For example "config sho" gives "kvx-mp: unknown config command 'sho' (one of: show, get,
      // set)".
      const std::string what = level == &app ? "command" : level->get_name() + " command";
      return "kvx-mp: unknown " + what + " '" + a + "' (one of: " + names + ")";
    }
    // get_subcommands with a filter hands back const pointers; the walk needs the level as a plain
    // pointer.
    level = const_cast<CLI::App*>(named.front());
  }
  // Every command word was known, so the caller falls back to CLI11's own message.
  return {};
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  CLI::App app{"kvx-mp: the terminal station for USB flash disk production", "kvx-mp"};
  // Exactly one command at the top level; the config, flash-types and code-types levels below do
  // the same.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kvx-mp ") + KVX_VERSION,
                       "print the version and exit");
  // Station options may also follow the command ("produce --sim 8").
  app.fallthrough();
  MpOptions o;
  // Parsed into a plain int and copied into the optional only when --sim was given, so an absent
  // --sim leaves simDisks empty.
  int simDisks = 0;
  auto* homeOption = app.add_option(
      "--home", o.home,
      std::string("station folder (config.dat, ini file, Lang/, LoginFiles/, ...); an existing "
                  "folder; ") + kStationFolderDefaultHelp);
  // The count must be within 1..64.
  auto* sim = app.add_option("--sim", simDisks, "work on N simulated healthy disks")
                  ->check(CLI::Range(1, 64));
  auto* profile = app.add_option("--sim-profile", o.simProfile, "work on the disks of a JSON simulation profile");
  // --sim and --sim-profile cannot be given together.
  sim->excludes(profile);
  // Also parsed into a local copy, so databaseUrl stays empty unless --db is given; with it empty,
  // the ini file and config.dat decide.
  std::string databaseUrl;
  auto* db = app.add_option("--db", databaseUrl,
                            "share serial counters and job records through this PostgreSQL "
                            "database (libpq URL; credentials from it, PG* or ~/.pgpass)");
  app.add_option("--station", o.stationName, "this station's name in the shared database");

  auto* ports = app.add_subcommand("ports", "refresh and list the attached ports");
  auto* forget = ports->add_flag(
      "--forget", o.forgetPorts,
      "first forget every port record (the ini's [Ports]): each socket gets its port again in "
      "the order its disk is found; asks on a terminal");
  auto* learn = ports->add_flag(
      "--learn", o.learnPorts,
      "first number the sockets in the hubs' own order: every socket of each hub that holds a "
      "disk now (plug one into each), hub by hub, then disks on the computer's own ports; "
      "replaces the port records; asks on a terminal");
  // A single run either forgets or learns the port records, never both.
  learn->excludes(forget);
  ports->add_flag("--yes", o.yes, "with --forget or --learn: do not ask");
  auto* produce = app.add_subcommand("produce", "produce every attached, identified disk");
  // A placeholder; scanLevel is set only when --scan-level was given.
  int scanLevel = -1;
  auto* level = produce->add_option("--scan-level", scanLevel, "scan level index (0-based)")
                    ->check(CLI::Range(0, 79));
  produce->add_flag("--json", o.json, "print one JSON array of results instead of lines");
  auto* reportFile = produce->add_option("--report", o.reportFile, "append one CSV row per job to this production log");
  auto* exportDir = produce->add_option("--export-dir", o.exportDir,
                      "simulation only: write each disk's logical image and raw NAND here");
  auto* watch = produce->add_flag(
      "--watch", o.watch,
      "unattended: start every disk as soon as it is identified in a free slot, until Ctrl+C; "
      "then the final lines and the yield");
  // --failed cannot be combined with --watch.
  produce->add_flag("--failed", o.failed,
                    "start only the ports whose last job failed and whose disk is still in its socket")
      ->excludes(watch);

  produce->add_option("--metrics", o.metricsListen,
                      "serve the station's metrics for Prometheus on ADDR:PORT (/metrics)");

  auto* serve = app.add_subcommand(
      "serve", "the line's view: a read-only web page and JSON API over the shared database");
  serve->add_option("--listen", o.listen, "listen on ADDR:PORT (default 127.0.0.1:8480)");
  serve->add_option("--up-seconds", o.upSeconds,
                    "a station is up while its last beat is at most this old (default 30)")
      ->check(CLI::Range(1, 86400));
  serve->add_option("--gone-seconds", o.goneSeconds,
                    "a station not seen for this long is gone (default 600)")
      ->check(CLI::Range(1, 86400 * 30));
  serve->add_option("--socket-hours", o.socketHours,
                    "judge the sockets over this many hours (default 24)")
      ->check(CLI::Range(1, 720));
  serve->add_option("--refresh", o.refreshSeconds, "the page reloads every N seconds (default 10)")
      ->check(CLI::Range(1, 3600));

  auto* report = app.add_subcommand(
      "report", "yield by station, day and bin, and failures by stage (database or CSV log)");
  auto* reportLog = report->add_option("--log", o.reportLog, "read this CSV production log instead of the database");
  report->add_option("--since", o.since, "only jobs from this day on (YYYY-MM-DD)");

  auto* udevRule = app.add_subcommand(
      "udev-rule", "print the udev rule that opens the station's USB disks (and no others) to "
                   "the group kvx, for the current settings");
  std::vector<std::string> ruleIds;
  // Each --id takes exactly one value; to name more controllers, the option is given again.
  udevRule
      ->add_option("--id", ruleIds,
                   "also open the disks of blank controllers with this USB id (VVVV:PPPP, "
                   "hexadecimal); may be given again")
      ->allow_extra_args(false);

  auto* config = app.add_subcommand("config", "read or change the settings image");
  config->require_subcommand(1);
  auto* show = config->add_subcommand("show", "print every setting");
  auto* get = config->add_subcommand("get", "print one setting");
  get->add_option("KEY", o.key)->required();
  auto* set = config->add_subcommand("set", "change one setting and save");
  set->add_option("KEY", o.key)->required();
  set->add_option("VALUE", o.value)->required();

  auto* flash = app.add_subcommand("flash-types", "the flash-type table");
  flash->require_subcommand(1);
  auto* flashList = flash->add_subcommand("list", "list the flash types");
  auto* flashExport = flash->add_subcommand("export", "write the table as JSON");
  flashExport->add_option("FILE", o.file)->required();
  auto* flashImport = flash->add_subcommand("import", "replace the table from JSON and save");
  flashImport->add_option("FILE", o.file)->required();

  auto* code = app.add_subcommand("code-types", "the firmware code types");
  code->require_subcommand(1);
  auto* codeList = code->add_subcommand("list", "list the code types");
  auto* codeLoad = code->add_subcommand("load", "load a firmware image file into a code type and save");
  // Limits INDEX to 0..7. CodeTypesCommand also refuses an index beyond the current count plus
  // one.
  codeLoad->add_option("INDEX", o.index)->required()->check(CLI::Range(0, 7));
  codeLoad->add_option("FILE", o.file)->required();

  // CLI11's vector form of parse reads the arguments from the back, so the list is handed over
  // reversed.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  ParseResult result;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.message = app.help();
    return result;
  } catch (const CLI::CallForVersion&) {
    result.message = std::string("kvx-mp ") + KVX_VERSION;
    return result;
  } catch (const CLI::CallForAllHelp&) {
    result.message = app.help("", CLI::AppFormatMode::All);
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitCode = kExitUsage;
    // An unknown command word gets the message that lists the commands allowed; any other error
    // gets CLI11's text.
    result.message = UnknownCommandText(app, args);
    if (result.message.empty()) result.message = std::string("kvx-mp: ") + e.what();
    return result;
  }
  // An empty folder name would silently mean the executable's folder.
  if (*homeOption && o.home.empty()) {
    result.exitCode = kExitUsage;
    result.message = "kvx-mp: --home needs a folder; an empty path names none";
    return result;
  }
  // An empty path reads as "not given": an empty profile would put the
  // station on the host's real disks, an empty log or folder would be
  // silently dropped.
  const std::pair<const CLI::Option*, const std::string*> paths[] = {
      {profile, &o.simProfile}, {reportFile, &o.reportFile},
      {exportDir, &o.exportDir}, {reportLog, &o.reportLog}};
  for (const auto& [option, value] : paths) {
    // An option tests true when it was given, so "--report ''" is refused here while a missing
    // --report is not.
    if (*option && value->empty()) {
      result.exitCode = kExitUsage;
      result.message = "kvx-mp: " + option->get_name() + " needs a file; an empty path names none";
      // The six characters "a file" become "a folder" for --export-dir, which names a folder.
      if (option == exportDir) result.message.replace(result.message.find("a file"), 6, "a folder");
      return result;
    }
  }
  // The optional fields are filled only from options that were given.
  if (*sim) o.simDisks = simDisks;
  if (*db) o.databaseUrl = databaseUrl;
  if (*report) {
    o.command = Command::Report;
    // "report --station NAME": that station's jobs only.
    o.reportStation = o.stationName;
    // An empty --since means every day and is not checked.
    if (!o.since.empty() && !ValidReportDay(o.since)) {
      result.exitCode = kExitUsage;
      result.message = "kvx-mp: --since needs a day as YYYY-MM-DD, not '" + o.since + "'";
      return result;
    }
  }
  // Exactly one command was required at each level, so exactly one of these assignments runs and
  // their order does not matter.
  if (*serve) o.command = Command::Serve;
  if (*level) o.scanLevel = scanLevel;
  if (*ports) o.command = Command::Ports;
  // --yes is defined only under ports, so this refuses "ports --yes" when neither --forget nor
  // --learn is given.
  if (o.yes && !o.forgetPorts && !o.learnPorts) {
    result.exitCode = kExitUsage;
    result.message = "kvx-mp: --yes goes with ports --forget or ports --learn";
    return result;
  }
  if (*produce) o.command = Command::Produce;
  if (*show) o.command = Command::ConfigShow;
  if (*get) o.command = Command::ConfigGet;
  if (*set) o.command = Command::ConfigSet;
  if (*flashList) o.command = Command::FlashTypesList;
  if (*flashExport) o.command = Command::FlashTypesExport;
  if (*flashImport) o.command = Command::FlashTypesImport;
  if (*codeList) o.command = Command::CodeTypesList;
  if (*codeLoad) o.command = Command::CodeTypesLoad;
  if (*udevRule) {
    o.command = Command::UdevRule;
    // The first --id that is not a valid VVVV:PPPP value refuses the whole command line.
    for (const std::string& text : ruleIds) {
      const auto id = ParseUsbId(text);
      if (!id) {
        result.exitCode = kExitUsage;
        result.message = "kvx-mp: --id needs a USB id as VVVV:PPPP (vendor and product, four "
                         "hexadecimal digits each, for example 1d6b:0104), not '" + text + "'";
        return result;
      }
      o.ruleIds.push_back(*id);
    }
  }
  // Checked after every option is in place, since --export-dir belongs to produce but the
  // simulation options sit at the top level.
  if (!o.exportDir.empty() && !o.simDisks && o.simProfile.empty()) {
    result.exitCode = kExitUsage;
    result.message = "kvx-mp: --export-dir works only with --sim or --sim-profile";
    return result;
  }
  // Options are returned only when every check has passed.
  result.options = o;
  return result;
}

}  // namespace kvx::mp
