#include "ui/station_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/locale.h"
#include "runtime/station_folder_notes.h"
#include "ui/lag_log.h"
#include "ui/main_window.h"
#include "ui/message_box_operator.h"
#include "ui/qt_translations.h"
#include "ui/station_options.h"
#include "ui/station_window.h"
#include "web/metrics_feed.h"

namespace kvx::ui {

int RunStationApp(const std::vector<std::string>& args, const QString& defaultHome,
                  const RuntimeFactory& create) {
  const StationOptionsResult parsed = ParseStationOptions(args);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }

  RuntimeOptions runtimeOptions;
  runtimeOptions.home =
      parsed.options->home.empty() ? defaultHome.toStdString() : parsed.options->home;
  runtimeOptions.simDisks = parsed.options->simDisks;
  runtimeOptions.simProfile = parsed.options->simProfile;
  runtimeOptions.program = std::string("kvx-station ") + KVX_VERSION;

  // Said on the console too: the message box below gives the runtime's
  // reason, this what to do about it.
  if (!parsed.options->home.empty())
    if (const std::string note = MissingStationFolderNote("kvx-station", parsed.options->home);
        !note.empty())
      std::fprintf(stderr, "kvx-station: %s\n", note.c_str());

  MessageBoxOperator op;
  std::string error;
  std::unique_ptr<StationRuntime> runtime = create(runtimeOptions, op, error);
  if (!runtime) {
    const MessageCatalogue messages(LanguageForLocale(LocaleIdFromEnvironment()));
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(messages.str(msg::kError)),
                    QString::fromStdString(error), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("StartupError"));
    box.exec();
    return kExitUsage;
  }

  if (const std::string note =
          MissingSettingsFileNote(runtime->filesFolder(), runtime->demoSettings());
      !note.empty())
    std::fprintf(stderr, "kvx-station: %s\n", note.c_str());

  Station& station = runtime->station();
  // Qt's own buttons and dialogs in the station's language.
  QString qtNote;
  const std::unique_ptr<QTranslator> qtTexts =
      InstallQtTranslation(station.messages().language(), qtNote);
  if (!qtNote.isEmpty())
    std::fprintf(stderr, "kvx-station: %s\n", qtNote.toLocal8Bit().constData());
  StationRuntime* rt = runtime.get();
  station.hooks().stopAuxiliaryThreads = [rt] { rt->stopHotplug(); };
  // A settings file that could not be written is said, never passed over.
  station.hooks().saveSettings = [rt, &op, &station] {
    std::string reason;
    if (rt->saveSettings(reason)) return;
    const MessageCatalogue& m = station.messages();
    op.inform({msg::kWarning, 0, m.str(msg::kWarning), "config.dat: " + reason});
  };

  StationWindow built = BuildStationWindow(*runtime, op);
  MainWindow& window = *built.window;
  op.setParent(&window);
  window.setRefreshPorts([rt] { rt->requestRefresh(); });
  if (JobRecorder* recorder = rt->jobRecorder()) {
    // The recorder's thread looks at the database; the window only reads
    // what it saw last.
    const std::string where = rt->backend().describe();
    window.setRecordsStatus([recorder, where] {
      return MainWindow::RecordsStatus{where, recorder->lastReachable()};
    });
  } else {
    // The local back end: config.dat's counter, no shared record.
    window.setRecordsStatus([] { return MainWindow::RecordsStatus{}; });
  }
  std::unique_ptr<LagLog> lagLog;
  std::string lagLogPath = parsed.options->lagLog;
  if (const char* env = std::getenv(kLagLogEnvironment); lagLogPath.empty() && env && *env)
    lagLogPath = env;
  if (!lagLogPath.empty()) {
    lagLog = LagLog::Open(lagLogPath, window, error);
    if (!lagLog) {
      std::fprintf(stderr, "kvx-station: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (const QScreen* screen = window.screen())
    window.move(screen->availableGeometry().center() - window.rect().center());
  window.show();
  if (!built.languageNotice.empty()) {
    const MessageCatalogue& m = station.messages();
    op.inform({msg::kWarning, 0, m.str(msg::kWarning), built.languageNotice});
  }
  // The disks already present are found by one refresh on the enumeration
  // thread; the window only shows the port displays it fills.
  // [Station] Metrics=ADDR:PORT: the station's metrics for Prometheus.
  std::unique_ptr<metrics::MetricsFeed> metricsFeed;
  const std::string metricsAt = runtime->ini().ReadString("Station", "Metrics", "");
  if (!metricsAt.empty()) {
    metricsFeed = metrics::MetricsFeed::Start(*runtime, metricsAt,
                                              std::string("kvx-station ") + KVX_VERSION, error);
    if (!metricsFeed) {
      const MessageCatalogue& m = station.messages();
      op.inform({msg::kWarning, 0, m.str(msg::kWarning), error});
    } else {
      // Where to point a Prometheus (port 0 in the ini takes any free one).
      std::fprintf(stderr, "kvx-station: metrics on http://%s/metrics\n",
                   metricsFeed->address().c_str());
    }
  }
  runtime->startHeartbeat();
  runtime->startHotplug();
  const int rc = QApplication::exec();
  runtime->stopHotplug();
  // The metrics' job hook is taken back once no job runs.
  station.WaitForIdle();
  metricsFeed.reset();
  return rc;
}

}  // namespace kvx::ui
