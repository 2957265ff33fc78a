/*
 * Turns the translations read at start into window-keyed language texts and applies them to the
 * window: the built-in texts first, then those of the chosen file unless the start fell back, and
 * returns the start's notice.
 */
#include "ui/language_start.h"

#include <QWidget>

#include "ui/language_texts.h"

namespace kvx::ui {
namespace {

const char* PropertyName(TextProperty p) {
  switch (p) {
    case TextProperty::Caption:
      return "Caption";
    case TextProperty::Hint:
      return "Hint";
    case TextProperty::Text:
      return "Text";
    case TextProperty::Items:
      return "Items";
  }
  return "Caption";
}

std::vector<LanguageText> AsLanguageTexts(const std::string& window,
                                          const std::vector<Translation>& translations) {
  std::vector<LanguageText> texts;
  for (const Translation& t : translations) {
    std::string key = window;
    // An empty component names the window itself: window "MainForm" with Caption gives
    // "MainForm.Caption", and with component "StartAll" gives "MainForm.StartAll.Caption".
    if (!t.component.empty()) key += "." + t.component;
    key += std::string(".") + PropertyName(t.property);
    texts.emplace_back(std::move(key), t.text);
  }
  return texts;
}

}  // namespace

std::string ApplyStartLanguage(QWidget& window, const LanguageStart& start) {
  const std::string name = window.objectName().toStdString();
  ApplyLanguageTexts(window, AsLanguageTexts(name, BuiltInTranslations(name)));
  // The file's texts come second so that they overwrite the built-in ones; a key the file lacks
  // keeps its built-in text.
  if (!start.fellBack()) ApplyLanguageTexts(window, AsLanguageTexts(name, start.translations));
  return start.notice;
}

}  // namespace kvx::ui
