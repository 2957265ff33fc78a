#pragma once
// The line's view as the server hands it out: one JSON document and one HTML
// page (a table per part, an inline SVG chart of today's hours, a style of
// its own, no script and nothing fetched from elsewhere: a factory network
// has no internet). Every text that comes from the database is escaped.

#include <string>

#include "engine/report/line_view.h"

namespace kvx::serve {

// `text` safe inside HTML text and attribute values.
std::string EscapeHtml(const std::string& text);

// The whole view as JSON; `part` picks one member ("stations", "yield",
// "failures", "sockets", "serials"), empty for all.
std::string LineViewJson(const LineView& view, const std::string& part = {});

// The page; it reloads itself every `refreshSeconds`.
std::string LineViewPage(const LineView& view, int refreshSeconds);

// The page shown while the database cannot be read: the reason, escaped.
std::string LineErrorPage(const std::string& reason, int refreshSeconds);

}  // namespace kvx::serve
