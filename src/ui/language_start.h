#pragma once
// The window's part of the language step at start: the built-in English
// texts first, then the texts of the language file the ini names, so a text
// the file lacks shows in English rather than in the language the widgets
// were built with. When the file could not be used (missing and not a
// shipped file, unreadable, not UTF-8, no texts for the window) the window
// stays in English and the operator is told why, in one notice.

#include <string>

#include "config/language_file.h"

class QWidget;

namespace kvx::ui {

// Applies `start` (what the runtime read) to `window`. Returns the notice
// for the operator, empty when the chosen file's texts were applied.
std::string ApplyStartLanguage(QWidget& window, const LanguageStart& start);

}  // namespace kvx::ui
