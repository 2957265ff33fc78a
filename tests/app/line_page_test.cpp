// The line's page and JSON: texts from the database reach the page only
// escaped, and the page needs nothing from elsewhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/http_service.h"
#include "web/line_page.h"

namespace kvx::serve {
namespace {

// Builds a line view in which every text that comes from the database carries HTML tags, quotes or
// an ampersand, so both tests can see whether any of it reaches the output raw.
LineView HostileView() {
  LineView v;
  v.now = "2026-12-13T10:00:00+00";
  v.today = "2026-12-13";
  StationRow s;
  s.station = "<script>alert(1)</script>";
  s.host = "h\"ost'&";
  s.program = "kvx-mp <b>1</b>";
  s.state = StationState::Up;
  v.stations.push_back(s);
  YieldRow y;
  y.station = s.station;
  y.passed = 5;
  y.failed = 1;
  y.hours = {{0, 1, 0}, {1, 4, 1}};
  v.yield.push_back(y);
  // The line's totals are the station's counts without a station name or hours of their own; the
  // JSON test checks that the line's hours appear only under "yield.hours".
  v.line = y;
  v.line.station.clear();
  v.line.hours.clear();
  v.hours = {{0, 1, 0}, {1, 4, 1}};
  v.stagesLine = {{"", "<img src=x onerror=alert(2)>", 1}};
  v.stagesByStation = {{s.station, "<img src=x onerror=alert(2)>", 1}};
  v.suspects = {{s.station, "1-1.<i>4</i>", 4, 4, {"reason <iframe src=//evil>"}}};
  v.serials = {{"<u>P</u>", 10, 999989, 10, 1.0, 999989.0}};
  return v;
}

// The second argument comes back as the page's refresh time, as the meta tag checked below shows
// with 10.
TEST(LinePage, EveryDatabaseTextIsEscaped) {
  const std::string page = LineViewPage(HostileView(), 10);
  for (const char* raw : {"<script", "<img", "<iframe", "<b>", "<i>", "<u>"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // Each hostile text must appear in its escaped form, with <, >, ", ' and & written as &lt;,
  // &gt;, &quot;, &#39; and &amp;.
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt;", "h&quot;ost&#39;&amp;",
                            "1-1.&lt;i&gt;4&lt;/i&gt;", "reason &lt;iframe src=//evil&gt;",
                            "&lt;img src=x onerror=alert(2)&gt;", "&lt;u&gt;P&lt;/u&gt;"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  // Nothing is fetched from elsewhere: no script, no link, no remote URL.
  for (const char* remote : {"<script", "<link", "http://", "https://", "@import", "url("})
    EXPECT_EQ(page.find(remote), std::string::npos) << remote;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"chart\""), std::string::npos);
  // Each station's row has its own small chart of today's hours.
  EXPECT_NE(page.find("<td><svg class=\"spark\""), std::string::npos);
  // The error page escapes its reason too.
  EXPECT_EQ(LineErrorPage("<script>x</script>", 5).find("<script>"), std::string::npos);
}

TEST(LinePage, JsonCarriesThePartsAndSurvivesBadUtf8) {
  LineView v = HostileView();
  // The bytes 0xff and 0xfe are not valid UTF-8, and nlohmann::json::parse throws on invalid
  // UTF-8, so this parse succeeding is the check that LineViewJson copes with them.
  v.stations[0].host = std::string("bad\xff\xfe");
  const auto all = nlohmann::json::parse(LineViewJson(v));
  // The JSON keeps the raw text: escaping is left to the page.
  EXPECT_EQ(all["stations"][0]["station"], "<script>alert(1)</script>");
  EXPECT_EQ(all["stations"][0]["state"], "up");
  EXPECT_EQ(all["yield"]["line"]["passed"], 5);
  EXPECT_EQ(all["yield"]["stations"][0]["hours"][1]["failed"], 1);
  EXPECT_FALSE(all["yield"]["line"].contains("hours"));  // the line's are "yield.hours"
  EXPECT_EQ(all["yield"]["hours"].size(), 2u);
  EXPECT_EQ(all["sockets"]["suspect"][0]["port_key"], "1-1.<i>4</i>");
  EXPECT_EQ(all["serials"][0]["left"], 999989);
  // Naming a part returns only that part, here the array of the one station, not the whole object.
  const auto part = nlohmann::json::parse(LineViewJson(v, "stations"));
  ASSERT_TRUE(part.is_array());
  EXPECT_EQ(part.size(), 1u);
}

// An address is host:port with a port from 0 to 65535, and an IPv6 host must be bracketed; a
// missing port or host, a port of 65536, a non-digit port and an unbracketed "::1:80" are all
// refused.
TEST(HttpService, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{"127.0.0.1:8480", true, "127.0.0.1", 8480},
               {"0.0.0.0:0", true, "0.0.0.0", 0},
               {"[::1]:9000", true, "::1", 9000},
               {"localhost:65535", true, "localhost", 65535},
               {"127.0.0.1", false, "", 0},
               {":80", false, "", 0},
               {"127.0.0.1:65536", false, "", 0},
               {"127.0.0.1:8x", false, "", 0},
               {"::1:80", false, "", 0},
               {"[::1]80", false, "", 0}};
  for (const Case& c : cases) {
    std::string host, error;
    // Starting the port at -1 shows whether the parse actually wrote one.
    int port = -1;
    EXPECT_EQ(ParseListenAddress(c.text, host, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // Every refused address must come with a reason.
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace kvx::serve
