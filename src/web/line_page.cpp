/*
 * Turns a LineView into the JSON document and the self-reloading HTML page the server hands out.
 * LineViewJson either returns one part through PartJson or wraps the rules and all five parts,
 * each built by that same PartJson branch, so the single-part and whole forms always agree.
 * LineViewPage concatenates a header and one section per part. It uses HourChart for inline SVG
 * bars, and Percent, Bins, Hours and ClockTime for short cells, with EscapeHtml on the view's free
 * text. LineErrorPage shares Head, so the error page reloads on the same interval as the line
 * page.
 */
#include "web/line_page.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kvx::serve {
namespace {

using nlohmann::json;

// Formats with "%.*f", so Fixed(7.0 / 3, 2) gives "2.33". snprintf stops at the buffer's end, so a
// value too long for 63 characters is cut short rather than overrunning buf.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A zero whole gives "-" instead of dividing by zero. For example, part 45 of whole 50 gives 100 *
// 45 / 50 = 90, written as "90.0 %".
std::string Percent(std::uint64_t part, std::uint64_t whole) {
  return whole ? Fixed(100.0 * double(part) / double(whole), 1) + " %" : "-";
}

// One object per bin, in the vector's order.
json BinsJson(const std::vector<BinCount>& bins) {
  json a = json::array();
  for (const BinCount& b : bins) a.push_back({{"bin", b.bin}, {"passed", b.passed}});
  return a;
}

json HoursJson(const std::vector<HourRow>& hours) {
  json a = json::array();
  for (const HourRow& h : hours) a.push_back({{"hour", h.hour}, {"passed", h.passed}, {"failed", h.failed}});
  return a;
}

// "jobs" is derived here as passed + failed rather than stored. A row with an empty station gets
// neither "station" nor "hours"; in the yield part, the line-wide hours come from LineView::hours
// instead.
json YieldJson(const YieldRow& y) {
  json j{{"passed", y.passed},
         {"failed", y.failed},
         {"jobs", y.passed + y.failed},
         {"disks_last_hour", y.lastHour},
         {"passed_by_bin", BinsJson(y.passedByBin)}};
  if (!y.station.empty()) {
    j["station"] = y.station;
    j["hours"] = HoursJson(y.hours);
  }
  return j;
}

// The state goes through StationStateName, so the JSON uses the same word the page uses as the
// badge's class and text.
json StationsJson(const LineView& v) {
  json a = json::array();
  for (const StationRow& s : v.stations)
    a.push_back({{"station", s.station},
                 {"state", StationStateName(s.state)},
                 {"host", s.host},
                 {"program", s.program},
                 {"ports_attached", s.portsAttached},
                 {"jobs_running", s.jobsRunning},
                 {"started_at", s.startedAt},
                 {"last_seen", s.lastSeen},
                 {"seconds_since_seen", s.secondsSinceSeen},
                 {"stopped_at", s.stoppedAt}});
  return a;
}

// Each name matches one branch; any other name falls through to JSON null, so LineViewJson with an
// unknown part dumps "null" rather than failing. The failures part flattens stagesByStation into
// one list, with the station on each entry.
json PartJson(const LineView& v, const std::string& part) {
  if (part == "stations") return StationsJson(v);
  if (part == "yield") {
    json stations = json::array();
    for (const YieldRow& y : v.yield) stations.push_back(YieldJson(y));
    return {{"day", v.today}, {"line", YieldJson(v.line)}, {"stations", stations},
            {"hours", HoursJson(v.hours)}};
  }
  if (part == "failures") {
    json line = json::array(), stations = json::array();
    for (const StageCount& c : v.stagesLine) line.push_back({{"stage", c.stage}, {"count", c.count}});
    for (const StageCount& c : v.stagesByStation)
      stations.push_back({{"station", c.station}, {"stage", c.stage}, {"count", c.count}});
    return {{"day", v.today}, {"line", line}, {"stations", stations}};
  }
  if (part == "sockets") {
    json a = json::array();
    for (const SocketRow& s : v.suspects)
      a.push_back({{"station", s.station},
                   {"port_key", s.portKey},
                   {"jobs", s.jobs},
                   {"failures", s.failures},
                   {"failure_rate", s.rate()},
                   {"recent_reasons", s.recentReasons}});
    // The window travels with the list, so a reader knows over how many hours the counts were
    // taken.
    return {{"window_hours", v.rules.socketWindowHours}, {"suspect", a}};
  }
  if (part == "serials") {
    json a = json::array();
    for (const SerialRange& r : v.serials) {
      json j{{"prefix", r.prefix},
             {"used", r.used},
             {"left", r.left},
             {"used_today", r.usedToday},
             {"per_hour", r.perHour}};
      // hoursLeft is optional: when it is empty, the key is still present but holds null, matching
      // the page's "none used today".
      j["hours_left"] = r.hoursLeft ? json(*r.hoursLeft) : json(nullptr);
      a.push_back(std::move(j));
    }
    return a;
  }
  return nullptr;
}

// Today's hours as bars, passed below failed, with the hour under each; the
// compact form (a station's row) has small bars and no hours written.
std::string HourChart(const std::vector<HourRow>& hours, bool compact = false) {
  // top starts at 1, so an empty list or an all-zero day never divides by zero. Otherwise it is
  // the busiest hour's passed + failed, and every bar is scaled against it.
  std::uint64_t top = 1;
  for (const HourRow& h : hours) top = std::max(top, h.passed + h.failed);
  // The full chart has 120 units of bar height plus 22 below for the hour labels, drawn at chartH
  // + 18. The compact sparkline has 20 units and no labels.
  const int barW = compact ? 5 : 24, gap = compact ? 1 : 6, chartH = compact ? 20 : 120;
  // base is the y where the bars stand: 124 in the full chart, 20 in the compact one.
  const int base = chartH + (compact ? 0 : 4);
  // Each hour takes barW + gap, plus one leading gap. At least one slot is counted, so an empty
  // list still gets a positive viewBox width. For example, 10 hours in the full chart give 10 * 30
  // + 6 = 306.
  const int width = std::max(1, int(hours.size())) * (barW + gap) + gap;
  std::string svg = std::string("<svg class=\"") + (compact ? "spark" : "chart") +
                    "\" role=\"img\" aria-label=\"jobs per hour today\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(compact ? chartH : chartH + 22) +
                    "\" preserveAspectRatio=\"xMinYMin meet\">";
  int x = gap;
  for (const HourRow& h : hours) {
    // Heights are truncated toward zero. With top 40, passed 30 and failed 10, passedH is 90 and
    // failedH is 30. The pass rect then sits at y 124 - 90 = 34, and the fail rect is stacked on
    // it at y 124 - 120 = 4. One job against a top of 200 rounds to 0 and draws no rect, though
    // the title still counts it.
    const int passedH = int(double(h.passed) * chartH / double(top));
    const int failedH = int(double(h.failed) * chartH / double(top));
    const std::string title = "<title>" + std::to_string(h.hour) + ":00 passed " +
                              std::to_string(h.passed) + ", failed " + std::to_string(h.failed) +
                              "</title>";
    svg += "<g>" + title;
    if (passedH > 0)
      svg += "<rect class=\"pass\" x=\"" + std::to_string(x) + "\" y=\"" +
             std::to_string(base - passedH) + "\" width=\"" + std::to_string(barW) +
             "\" height=\"" + std::to_string(passedH) + "\"/>";
    if (failedH > 0)
      svg += "<rect class=\"fail\" x=\"" + std::to_string(x) + "\" y=\"" +
             std::to_string(base - passedH - failedH) + "\" width=\"" + std::to_string(barW) +
             "\" height=\"" + std::to_string(failedH) + "\"/>";
    if (!compact)
      svg += "<text x=\"" + std::to_string(x + barW / 2) + "\" y=\"" + std::to_string(chartH + 18) +
             "\">" + std::to_string(h.hour) + "</text>";
    svg += "</g>";
    x += barW + gap;
  }
  return svg + "</svg>";
}

// The .up, .stale and .gone rules colour the badge whose class is StationStateName's output. The
// .pass and .fail rules fill HourChart's rects. On wide screens, #stations and #yield take two
// grid columns.
constexpr const char* kStyle = R"(
*{box-sizing:border-box}
body{margin:0;font:15px/1.4 system-ui,sans-serif;background:#f4f5f7;color:#1d232b}
header{background:#1d3557;color:#fff;padding:10px 16px;display:flex;flex-wrap:wrap;gap:4px 24px;align-items:baseline}
header h1{font-size:20px;margin:0}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(420px,1fr));grid-auto-flow:dense;gap:12px;padding:12px}
section{background:#fff;border-radius:6px;padding:10px 14px;box-shadow:0 1px 2px #0002;overflow-x:auto}
h2{font-size:16px;margin:0 0 8px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:3px 8px 3px 0;border-bottom:1px solid #e4e6ea;vertical-align:top}
td.n,th.n{text-align:right;white-space:nowrap}
td.name{white-space:nowrap}
.state{display:inline-block;min-width:48px;text-align:center;border-radius:4px;padding:0 6px;color:#fff}
.up{background:#2a9d3f}.stale{background:#d99a00}.gone{background:#8a8f98}
.big{font-size:26px;font-weight:600}
.chart{width:100%;max-height:180px}
.chart .pass,.spark .pass{fill:#2a9d3f}.chart .fail,.spark .fail{fill:#d62828}
.spark{height:20px;max-width:150px}
.chart text{font-size:10px;text-anchor:middle;fill:#555}
.none{color:#777}
.reason{font-size:13px;color:#444}
@media (max-width:520px){main{grid-template-columns:1fr;padding:6px}body{font-size:14px}}
@media (min-width:900px){#stations,#yield{grid-column:span 2}}
)";

// The refresh is clamped to at least 1 second, so a zero or negative setting still gives a valid
// refresh. The title is escaped, but kStyle is inserted as it stands.
std::string Head(const std::string& title, int refreshSeconds) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"" +
         std::to_string(std::max(1, refreshSeconds)) + "\"><title>" + EscapeHtml(title) +
         "</title><style>" + kStyle + "</style></head>\n";
}

// Builds "bin 1: 40, bin 2: 3" in the vector's order; no bins gives "-".
std::string Bins(const std::vector<BinCount>& bins) {
  std::string s;
  for (const BinCount& b : bins)
    s += (s.empty() ? "" : ", ") + ("bin " + std::to_string(b.bin) + ": " + std::to_string(b.passed));
  return s.empty() ? "-" : s;
}

// "2026-12-13T10:59:06+00" as "10:59:06"; today's times need no day.
std::string ClockTime(const std::string& iso) {
  // Text shorter than 19 characters, or without 'T' at index 10, is returned whole, so substr
  // never reads past the end.
  return iso.size() >= 19 && iso[10] == 'T' ? iso.substr(11, 8) : iso;
}

std::string Hours(double hours) {
  if (hours < 48) return Fixed(hours, 1) + " h";
  return Fixed(hours / 24.0, 1) + " days";
}

}  // namespace

// Escapes both quote kinds as well as &, < and >, so the result fits in single- or double-quoted
// attributes. Every other byte passes through unchanged, so UTF-8 text is kept. The reserve is
// only a lower bound.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LineViewJson(const LineView& v, const std::string& part) {
  json j;
  // A non-empty part returns that member alone, without "now" or "rules".
  if (!part.empty()) {
    j = PartJson(v, part);
  } else {
    j = {{"now", v.now},
         {"rules",
          {{"up_seconds", v.rules.upSeconds},
           {"gone_seconds", v.rules.goneSeconds},
           {"socket_window_hours", v.rules.socketWindowHours},
           {"suspect_min_failures", v.rules.suspectMinFailures},
           {"suspect_factor", v.rules.suspectFactor}}}};
    // Each member is built by the same PartJson call a single-part request uses.
    for (const char* p : {"stations", "yield", "failures", "sockets", "serials"}) j[p] = PartJson(v, p);
  }
  // A name in another encoding is shown with replacement characters rather
  // than refused.
  return j.dump(1, ' ', false, json::error_handler_t::replace);
}

// The header's count adds each comparison as 0 or 1, so it counts only stations in the Up state.
std::string LineViewPage(const LineView& v, int refreshSeconds) {
  int up = 0;
  for (const StationRow& s : v.stations) up += s.state == StationState::Up;
  const YieldRow& line = v.line;
  std::string h = Head("Line view", refreshSeconds) + "<body><header><h1>Line view</h1><span>" +
                  EscapeHtml(v.today) + "</span><span>" + std::to_string(up) + " of " +
                  std::to_string(v.stations.size()) +
                  " stations up</span><span>read at " + EscapeHtml(v.now) + "</span></header><main>\n";

  // Today, line-wide.
  h += "<section id=\"line-yield\"><h2>Today, the line</h2><p><span class=\"big\" id=\"line-passed\">" +
       std::to_string(line.passed) + "</span> passed, <span class=\"big\" id=\"line-failed\">" +
       std::to_string(line.failed) + "</span> failed, yield " + Percent(line.passed, line.passed + line.failed) +
       "; " + std::to_string(line.lastHour) + " disks in the last hour</p><p>Passed by bin: " +
       Bins(line.passedByBin) + "</p>" + HourChart(v.hours) +
       "<p class=\"none\">Bars: jobs that ended in each hour today, passed (green) and failed (red).</p></section>\n";

  // Stations.
  h += "<section id=\"stations\"><h2>Stations</h2>";
  // An empty table is replaced by a sentence, so the section never shows bare headers.
  if (v.stations.empty()) {
    h += "<p class=\"none\">No station has reported yet.</p>";
  } else {
    h += "<table><tr><th>Station</th><th>State</th><th class=\"n\">Ports</th><th class=\"n\">Running</th>"
         "<th>Last seen</th><th>Program</th><th>Host</th></tr>";
    // A stopped station shows when it stopped. That is the clock time alone when the first 10
    // characters of stoppedAt equal today's date, and the full stamp otherwise. A station that has
    // not stopped shows its seconds since last seen, rounded to whole seconds.
    for (const StationRow& s : v.stations)
      h += "<tr class=\"station\" data-state=\"" + std::string(StationStateName(s.state)) +
           "\"><td class=\"name\">" + EscapeHtml(s.station) + "</td><td><span class=\"state " +
           StationStateName(s.state) + "\">" + StationStateName(s.state) + "</span></td><td class=\"n\">" +
           std::to_string(s.portsAttached) + "</td><td class=\"n\">" + std::to_string(s.jobsRunning) +
           "</td><td>" + (s.stopped ? "stopped " + EscapeHtml(s.stoppedAt.compare(0, 10, v.today) == 0 ? ClockTime(s.stoppedAt) : s.stoppedAt) : Fixed(s.secondsSinceSeen, 0) + " s ago") +
           "</td><td>" + EscapeHtml(s.program) + "</td><td>" + EscapeHtml(s.host) + "</td></tr>";
    h += "</table>";
  }
  h += "</section>\n";

  // Yield per station.
  h += "<section id=\"yield\"><h2>Today by station</h2>";
  if (v.yield.empty()) {
    h += "<p class=\"none\">No job ended today.</p>";
  } else {
    h += "<table><tr><th>Station</th><th class=\"n\">Passed</th><th class=\"n\">Failed</th>"
         "<th class=\"n\">Yield</th><th class=\"n\">Last hour</th><th>By hour</th><th>Passed by bin</th></tr>";
    // Each station's hours are drawn as a compact sparkline, without hour labels.
    for (const YieldRow& y : v.yield)
      h += "<tr class=\"yield\"><td class=\"name\">" + EscapeHtml(y.station) + "</td><td class=\"n passed\">" +
           std::to_string(y.passed) + "</td><td class=\"n failed\">" + std::to_string(y.failed) +
           "</td><td class=\"n\">" + Percent(y.passed, y.passed + y.failed) + "</td><td class=\"n\">" +
           std::to_string(y.lastHour) + "</td><td>" + HourChart(y.hours, true) + "</td><td>" +
           Bins(y.passedByBin) + "</td></tr>";
    h += "</table>";
  }
  h += "</section>\n";

  // Suspect sockets.
  h += "<section id=\"sockets\"><h2>Suspect sockets (last " + std::to_string(v.rules.socketWindowHours) +
       " h)</h2>";
  if (v.suspects.empty()) {
    h += "<p class=\"none\">No socket fails far more often than its station.</p>";
  } else {
    h += "<table><tr><th>Station</th><th>Socket</th><th class=\"n\">Failed</th><th class=\"n\">Jobs</th>"
         "<th>Recent reasons</th></tr>";
    // Each recent reason becomes its own escaped block, so one reason per line appears in the
    // cell.
    for (const SocketRow& s : v.suspects) {
      std::string reasons;
      for (const std::string& r : s.recentReasons) reasons += "<div class=\"reason\">" + EscapeHtml(r) + "</div>";
      h += "<tr class=\"suspect\"><td>" + EscapeHtml(s.station) + "</td><td class=\"socket\">" +
           EscapeHtml(s.portKey) + "</td><td class=\"n\">" + std::to_string(s.failures) +
           "</td><td class=\"n\">" + std::to_string(s.jobs) + "</td><td>" + reasons + "</td></tr>";
    }
    h += "</table>";
  }
  h += "</section>\n";

  // Failures by stage.
  h += "<section id=\"failures\"><h2>Failures today by step</h2>";
  if (v.stagesLine.empty()) {
    h += "<p class=\"none\">No job failed today.</p>";
  } else {
    h += "<table><tr><th>Step</th><th class=\"n\">Line</th><th>By station</th></tr>";
    // For each line-wide stage, every per-station count is scanned for the same stage name. The
    // stations are listed in stagesByStation's order, joined by commas.
    for (const StageCount& c : v.stagesLine) {
      std::string per;
      for (const StageCount& s : v.stagesByStation)
        if (s.stage == c.stage)
          per += (per.empty() ? "" : ", ") + EscapeHtml(s.station) + ": " + std::to_string(s.count);
      h += "<tr><td>" + EscapeHtml(c.stage) + "</td><td class=\"n\">" + std::to_string(c.count) +
           "</td><td>" + per + "</td></tr>";
    }
    h += "</table>";
  }
  h += "</section>\n";

  // Serial ranges.
  h += "<section id=\"serials\"><h2>Serial ranges</h2>";
  if (v.serials.empty()) {
    h += "<p class=\"none\">No Inc-mode counter in the database.</p>";
  } else {
    h += "<table><tr><th>Prefix</th><th class=\"n\">Used</th><th class=\"n\">Left</th>"
         "<th class=\"n\">Today</th><th>Runs out</th></tr>";
    // "Runs out" comes from hoursLeft and perHour. A prefix with no hoursLeft shows a dash and the
    // note that none was used today.
    for (const SerialRange& r : v.serials)
      h += "<tr><td>" + EscapeHtml(r.prefix) + "</td><td class=\"n\">" + std::to_string(r.used) +
           "</td><td class=\"n\">" + std::to_string(r.left) + "</td><td class=\"n\">" +
           std::to_string(r.usedToday) + "</td><td>" +
           (r.hoursLeft ? "in " + Hours(*r.hoursLeft) + " at " + Fixed(r.perHour, 1) + "/h"
                        : std::string("- (none used today)")) +
           "</td></tr>";
    h += "</table>";
  }
  // The closing tags come only after every section, so each section opened above is closed before
  // </main>.
  h += "</section>\n</main></body></html>\n";
  return h;
}

// Shares Head, so this page reloads too. The reason is escaped, since it may carry paths or
// database text.
std::string LineErrorPage(const std::string& reason, int refreshSeconds) {
  return Head("Line view: no data", refreshSeconds) +
         "<body><header><h1>Line view</h1></header><main><section id=\"error\"><h2>The line cannot "
         "be read</h2><p>" +
         EscapeHtml(reason) + "</p></section></main></body></html>\n";
}

}  // namespace kvx::serve
