#pragma once
// The debug page of the settings view ("数据查看"): raw flash tools on the
// disk of the port chosen in its port list (Port-1 at first). It reads the
// first page of a block with its spare bytes into an editable hex view,
// writes the view back to a page and erases a block. A write and an erase
// are asked of the operator first, naming the port, chip and block; Cancel
// sends nothing. All checks and commands are DebugTools'
// (engine/debug_tools.h); this page only carries the fields, asks, and shows
// the outcome in its status line, red when nothing was done or the command
// failed.
//
// A command runs on the page's command thread, never on the window thread:
// meanwhile the status line says what runs, the action buttons and the port
// list are disabled and Stop asks the command to stop (before its command
// goes out nothing is sent; once out, the disk's answer is waited for and a
// read page is not shown). The outcome comes back to the window thread as a
// queued call. The destructor stops and joins the command thread.
//
// The port list marks the ports with a disk present. The marks are read from
// the ports' presence flags alone (no lock, no device) when the page is shown
// and when the list opens.
//
// The page starts hidden among the settings pages; it is one of the
// engineering pages that the operator shows on purpose.

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/debug_tools.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace kvx {
class Operator;
class Station;
}

namespace kvx::ui {

inline constexpr const char* kDebugPageCaption = "数据查看";

class DebugPage : public QWidget {
  Q_OBJECT
 public:
  // `questions` is asked before a write or an erase.
  DebugPage(Station& station, Operator& questions, QWidget* parent = nullptr);
  ~DebugPage() override;

  void PhysicalReadClick();
  void PhysicalWriteClick();
  void EraseBlockClick();
  // Asks the running command to stop.
  void StopClick();
  // A command was started and its outcome has not been shown yet.
  bool commandRunning() const { return running_; }
  // Rewrites the port list's disk marks from the ports' presence flags.
  void refreshPortMarks();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showResult(const DebugResult& result);
  // The question `id` about the chip and block on the chosen port; true for
  // OK. On Cancel the status line says that nothing was sent.
  bool confirmed(const char* id, const std::string& chip, const std::string& block);
  // A text of the page in the station's language, or as a language file set it.
  QString text(const char* id) const;
  enum class Command { Read, Write, Erase };
  // Starts `command` on the command thread for the chosen port.
  void start(Command command, std::string chip, std::string block, std::string dump);
  // On the window thread: the command's outcome.
  void commandEnded(Command command, const DebugResult& result, std::vector<std::uint8_t> page);
  // Queued by the command thread once its outcome is in `outcome_`.
  Q_INVOKABLE void collectOutcome();
  void setRunning(bool running);

  Station& station_;
  Operator& questions_;
  DebugTools tools_;
  QWidget* texts_ = nullptr;  // hidden labels carrying the page's texts
  QComboBox* port_ = nullptr;
  QLineEdit* chip_ = nullptr;
  QLineEdit* block_ = nullptr;
  QPlainTextEdit* view_ = nullptr;
  QLabel* status_ = nullptr;
  std::vector<QWidget*> actions_;  // disabled while a command runs
  QPushButton* stop_ = nullptr;
  bool running_ = false;
  int runningPort_ = 0;
  std::shared_ptr<std::atomic<bool>> stopAsked_;
  // The command thread's outcome, handed over under the mutex.
  struct Outcome {
    Command command;
    DebugResult result;
    std::vector<std::uint8_t> page;
  };
  std::mutex outcomeMutex_;
  std::optional<Outcome> outcome_;
  std::jthread worker_;  // the command thread
};

// Adds the debug page to the settings pages, hidden, in front of the
// bad-page report when that page is there.
DebugPage* AddDebugPage(QTabWidget* pages, Station& station, Operator& questions);

}  // namespace kvx::ui
