// The shipped language files against the window: every text the window shows
// has an entry in each of them, and with the English file no Chinese is left
// anywhere in the window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>
#include <map>
#include <set>
#include <tuple>

#include "config/config_test_support.h"
#include "config/shipped_languages.h"
#include "core/config_image.h"
#include "ui/language_texts.h"
#include "ui/station_window.h"
#include "ui/window_test_support.h"

namespace kvx::test {
namespace {

constexpr const char* kShippedNames[] = {"English.lng", "ChineseSimplified.lng",
                                         "ChineseTraditional.lng"};

// A runtime over one simulated disk in a fresh station folder.
struct Runtime {
  TempDir home;
  ScriptedOperator op;
  std::unique_ptr<StationRuntime> runtime;

  explicit Runtime(std::uint32_t localeId) {
    RuntimeOptions o;
    o.home = home.path();
    o.simDisks = 1;
    o.localeId = localeId;
    std::string error;
    runtime = StationRuntime::Create(o, op, error);
    if (!runtime) throw std::runtime_error(error);
  }
  ~Runtime() { runtime->shutdown(); }
};

// The window with the texts its widgets are built with, no language applied.
std::unique_ptr<ui::MainWindow> UntranslatedWindow(Runtime& r) {
  Station& station = r.runtime->station();
  auto window = std::make_unique<ui::MainWindow>(station, r.op);
  StationRuntime* rt = r.runtime.get();
  ui::InstallSettingsView(*window, station,
                          ui::SettingsContext{rt->settings(),
                                              station,
                                              r.op,
                                              station.messages(),
                                              [rt] { return rt->discovery().portList(); },
                                              [rt] { rt->discovery().ClearPorts(); },
                                              {}});
  return window;
}

bool HasHan(const QString& s) {
  for (const QChar c : s)
    if (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) return true;  // CJK punctuation, Han
  return false;
}

std::map<std::string, std::string> FileTexts(std::string_view name) {
  const ShippedLanguageFile* f = FindShippedLanguageFile(name);
  if (!f) return {};
  std::map<std::string, std::string> out;
  for (const Translation& t : LanguageFile::FromText(f->text).TranslationsFor("MainForm")) {
    const char* prop = t.property == TextProperty::Caption ? "Caption"
                       : t.property == TextProperty::Hint  ? "Hint"
                       : t.property == TextProperty::Items ? "Items"
                                                           : "Text";
    out["MainForm" + (t.component.empty() ? "" : "." + t.component) + "." + prop] = t.text;
  }
  return out;
}

// Texts the window fills from the settings image (edit fields), the port
// buttons ("Port-N") and the status bar panels show data, not wording: the
// station rewrites them on every update, and a language file does not carry
// them.
bool IsSettingValue(const std::string& key) {
  static const QRegularExpression data(
      QStringLiteral(R"(^MainForm\.(Disk|sbarPanel)\d+\.Caption$)"));
  return key.ends_with(".Text") || data.match(QString::fromStdString(key)).hasMatch();
}

TEST(LanguageFiles, EveryWindowTextHasAnEntryInEachShippedFile) {
  Runtime r(kLocaleEnglishUs);
  const auto window = UntranslatedWindow(r);
  const auto texts = ui::CollectLanguageTexts(*window);
  ASSERT_GT(texts.size(), 100u) << "the window's texts were not collected";
  for (const char* name : kShippedNames) {
    SCOPED_TRACE(name);
    const auto file = FileTexts(name);
    ASSERT_FALSE(file.empty()) << "not shipped";
    std::string missing;
    for (const auto& [key, value] : texts) {
      if (IsSettingValue(key)) continue;
      const auto it = file.find(key);
      if (it == file.end() || it->second.empty()) missing += "  " + key + "=" + value + "\n";
    }
    EXPECT_TRUE(missing.empty()) << "texts of the window without an entry:\n" << missing;
  }
}

// The other way round: every entry of a shipped file reaches a text of the
// window (an entry whose text the window never carries is never shown).
TEST(LanguageFiles, EveryEntryOfEachShippedFileReachesTheWindow) {
  Runtime r(kLocaleEnglishUs);
  ui::StationWindow built = ui::BuildStationWindow(*r.runtime, r.op);
  std::set<std::string> keys;
  for (const auto& [key, value] : ui::CollectLanguageTexts(*built.window)) keys.insert(key);
  for (const char* name : kShippedNames) {
    SCOPED_TRACE(name);
    std::string dead;
    for (const auto& [key, value] : FileTexts(name))
      if (!keys.count(key) && !IsSettingValue(key)) dead += "  " + key + "\n";
    EXPECT_TRUE(dead.empty()) << "entries no text of the window carries:\n" << dead;
  }
  built.window.reset();
}

// Every text the operator can read in the English window: captions, titles,
// tool tips, tab captions, list items and column headers.
std::vector<QString> VisibleTexts(QWidget& window) {
  std::vector<QString> out{window.windowTitle()};
  for (QWidget* w : window.findChildren<QWidget*>()) {
    out.push_back(w->toolTip());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out.push_back(b->text());
    if (auto* l = qobject_cast<QLabel*>(w)) out.push_back(l->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) out.push_back(g->title());
    if (auto* t = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < t->count(); ++i) out.push_back(t->tabText(i));
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i));
    if (auto* tree = qobject_cast<QTreeWidget*>(w); tree && tree->headerItem())
      for (int i = 0; i < tree->columnCount(); ++i) out.push_back(tree->headerItem()->text(i));
  }
  return out;
}

TEST(LanguageFiles, TheEnglishWindowShowsNoChinese) {
  Runtime r(kLocaleEnglishUs);
  ui::StationWindow built = ui::BuildStationWindow(*r.runtime, r.op);
  EXPECT_EQ(built.languageNotice, "");
  std::string chinese;
  for (const QString& t : VisibleTexts(*built.window))
    if (HasHan(t)) chinese += "  " + t.toStdString() + "\n";
  EXPECT_TRUE(chinese.empty()) << "Chinese in the English window:\n" << chinese;
  built.window.reset();
}

// With a Chinese locale every text of the window is the Chinese file's.
TEST(LanguageFiles, TheChineseFilesAreAppliedWhole) {
  for (const auto& [locale, name, removable] :
       {std::tuple{kLocaleChinesePrc, "ChineseSimplified.lng", "可移动磁盘"},
        std::tuple{kLocaleChineseTaiwan, "ChineseTraditional.lng", "可移除磁碟"}}) {
    SCOPED_TRACE(name);
    Runtime r(locale);
    ui::StationWindow built = ui::BuildStationWindow(*r.runtime, r.op);
    EXPECT_EQ(built.languageNotice, "");
    const auto file = FileTexts(name);
    std::string wrong;
    for (const auto& [key, value] : ui::CollectLanguageTexts(*built.window)) {
      if (IsSettingValue(key)) continue;
      const auto it = file.find(key);
      std::string v = value;
      for (std::size_t p; (p = v.find("~~")) != std::string::npos;) v.replace(p, 2, "\n");
      if (it == file.end() || it->second != v) wrong += "  " + key + "=" + v + "\n";
    }
    EXPECT_TRUE(wrong.empty()) << "window texts not from the file:\n" << wrong;
    // The status bar words the zone's disk type as the zone list does.
    EXPECT_EQ(built.window->findChild<QLabel*>(QStringLiteral("sbarPanel5"))->text(),
              QString::fromUtf8(removable));
    built.window.reset();
  }
}

}  // namespace
}  // namespace kvx::test
