/*
 * Maps dotted keys onto widget properties and back. ApplyLanguageTexts splits each key, finds the
 * named child and sets its caption, tool tip, line-edit text or combo items. CollectLanguageTexts
 * walks the window's named children and emits the same keys from their current values. A caption
 * is resolved through the owning tab, then a button, label or group box, in that order. Values
 * swap "~~" and line breaks on the way in and out.
 */
#include "ui/language_texts.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

namespace kvx::ui {
namespace {

// A value "A~~B" becomes the two lines "A" and "B"; ToFile below turns line breaks back into "~~".
QString FromFile(const std::string& value) {
  return QString::fromStdString(value).replace(QStringLiteral("~~"), QStringLiteral("\n"));
}

std::string ToFile(const QString& value) {
  QString v = value;
  return v.replace(QLatin1Char('\n'), QStringLiteral("~~")).toStdString();
}

// A page of a tab control carries its caption on the tab.
QTabWidget* TabOwner(QWidget* w, int& index) {
  // A tab page sits in the QTabWidget's inner QStackedWidget, so the tab widget is its
  // grandparent; indexOf confirms that the widget is one of its pages.
  QWidget* stack = w->parentWidget();
  if (!stack || !qobject_cast<QStackedWidget*>(stack)) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  if (!tabs) return nullptr;
  index = tabs->indexOf(w);
  return index >= 0 ? tabs : nullptr;
}

// The tab check comes first, so a page that is also a label or group box gets its tab text set
// rather than its own. Returns false for widgets without a caption, and the caller then counts
// nothing.
bool SetCaption(QWidget* w, const QString& v) {
  int index = -1;
  if (QTabWidget* tabs = TabOwner(w, index)) {
    tabs->setTabText(index, v);
    return true;
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->setText(v), true;
  if (auto* l = qobject_cast<QLabel*>(w)) return l->setText(v), true;
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->setTitle(v), true;
  return false;
}

QString Caption(const QWidget* w) {
  int index = -1;
  // TabOwner only reads through the pointer here.
  if (QTabWidget* tabs = TabOwner(const_cast<QWidget*>(w), index)) return tabs->tabText(index);
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
  return {};
}

// A list whose fixed items the language file may name ("Items", one item
// per line); lists filled at run time (flash types, ports) are not marked.
bool HasLanguageItems(const QComboBox* c) {
  return c && c->property(kLanguageItemsProperty).toBool();
}

}  // namespace

int ApplyLanguageTexts(QWidget& window, const std::vector<LanguageText>& texts) {
  const QString windowName = window.objectName();
  int applied = 0;
  for (const auto& [key, value] : texts) {
    const QStringList parts = QString::fromStdString(key).split(QLatin1Char('.'));
    // Keys for other windows are skipped; split always yields at least one part, so the front
    // check does the filtering.
    if (parts.isEmpty() || parts.front() != windowName) continue;
    const QString v = FromFile(value);
    // Two parts address the window itself, and only its Caption applies there.
    if (parts.size() == 2) {
      if (parts[1] == QLatin1String("Caption")) window.setWindowTitle(v), ++applied;
      continue;
    }
    // Keys with more parts, such as those for an object name that holds a dot, are skipped.
    if (parts.size() != 3) continue;
    QWidget* w = window.findChild<QWidget*>(parts[1]);
    if (!w) continue;
    if (parts[2] == QLatin1String("Caption")) {
      applied += SetCaption(w, v) ? 1 : 0;
    } else if (parts[2] == QLatin1String("Hint")) {
      w->setToolTip(v);
      ++applied;
    } else if (parts[2] == QLatin1String("Text")) {
      // Text applies only to line edits; other widgets are skipped without being counted.
      if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(v), ++applied;
    } else if (parts[2] == QLatin1String("Items")) {
      // Only the items' words change: their number and order are the
      // setting's, so a short or long list renames what it names.
      if (auto* c = qobject_cast<QComboBox*>(w); HasLanguageItems(c)) {
        // Items "A\nB" on a three-item list rename items 0 and 1 and leave item 2; an empty line
        // keeps that item's current text. The key counts once, however many items it renames.
        const QStringList items = v.split(QLatin1Char('\n'));
        for (int i = 0; i < c->count() && i < items.size(); ++i)
          if (!items[i].isEmpty()) c->setItemText(i, items[i]);
        ++applied;
      }
    }
  }
  return applied;
}

std::vector<LanguageText> CollectLanguageTexts(const QWidget& window) {
  std::vector<LanguageText> out;
  const std::string prefix = window.objectName().toStdString() + ".";
  // Empty values are left out, so applying a collected list never blanks a property.
  if (!window.windowTitle().isEmpty())
    out.emplace_back(prefix + "Caption", ToFile(window.windowTitle()));
  for (const QWidget* w : window.findChildren<QWidget*>()) {
    // A widget without a name cannot be found again by findChild, and names starting with "qt_"
    // are skipped.
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
    const std::string name = prefix + w->objectName().toStdString() + ".";
    const QString caption = Caption(w);
    if (!caption.isEmpty() && caption != QLatin1String("-"))
      out.emplace_back(name + "Caption", ToFile(caption));
    if (!w->toolTip().isEmpty()) out.emplace_back(name + "Hint", ToFile(w->toolTip()));
    if (auto* e = qobject_cast<const QLineEdit*>(w); e && !e->text().isEmpty())
      out.emplace_back(name + "Text", ToFile(e->text()));
    // The items are joined by line breaks, which ToFile turns into "~~": "A" and "B" become
    // "A~~B".
    if (auto* c = qobject_cast<const QComboBox*>(w); HasLanguageItems(c)) {
      QStringList items;
      for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
      out.emplace_back(name + "Items", ToFile(items.join(QLatin1Char('\n'))));
    }
  }
  return out;
}

}  // namespace kvx::ui
