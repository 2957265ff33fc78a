#include "ui/station_window.h"

#include "ui/language_start.h"
#include "ui/unattended_controls.h"

namespace kvx::ui {

StationWindow BuildStationWindow(StationRuntime& runtime, Operator& op) {
  Station& station = runtime.station();
  StationWindow out;
  out.window = std::make_unique<MainWindow>(station, op);
  StationRuntime* rt = &runtime;
  out.settings = InstallSettingsView(*out.window, station,
                                     SettingsContext{runtime.settings(),
                                                     station,
                                                     op,
                                                     station.messages(),
                                                     [rt] { return rt->discovery().portList(); },
                                                     [rt] { rt->discovery().ClearPorts(); },
                                                     {}});
  out.window->addProductionControl(new UnattendedControls(runtime, op));
  out.window->setLinkWarnings([rt] { return rt->discovery().linkWarnings(); });
  out.languageNotice = ApplyStartLanguage(*out.window, runtime.languageStart());
  // A language file may carry edit texts; the settings shown are the image's.
  out.settings->load();
  // The status bar words the disk types as the zone lists now do.
  out.window->UpdateStatusBar();
  return out;
}

}  // namespace kvx::ui
