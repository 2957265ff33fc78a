#pragma once
// Texts of the window that carry state (tab counts, the removed mark, the
// link warnings, the overview and the yield panel). Each has a text id,
// which is also the object name of the widget that carries it, so a
// language file reaches it by the key "MainForm.<id>.Caption" like every
// other text of the window. The built-in value follows the station's
// language (English or Chinese).

#include <QString>
#include <initializer_list>
#include <vector>

#include "core/job_stage.h"
#include "core/messages.h"

class QWidget;

namespace kvx::ui {

struct WindowTextDefault {
  const char* id;
  const char* english;
  const char* chinese;  // simplified; the traditional file carries its own
};

// Every text id with its built-in English and Chinese values.
const std::vector<WindowTextDefault>& WindowTextDefaults();

// The id of a step's caption: "StageBadBlockScan" for the bad-block scan.
const char* StageTextId(JobStage stage);

// The built-in value of `id` in `language`; the id itself when unknown.
QString DefaultWindowText(const char* id, Language language);

// The texts that are not captions of visible widgets live on hidden labels
// named by their ids, so that the language files reach them like every
// other caption. Makes a hidden widget named `name` (none when null) under
// `parent` with one label per id, holding its built-in text in `language`.
QWidget* AddTextCarriers(QWidget* parent, const char* name, std::initializer_list<const char*> ids,
                         Language language);
// The text `id` as its label under `carriers` holds it (a language file may
// have set it); the built-in text when there is no such label.
QString CarriedText(const QWidget& carriers, const char* id, Language language);

// Text ids of values that are patterns or words used inside other texts
// rather than captions of visible widgets. The window keeps them on hidden
// labels named by their id.
namespace text {
inline constexpr const char* kTabState = "TextTabState";  // %1 passed, %2 failed, %3 running
inline constexpr const char* kDiskRemoved = "TextDiskRemoved";    // after a removed disk's line
inline constexpr const char* kFailedAt = "TextFailedAt";          // %1 the step, %2 the reason
inline constexpr const char* kStoppedByOperator = "TextStoppedByOperator";
inline constexpr const char* kTileFailed = "TextTileFailed";
inline constexpr const char* kTilePassed = "TextTilePassed";
// A passed disk that matched no capacity bin (tile, yield panel).
inline constexpr const char* kNoBin = "TextNoBin";
inline constexpr const char* kOverview = "OverviewSheet";
// Link warnings: the marks after a port's line, the warnings in full.
inline constexpr const char* kLinkSlowMark = "TextLinkSlowMark";
inline constexpr const char* kLinkSlow = "TextLinkSlow";
inline constexpr const char* kControllerMark = "TextControllerMark";
// %1 the controller, %2 its devices, %3 the limit, %4 the slots behind it
inline constexpr const char* kControllerOverloaded = "TextControllerOverloaded";
// The same, short (status bar, a port's tool tip): %1 the controller, %2 its devices
inline constexpr const char* kControllerLoad = "TextControllerLoad";
// Where the serial counter and the job records are kept (status bar).
inline constexpr const char* kRecordsLocal = "TextRecordsLocal";
inline constexpr const char* kRecordsDatabase = "TextRecordsDatabase";  // %1 database, %2 state
inline constexpr const char* kDatabaseConnecting = "TextDatabaseConnecting";
inline constexpr const char* kDatabaseReachable = "TextDatabaseReachable";
inline constexpr const char* kDatabaseUnreachable = "TextDatabaseUnreachable";
// The debug page: the mark of a port with a disk in its list, the questions
// before a write and an erase (%1 the port, %2 the chip, %3 the block), and
// its status line after a question was answered with Cancel (%1 the port).
inline constexpr const char* kDebugDiskMark = "TextDebugDiskMark";
inline constexpr const char* kDebugWriteQuestion = "TextDebugWriteQuestion";
inline constexpr const char* kDebugEraseQuestion = "TextDebugEraseQuestion";
inline constexpr const char* kDebugCancelled = "TextDebugCancelled";
// The debug page's status line while a command runs (%1 the port), and after
// a Stop that came once the command had gone out (%1 the port; the command's
// own outcome follows).
inline constexpr const char* kDebugReading = "TextDebugReading";
inline constexpr const char* kDebugWriting = "TextDebugWriting";
inline constexpr const char* kDebugErasing = "TextDebugErasing";
inline constexpr const char* kDebugStopping = "TextDebugStopping";
inline constexpr const char* kDebugStoppedLate = "TextDebugStoppedLate";
// The question before "Clear port records" forgets the port map (%1 the
// number of records).
inline constexpr const char* kClearPortsQuestion = "TextClearPortsQuestion";
}  // namespace text

}  // namespace kvx::ui
