/*
 * Maps the station's language to the name of Qt's own translation catalogue and installs that
 * catalogue, so Qt's built-in texts follow the language too. English has no catalogue name, and
 * nothing is loaded for it.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace kvx::ui {

QString QtTranslationName(Language language) {
  switch (language) {
    case Language::SimplifiedChinese:
      return QStringLiteral("qtbase_zh_CN");
    case Language::TraditionalChinese:
      return QStringLiteral("qtbase_zh_TW");
    case Language::English:
      break;
  }
  return {};
}

std::unique_ptr<QTranslator> InstallQtTranslation(Language language, QString& note,
                                                  const QString& folder) {
  note.clear();
  const QString name = QtTranslationName(language);
  if (name.isEmpty()) return nullptr;
  // With no folder given, Qt's installed translations path is searched.
  const QString where =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  auto translator = std::make_unique<QTranslator>();
  // When loading fails, the note tells why, nothing is installed and no translator is returned.
  if (!translator->load(name, where)) {
    note = QStringLiteral(
               "Qt's own texts stay English: %1.qm is not in %2 "
               "(Debian's qt6-translations-l10n installs it)")
               .arg(name, where);
    return nullptr;
  }
  // The application keeps only a raw pointer, so the caller must keep the returned translator
  // alive for as long as the translation is wanted.
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace kvx::ui
