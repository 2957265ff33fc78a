#pragma once
// Port discovery's link warnings (device/port_discovery.h) in the operator's
// language: a short mark for the port's row, the whole warning for its tool
// tip, and the controller warning for the status bar. The wording comes from
// the window texts (window_texts.h), so the language files reach it.

#include <QString>
#include <functional>

#include "device/port_discovery.h"

namespace kvx::ui {

// The window's text of an id, as the language file left it.
using WindowTextLookup = std::function<QString(const char* id)>;

struct PortLinkTexts {
  QString mark;  // "slow USB link, controller overloaded"; empty: no warning
  QString tip;   // the port's warnings, one a line (a controller's in short)
};

PortLinkTexts PortLinkWarning(const LinkWarnings& warnings, int slot, const WindowTextLookup& text);

// "Host controller 0000:00:14.0 carries 40 USB devices (limit 32); slots
// behind it: Port-1 Port-2 ..."
QString ControllerWarning(const ControllerLoad& load, const WindowTextLookup& text);

// "Controller 0000:00:14.0 overloaded: 40 USB devices": what fits the status
// bar beside its panels and a port's tool tip; the whole text is the above.
QString ControllerWarningShort(const ControllerLoad& load, const WindowTextLookup& text);

// The status bar's link panel: the short form of each overloaded controller
// on the bar, the whole warnings one a line in its tool tip; both empty when
// no controller is overloaded.
struct ControllerPanelTexts {
  QString text;
  QString tip;
};
ControllerPanelTexts ControllerPanel(const LinkWarnings& warnings, const WindowTextLookup& text);

}  // namespace kvx::ui
