/*
 * Builders that name controls and setters that change a control only when its value differs,
 * always under a QSignalBlocker, so filling a page does not run its change handlers. Two pieces
 * act on operator input. BindTextField sends typed text through the pages' TextChanged rule and
 * puts back the form's text when the rule rejects it. HexKeyFilter vets key presses before the
 * line edit sees them.
 */
#include "ui/settings/page_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

#include "config/setting_table.h"
#include "ui/language_texts.h"
#include "ui/settings/settings_context.h"

namespace kvx::ui {

QLineEdit* NamedEdit(const QString& name, const QString& text, QWidget* parent) {
  auto* e = new QLineEdit(text, parent);
  e->setObjectName(name);
  return e;
}

// The connection's context is the edit, so it ends when the edit is destroyed; ctx is captured by
// value and stays alive as long as the connection. kept is read under the same lock as the rule,
// so it is the form's text after the rule ran. Outcomes other than Rejected leave the editor as
// typed and report nothing.
void BindTextField(QLineEdit* edit, TextField field, std::shared_ptr<const SettingsContext> ctx) {
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, field, ctx](const QString& t) {
    EditResult r;
    std::string kept;
    {
      auto lock = ctx->lock();
      r = ctx->pages.TextChanged(field, S(t));
      kept = TextFieldOf(ctx->pages.form(), field);
    }
    if (r.outcome != EditResult::Rejected) return;
    SetEditText(edit, kept);
    ctx->report(r);  // after the lock: the message may wait for the operator
  });
}

QLabel* NamedLabel(const QString& name, const QString& caption, QWidget* parent) {
  auto* l = new QLabel(caption, parent);
  l->setObjectName(name);
  return l;
}

QCheckBox* NamedCheck(const QString& name, const QString& caption, QWidget* parent) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  return c;
}

QComboBox* SettingCombo(const char* setting, QWidget* parent) {
  const SettingRow& row = SettingNamed(setting);
  QStringList items;
  for (const std::string& choice : row.choices) items << Q(choice);
  // The object name is the table row's name rather than the argument string.
  QComboBox* combo = NamedCombo(Q(row.name), items, parent);
  // The items are the setting's choices; a language file may word them.
  combo->setProperty(kLanguageItemsProperty, true);
  return combo;
}

int SettingMin(const char* setting) {
  return SettingNamed(setting).min;
}

int SettingMax(const char* setting) {
  return SettingNamed(setting).max;
}

QComboBox* NamedCombo(const QString& name, const QStringList& items, QWidget* parent) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  c->addItems(items);
  return c;
}

QGroupBox* NamedGroup(const QString& name, const QString& title, QWidget* parent) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  return g;
}

// A selection past the end becomes -1. For example, three items with selection 3 leaves nothing
// selected.
void SetComboItems(QComboBox* combo, const std::vector<std::string>& items, int selection) {
  const QSignalBlocker block(combo);
  combo->clear();
  for (const auto& item : items) combo->addItem(Q(item));
  combo->setCurrentIndex(selection < int(items.size()) ? selection : -1);
}

void SetComboIndex(QComboBox* combo, int index) {
  if (combo->currentIndex() == index) return;
  const QSignalBlocker block(combo);
  // An index beyond the items becomes -1 instead of an invalid row.
  combo->setCurrentIndex(index < combo->count() ? index : -1);
}

// With the same count only changed texts are rewritten, so the items are kept; a different count
// rebuilds the list.
void SetListItems(QListWidget* list, const std::vector<std::string>& items, int selection) {
  const QSignalBlocker block(list);
  if (list->count() != int(items.size())) {
    list->clear();
    for (const auto& item : items) list->addItem(Q(item));
  } else {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text() != Q(items[std::size_t(i)]))
        list->item(i)->setText(Q(items[std::size_t(i)]));
  }
  list->setCurrentRow(selection < int(items.size()) ? selection : -1);
}

void SetEditText(QLineEdit* edit, const std::string& text) {
  const QString t = Q(text);
  if (edit->text() == t) return;
  const QSignalBlocker block(edit);
  edit->setText(t);
}

void SetChecked(QCheckBox* box, bool on) {
  if (box->isChecked() == on) return;
  const QSignalBlocker block(box);
  box->setChecked(on);
}

bool HexKeyAccepted(const QString& typed, bool backspace, const QString& currentText) {
  // Backspace is refused only for exactly "0x"; for example, "0x1F" becomes "0x1".
  if (backspace) return currentText != QLatin1String("0x");
  if (typed.size() != 1) return false;
  // A character outside Latin-1 converts to 0 and so is refused.
  const char c = typed.at(0).toLatin1();
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void InstallHexKeyFilter(QLineEdit* edit) {
  edit->installEventFilter(new HexKeyFilter(edit));
}

// Returning true swallows the key. Events other than key presses go to the base class, and keys
// with no text, or any key on a watched object that is not a QLineEdit, pass through unfiltered.
bool HexKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  auto* edit = qobject_cast<QLineEdit*>(watched);
  const auto* key = static_cast<QKeyEvent*>(event);
  const bool backspace = key->key() == Qt::Key_Backspace;
  if (!edit || (!backspace && key->text().isEmpty())) return false;
  return !HexKeyAccepted(key->text(), backspace, edit->text());
}

}  // namespace kvx::ui
