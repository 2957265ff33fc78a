/*
 * Turns the station's command-line arguments into StationOptions, or into a text and an exit code
 * to print. --help gives the usage with code 0, and every error gives kExitUsage with the reason
 * followed by the usage. Each option takes its value either after '=' or as the next argument, and
 * each may be given only once.
 */
#include "ui/station_options.h"

#include <charconv>

#include "runtime/station_folder_notes.h"

namespace kvx::ui {
namespace {

// An option's description, wrapped at 80 columns below its name.
std::string OptionLines(const std::string& name, const std::string& text) {
  constexpr std::size_t kIndent = 22, kWidth = 80;
  std::string out = "  " + name, line;
  // The name is padded with spaces to column 22, where the description starts.
  out.resize(kIndent, ' ');
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // A word that would pass column 80 starts a new line. With 50 characters on the line and a
    // 10-character word, 22 + 50 + 1 + 10 = 83, so the line breaks. A word alone on its line is
    // never split.
    if (!line.empty() && kIndent + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(kIndent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return out + line + "\n";
}

const std::string& Usage() {
  // The usage text is built once, on the first call.
  static const std::string usage =
      "usage: kvx-station [--home DIR] [--sim N | --sim-profile FILE] [--lag-log FILE]\n"
      "       kvx-station --version | --help\n" +
      OptionLines("--home DIR", std::string("station folder (config.dat, ini file, Lang/, "
                                            "LoginFiles/, ...); an existing folder; ") +
                                    kStationFolderDefaultHelp) +
      OptionLines("--sim N", "N simulated disks (1..64)") +
      OptionLines("--sim-profile FILE", "simulated disks and hubs described by a JSON profile") +
      OptionLines("--lag-log FILE",
                  "once a second, the longest time the window's event loop was held and the "
                  "longest port poll (also KVX_LAG_LOG=FILE)") +
      OptionLines("--version", "print the version and exit") +
      OptionLines("-h, --help", "print this help and exit") +
      "Qt's own options (-platform NAME, ...) are taken too.\n";
  return usage;
}

StationOptionsResult Fail(const std::string& reason) {
  // The reason comes first, then the full usage.
  return {std::nullopt, kExitUsage, "kvx-station: " + reason + "\n" + Usage()};
}

}  // namespace

StationOptionsResult ParseStationOptions(const std::vector<std::string>& args) {
  StationOptions o;
  bool homeSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help returns at once with code 0, but only if no earlier argument has already failed.
    if (a == "--help" || a == "-h") return {std::nullopt, 0, Usage()};
    std::string name = a, value;
    bool inlineValue = false;
    // Only arguments that start with -- are split at their first '='. --sim=4 gives the name --sim
    // and the value 4.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (name != "--home" && name != "--sim" && name != "--sim-profile" && name != "--lag-log")
      return Fail("unknown argument '" + a + "'");
    if (!inlineValue) {
      // Without '=', the next argument is the value whatever it is: --home --sim sets the home to
      // --sim.
      if (i + 1 >= args.size()) return Fail(name + " needs a value");
      value = args[++i];
    }
    // An empty value, as in --home=, is refused like a missing one.
    if (value.empty()) return Fail(name + " needs a value");
    if (name == "--home") {
      if (homeSeen) return Fail("--home given twice");
      homeSeen = true;
      o.home = value;
    } else if (name == "--sim") {
      if (o.simDisks) return Fail("--sim given twice");
      int n = 0;
      // The whole text must be a number. 4x fails the end check, and 0 and 65 fail the range.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 64)
        return Fail("--sim takes a number of disks from 1 to 64, not '" + value + "'");
      o.simDisks = n;
    } else if (name == "--lag-log") {
      if (!o.lagLog.empty()) return Fail("--lag-log given twice");
      o.lagLog = value;
    } else {
      if (!o.simProfile.empty()) return Fail("--sim-profile given twice");
      o.simProfile = value;
    }
  }
  // This is checked after the loop, so the order of the two options does not matter.
  if (o.simDisks && !o.simProfile.empty())
    return Fail("--sim and --sim-profile exclude each other");
  return {o, 0, {}};
}

}  // namespace kvx::ui
