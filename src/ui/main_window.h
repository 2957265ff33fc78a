#pragma once
// The station's window: the production view (four tabs of 16 port buttons
// and bars, five command buttons, the seven-panel status bar) and the
// settings view (the return button and the settings pages, of which only the
// bad-page report exists so far).
//
// Workers never touch a widget. The window polls every port's display record
// about 30 times a second and repaints only the ports whose change counter
// moved; the bad-page tree is mirrored the same way, appending only new
// lines. The station's one-second tick comes from a timer of this window.
// Every command runs on the window's thread.

#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bad_page_tree.h"
#include "core/operator.h"
#include "core/port_record.h"
#include "device/port_discovery.h"
#include "engine/report/batch_yield.h"
#include "engine/station.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QStatusBar;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace kvx::ui {

class TextProgressBar;
class PortOverview;
class YieldPanel;

inline constexpr const char* kWindowCaption = "KVX7350 DEDuro V1.020080218";
// The size the window opens at (smaller on a smaller screen); it can be
// resized and maximised, the port rows keep their height.
inline constexpr int kWindowWidth = 1200, kWindowHeight = 500;
inline constexpr int kPollIntervalMs = 33;

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  // `op` answers the window's own notices (a report that could not be
  // saved); the station asks its questions through its own operator.
  MainWindow(Station& station, Operator& op, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The refresh button's work (a refresh on the enumeration thread).
  void setRefreshPorts(std::function<void()> refresh) { refreshPorts_ = std::move(refresh); }
  // The text of the back-end panel at the right of the status bar (which
  // serial counter and job record the station uses, and whether it is
  // reachable); read about once a second. Must not block.
  void setBackendStatus(std::function<std::string()> status);
  // Port discovery's link warnings of its last complete refresh, read about
  // once a second: each warned port gets a mark after its line and the
  // warning in its tool tip, an overloaded host controller a panel of the
  // status bar. Must not block.
  void setLinkWarnings(std::function<LinkWarnings()> warnings);
  // Where the serial counter and the job records are kept, for the panel at
  // the right of the status bar.
  struct RecordsStatus {
    std::string database;  // the database as its back end describes it; empty: local
    std::optional<bool> reachable;  // the database's last contact; nullopt before any
  };
  // The back-end panel's source, read about once a second; it must not
  // block. The panel shows it in the language's words (window_texts.h).
  void setRecordsStatus(std::function<RecordsStatus()> status);
  // The panel's text, empty while no source is set.
  QString recordsText() const;
  // The zone split's working zone count for the status bar; 0 takes it
  // from the zone-bar widths stored in the settings image.
  void setActiveZoneCount(int zones) { activeZoneCount_ = zones; }
  // Adds a control below the command buttons of the production view.
  void addProductionControl(QWidget* control);
  // The settings view's tab control; the settings pages are added to it.
  QTabWidget* settingsPages() const { return settingsPages_; }
  // The production view's tabs: four of 16 ports, then the overview.
  QTabWidget* portPages() const { return portPages_; }
  PortOverview* overview() const { return overview_; }
  YieldPanel* yieldPanel() const { return yieldPanel_; }
  // Begins a new batch: the yield counts start again from now.
  void NewBatch();
  // Shows the tab that holds port `k`.
  void showPortTab(int k);

  void UpdateStatusBar();
  void SaveToFile();
  void ClearBuffer();
  bool productionViewShown() const;
  // A close was confirmed and the window waits for the jobs to stop.
  bool closing() const { return closing_; }

  // One poll of the port displays and the bad-page tree (the timer's work).
  void pollStation();
  struct PollStats {
    std::uint64_t polls = 0;
    std::uint64_t portsRepainted = 0;  // ports whose widgets were updated
    std::int64_t longestPollUs = 0;    // longest single poll, microseconds
  };
  const PollStats& pollStats() const { return stats_; }
  void resetPollStats() { stats_ = {}; }
  // The longest poll and the number of polls since the last call (the lag
  // log's per-second figures); starts the next interval.
  struct PollInterval {
    std::int64_t longestUs = 0;
    std::uint64_t polls = 0;
  };
  PollInterval takePollInterval() { return std::exchange(interval_, {}); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* buildProductionView();
  // The parts of the production view, in the order it builds them.
  void buildTextCarriers(QWidget* top, Language language);
  void buildPortPages(Language language);
  QWidget* buildPortSheet(int page);
  void addPortRow(QWidget* sheet, QGridLayout* grid, int row, int k);
  QVBoxLayout* buildCommandColumn(QWidget* top);
  QStatusBar* buildStatusBar(QWidget* top);
  QWidget* buildSettingsView();
  void applyKeyAction(KeyAction action);
  void showProductionView();
  void showSettingsView();
  void applyPortView(int port, const PortView& view);
  void updateTabCaptions();
  // Adds every job that has ended since the last look to the batch's yield.
  void collectEndedJobs();
  void showYield();
  // Reads the link warnings; repaints the ports whose warnings changed.
  void showLinkWarnings();
  // A text that carries state (see window_texts.h), as the language file
  // left it.
  QString windowText(const char* id) const;
  // "FAILED at <step>: <reason>" or "Stopped by the operator", worded by the
  // language file.
  QString failureHeadline(const PortView& v, const QString& reason) const;
  void syncTree();
  void showClosingState();
  bool tryFinishClose();

  Station& station_;
  Operator& operator_;
  std::function<void()> refreshPorts_;
  QString recordsStatusText() const;
  std::function<RecordsStatus()> recordsStatus_;
  QLabel* backendPanel_ = nullptr;
  std::function<LinkWarnings()> linkWarnings_;
  LinkWarnings shownLinks_;
  QLabel* linkPanel_ = nullptr;
  int activeZoneCount_ = 0;
  bool closing_ = false;
  bool closed_ = false;

  QStackedWidget* views_ = nullptr;
  QWidget* topPanel_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QTabWidget* portPages_ = nullptr;
  QTabWidget* settingsPages_ = nullptr;
  QPushButton* stopAll_ = nullptr;
  QVBoxLayout* commandColumn_ = nullptr;
  std::vector<QPushButton*> commandButtons_;
  std::array<QPushButton*, kPortCount> buttons_{};
  std::array<TextProgressBar*, kPortCount> bars_{};
  std::array<std::uint64_t, kPortCount> seenVersion_{};
  std::array<PortState, kPortCount> portStates_{};
  PortOverview* overview_ = nullptr;
  YieldPanel* yieldPanel_ = nullptr;
  YieldCounter yield_;
  // Per port: the number of the last job counted in the yield.
  std::array<std::uint32_t, kPortCount> countedJob_{};
  std::uint64_t seenJobsEnded_ = 0;
  int shownRunning_ = -1;
  QWidget* textCarriers_ = nullptr;  // hidden labels holding the state texts
  // Per tab of ports: the caption without counts (the language file's) and
  // the caption last shown with them.
  std::array<QString, kPortCount / 16> tabBase_{};
  std::array<QString, kPortCount / 16> tabShown_{};
  std::array<QLabel*, 7> panels_{};
  QTreeWidget* tree_ = nullptr;
  QCheckBox* listWhileFormatting_ = nullptr;

  // What the tree widget shows of the station's tree: per root node its id,
  // its item, the lines already added and the last item of every level.
  struct ShownNode {
    BadPageTree::NodeId id;
    QTreeWidgetItem* item;
    std::size_t lines;
    std::vector<QTreeWidgetItem*> levels;
  };
  std::vector<ShownNode> shownNodes_;
  std::uint64_t seenTreeVersion_ = 0;

  QTimer pollTimer_;
  QTimer tickTimer_;
  QTimer statusRetry_;
  PollStats stats_;
  PollInterval interval_;
};

}  // namespace kvx::ui
