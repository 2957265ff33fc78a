// Qt's own buttons in the station's language: a Chinese window's question is
// answered with Chinese buttons (Debian's qt6-translations-l10n, which
// scripts/install-deps.sh installs).
#include "ui/qt_translations.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

namespace kvx {
namespace {

// Builds a fresh question box on each call and reads its Cancel caption, so the text shows
// whichever Qt translation is installed at that moment.
QString CancelButtonText() {
  QMessageBox box(QMessageBox::Question, "?", "?", QMessageBox::Ok | QMessageBox::Cancel);
  return box.button(QMessageBox::Cancel)->text();
}

TEST(QtTranslations, AChineseStationsMessageBoxesHaveChineseButtons) {
  struct Case {
    Language language;
    const char* cancel;
  } cases[] = {
      {Language::SimplifiedChinese, "取消"},
      {Language::TraditionalChinese, "取消"},
  };
  for (const Case& c : cases) {
    QString note;
    {
      // The owner must die at the end of this block so the English check after it can pass; a null
      // owner reports the note as the reason.
      const auto owner = ui::InstallQtTranslation(c.language, note);
      ASSERT_NE(owner, nullptr) << note.toStdString();
      EXPECT_TRUE(note.isEmpty());
      EXPECT_EQ(CancelButtonText(), QString::fromUtf8(c.cancel));
    }
    // Taken back with its owner.
    EXPECT_EQ(CancelButtonText(), "Cancel");
  }
}

TEST(QtTranslations, EnglishNeedsNoneAndAMissingFileIsSaid) {
  // The note starts non-empty so the English call is seen to clear it.
  QString note = "x";
  EXPECT_EQ(ui::InstallQtTranslation(Language::English, note), nullptr);
  EXPECT_TRUE(note.isEmpty());
  // The third argument is the folder searched for the .qm file; a missing file gives no owner and
  // a note naming the file, the folder and the package.
  EXPECT_EQ(ui::InstallQtTranslation(Language::SimplifiedChinese, note, "/nonexistent"), nullptr);
  EXPECT_TRUE(note.contains("qtbase_zh_CN.qm is not in /nonexistent")) << note.toStdString();
  EXPECT_TRUE(note.contains("qt6-translations-l10n")) << note.toStdString();
  // A failed install leaves Qt's buttons in English.
  EXPECT_EQ(CancelButtonText(), "Cancel");
}

}  // namespace
}  // namespace kvx
