#include "app/mp/terminal_progress.h"

#include "app/screen_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kvx::mp {
namespace {

using test::Screen;

// Everything the pseudo-terminal has for its reader now.
std::string Drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// Port k of 64 at frame f of a batch: each job runs k % 7 + 10 frames; every
// ninth port fails halfway.
PortLine Port(int k, int frame) {
  PortLine l;
  l.slot = k;
  l.key = "Port-1-" + std::to_string(k / 16 + 1) + "." + std::to_string(k % 16 + 1) + ".4";
  const int length = k % 7 + 10;
  const bool fails = k % 9 == 4;
  const int end = fails ? length / 2 : length;
  l.elapsed = std::uint32_t(std::min(frame, end));
  l.view.version = std::uint64_t(frame + 1);
  if (frame < end) {
    l.busy = true;
    l.view.percent = frame * 100 / length;
    l.view.text = "Writing the layout of the flash, bad blocks so far 12, $p% done";
  } else if (fails) {
    l.failed = true;
    l.view.colour = BarColour::Red;
    l.view.text = "Finished. Bad Pages 0  Size: 0 (Fixed: 0)MB  0:0:5  BIN-0";
  } else {
    l.view.text = "Finished. Bad Pages 3  Size: 1003 (Fixed: 1000)MB  0:0:16  BIN-2";
  }
  return l;
}

std::vector<PortLine> Frame(int ports, int frame) {
  std::vector<PortLine> lines;
  for (int k = 0; k < ports; ++k) lines.push_back(Port(k, frame));
  return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

// 64 ports in an 80x24 terminal, through a real pseudo-terminal: the view
// reads the size itself, fits it, and redraws in place, so the scroll-back
// holds no copy of it and the final view is there once.
TEST(TerminalProgress, SixtyFourPortsRedrawInPlaceIn80x24) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::FILE* out = ::fdopen(slave, "w");
  ASSERT_NE(out, nullptr);

  Screen screen(80, 24);
  screen.feed("kvx-mp: warning: a line printed before the view\n");
  TerminalProgress progress(out, true);
  for (int frame = 0; frame <= 20; ++frame) {
    progress.draw(Frame(64, frame));
    screen.feed(Drain(master));
  }
  progress.finish();
  std::fputs("Yield: started 64\n", out);
  std::fflush(out);
  screen.feed(Drain(master));
  std::fclose(out);
  ::close(master);

  EXPECT_EQ(screen.overflows(), 0) << "a line was wider than the terminal";
  for (const auto& line : screen.all()) EXPECT_LE(line.size(), 80u) << line;
  const auto all = screen.all();
  EXPECT_EQ(Count(all, "64 ports:"), 1) << "the view left copies behind";
  EXPECT_EQ(Count(screen.scrollBack(), "64 ports:"), 0);
  // The final view: every job ended, the failed ones listed with their lines.
  EXPECT_EQ(Count(all, "64 ports: 57 passed, 7 failed, 0 running"), 1);
  EXPECT_EQ(Count(all, "Port-5 "), 1);
  EXPECT_EQ(Count(all, "Yield: started 64"), 1);
  EXPECT_EQ(Count(all, "a line printed before the view"), 1);
}

// The view fits every size: at most rows - 1 lines of at most columns - 1,
// and it picks the fullest form that fits.
TEST(TerminalProgress, LayoutFitsEverySize) {
  struct Case {
    TerminalSize size;
    int frame;
    const char* form;  // "full", "list" (running and failed only), "grid"
  };
  const Case cases[] = {
      {{80, 24}, 3, "grid"},  {{80, 24}, 20, "list"}, {{120, 40}, 3, "grid"},
      {{120, 40}, 14, "list"}, {{200, 70}, 3, "full"}, {{40, 10}, 3, "grid"},
      {{20, 3}, 3, "grid"},   {{1, 1}, 3, "grid"},
  };
  for (const Case& c : cases) {
    const auto lines = Frame(64, c.frame);
    const auto view = LayoutView(lines, c.size);
    SCOPED_TRACE(std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows) + " frame " +
                 std::to_string(c.frame));
    ASSERT_FALSE(view.empty());
    EXPECT_LE(int(view.size()), std::max(1, c.size.rows - 1));
    for (const auto& l : view) EXPECT_LE(ColumnsOf(PlainText(l)), std::max(1, c.size.columns - 1));
    const bool portRows = PlainText(view.back()).rfind("Port-", 0) == 0;
    const std::string form = int(view.size()) == 65 ? "full" : portRows && PlainText(view[1]).rfind("Port-", 0) == 0 ? "list" : "grid";
    EXPECT_EQ(form, c.form);
  }
}

// The view speaks the station's language: its header and the grid's cells.
TEST(TerminalProgress, TheViewSpeaksTheStationsLanguage) {
  struct Case {
    Language language;
    const char* header;  // the start of the header
    const char* failed;  // port 5's cell
    const char* passed;  // port 6's cell
  } const cases[] = {
      {Language::English, "64 ports: 1 passed, 1 failed, 62 running  elapsed 0:03", " 5 FAILED",
       " 6 ok BIN-2"},
      {Language::SimplifiedChinese, "64 个端口：合格 1，失败 1，运行中 62  已用 0:03", " 5 失败",
       " 6 合格 BIN-2"},
      {Language::TraditionalChinese, "64 個連接埠：合格 1，失敗 1，執行中 62  已用 0:03", " 5 失敗",
       " 6 合格 BIN-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto lines = Frame(64, 3);
    for (PortLine& l : lines) l.language = c.language;
    lines[4].busy = false;
    lines[4].failed = true;
    lines[4].view.text = "Finished. Bad Pages 0  Size: 0 (Fixed: 0)MB  0:0:3  BIN-0";
    lines[5].busy = false;
    lines[5].view.text = "Finished. Bad Pages 3  Size: 1003 (Fixed: 1000)MB  0:0:3  BIN-2";
    const auto view = LayoutView(lines, {80, 24});
    EXPECT_EQ(PlainText(view[0]).rfind(c.header, 0), 0u) << PlainText(view[0]);
    std::string all;
    for (const auto& l : view) all += PlainText(l) + "\n";
    EXPECT_NE(all.find(c.failed), std::string::npos) << all;
    EXPECT_NE(all.find(c.passed), std::string::npos) << all;
  }
}

TEST(TerminalProgress, WideCharactersAreCutWhole) {
  const std::string chinese = "\xE5\xAE\x8C\xE6\x88\x90";  // two wide characters
  EXPECT_EQ(ColumnsOf(chinese), 4);
  EXPECT_EQ(CutToColumns(chinese, 3), "\xE5\xAE\x8C");
  EXPECT_EQ(CutToColumns("ab\033[2Jcd", 10), "ab[2Jcd");  // no escape gets through
  EXPECT_EQ(CutToColumns(std::string("a\xFF" "b"), 10), "a?b");
}

TEST(TerminalProgress, ElapsedAndTimeLeft) {
  EXPECT_EQ(MinutesSeconds(5), "0:05");
  EXPECT_EQ(MinutesSeconds(125), "2:05");
  EXPECT_EQ(MinutesSeconds(3725), "62:05");
  PortLine l;
  l.busy = true;
  l.elapsed = 30;
  l.view.percent = 25;
  EXPECT_EQ(SecondsLeft(l, std::nullopt), 90u);  // from the step's percentage
  EXPECT_EQ(SecondsLeft(l, 100u), 70u);          // from the passed jobs' time
  EXPECT_EQ(SecondsLeft(l, 20u), 90u);           // running past it: the percentage again
  l.view.percent = 0;
  EXPECT_FALSE(SecondsLeft(l, std::nullopt));    // nothing to tell yet
  l.busy = false;
  EXPECT_FALSE(SecondsLeft(l, 100u));
}

}  // namespace
}  // namespace kvx::mp
