// kvx-station: the desktop station.
//   kvx-station [--home DIR] [--sim N | --sim-profile FILE] [--lag-log FILE]
//   kvx-station --version
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/station_folder.h"
#include "ui/station_app.h"
#include "ui/station_options.h"

int main(int argc, char** argv) {
  // Help and the version need no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kvx-station %s\n", KVX_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kvx::ui::ParseStationOptions({"--help"}).message.c_str(), stdout);
      return 0;
    }
  }
  QApplication app(argc, argv);
  std::vector<std::string> args;
  const QStringList qtArgs = QCoreApplication::arguments();  // Qt's own options removed
  for (qsizetype i = 1; i < qtArgs.size(); ++i) args.push_back(qtArgs[i].toStdString());
  // The station folder defaults to the program's folder when Lang/ is beside
  // it; an installed station's is the user's data folder (made only when no
  // --home is given).
  QString defaultHome = QCoreApplication::applicationDirPath();
  bool homeGiven = false;
  for (const std::string& a : args) homeGiven = homeGiven || a.rfind("--home", 0) == 0;
  if (!homeGiven) {
    const kvx::StationFolder folder = kvx::DefaultStationFolder(
        defaultHome.toStdString(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!folder.error.empty()) {
      std::fprintf(stderr, "kvx-station: %s\n", folder.error.c_str());
      return 2;
    }
    defaultHome = QString::fromStdString(folder.path.string());
  }
  return kvx::ui::RunStationApp(args, defaultHome);
}
