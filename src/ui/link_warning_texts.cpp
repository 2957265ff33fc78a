/*
 * Builds the link-warning strings the operator sees from a LinkWarnings value, taking every phrase
 * through the lookup so that the language files reach it. PortLinkWarning gives one port's mark
 * and tip, and ControllerPanel gives the status-bar text and tip. Both use the short controller
 * form.
 */
#include "ui/link_warning_texts.h"

#include <QStringList>
#include <algorithm>

#include "ui/window_texts.h"

namespace kvx::ui {

PortLinkTexts PortLinkWarning(const LinkWarnings& w, int slot, const WindowTextLookup& text) {
  QStringList marks, tips;
  if (w.slowLinks.count(slot)) {
    marks << text(text::kLinkSlowMark);
    tips << text(text::kLinkSlow);
  }
  for (const ControllerLoad& load : w.overloaded) {
    const auto& behind = load.slotsBehind;
    if (std::find(behind.begin(), behind.end(), slot) == behind.end()) continue;
    // When one slot sits behind several overloaded controllers, the controller mark is added once,
    // but each controller adds a short line to the tip.
    if (!marks.contains(text(text::kControllerMark))) marks << text(text::kControllerMark);
    // Short: the slots behind the controller are in the status bar's tip.
    tips << ControllerWarningShort(load, text);
  }
  return {marks.join(QStringLiteral(", ")), tips.join(QLatin1Char('\n'))};
}

QString ControllerWarning(const ControllerLoad& load, const WindowTextLookup& text) {
  QStringList ports;
  // Slots are zero-based and the names one-based, so slot 0 reads "Port-1".
  for (int s : load.slotsBehind) ports << QStringLiteral("Port-%1").arg(s + 1);
  // Chained arg fills the looked-up text's placeholders lowest first: controller, device count,
  // limit, then the port list.
  return text(text::kControllerOverloaded)
      .arg(QString::fromStdString(load.controller))
      .arg(load.devices)
      .arg(load.limit)
      .arg(ports.join(QLatin1Char(' ')));
}

QString ControllerWarningShort(const ControllerLoad& load, const WindowTextLookup& text) {
  return text(text::kControllerLoad).arg(QString::fromStdString(load.controller)).arg(load.devices);
}

ControllerPanelTexts ControllerPanel(const LinkWarnings& warnings, const WindowTextLookup& text) {
  QStringList shortForms, whole;
  for (const ControllerLoad& load : warnings.overloaded) {
    shortForms << ControllerWarningShort(load, text);
    whole << ControllerWarning(load, text);
  }
  return {shortForms.join(QStringLiteral("  |  ")), whole.join(QLatin1Char('\n'))};
}

}  // namespace kvx::ui
