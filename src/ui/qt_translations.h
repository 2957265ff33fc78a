#pragma once
// Qt's own texts (the OK and Cancel of a message box, a file dialog's
// buttons, a spin box's menu) in the station's language: Debian's
// qt6-translations-l10n. Without it a Chinese window would ask its questions
// in Chinese and answer them with English buttons.

#include <QString>
#include <QTranslator>
#include <memory>

#include "core/messages.h"

namespace kvx::ui {

// The file name Qt's translations carry for `language` ("qtbase_zh_CN");
// empty for English, which needs none.
QString QtTranslationName(Language language);

// Loads Qt's translation for `language` from `folder` (Qt's own
// translations folder when empty) and installs it into the application.
// The translator stays installed while the returned owner lives; nullptr
// for English, and when the file is not there (`note` then says why).
std::unique_ptr<QTranslator> InstallQtTranslation(Language language, QString& note,
                                                  const QString& folder = {});

}  // namespace kvx::ui
