#pragma once
// The live per-port view of the terminal station. On a terminal it is
// redrawn in place a few times a second, coloured like the window's bars,
// and always fits the terminal: every line is cut to the width, and when the
// ports do not fit the rows the view turns compact (a header with the counts,
// one line per running or failed port, or several ports per line), so no
// part of it ever scrolls into the scroll-back. Into a pipe or file, a plain
// line is printed for every port whose bar changed, at most once per period,
// so logs stay readable.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/port_display.h"

namespace kvx::mp {

struct PortLine {
  int slot = 0;
  std::string key;
  PortView view;
  bool busy = false;           // the job is still running
  bool failed = false;         // the job ended and failed
  std::uint32_t elapsed = 0;   // seconds the job has run
  // A failed port's line leads with its failure, worded in this language.
  Language language = Language::English;
};

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

// "Port-12  Port-1-1.3  <bar text with $p filled>".
std::string RenderPortLine(const PortLine& line);
// The ANSI colour that matches a bar colour.
const char* AnsiColour(BarColour c);
// Seconds as "m:ss" ("75:03" past an hour).
std::string MinutesSeconds(std::uint32_t seconds);
// The time a running job still needs; empty until it can be told. Once jobs
// of the batch have passed, from their typical (median) time
// (`typicalSeconds`); before that, or when the job runs past it, from the
// percentage of the step it is in (a lower bound: later steps come on top).
std::optional<std::uint32_t> SecondsLeft(const PortLine& line,
                                         std::optional<std::uint32_t> typicalSeconds);
// The median time of the passed jobs among `lines`; empty when none passed.
std::optional<std::uint32_t> TypicalSeconds(const std::vector<PortLine>& lines);

// `text` cut to `columns` terminal columns (East Asian wide characters take
// two), control characters dropped, UTF-8 sequences never split.
std::string CutToColumns(const std::string& text, int columns);
// The terminal columns `text` takes.
int ColumnsOf(const std::string& text);

// One line of the terminal view, in coloured pieces.
struct ViewPiece {
  std::string text;
  std::optional<BarColour> colour;  // none: the terminal's own colour
};
using ViewLine = std::vector<ViewPiece>;
std::string PlainText(const ViewLine& line);

// The lines of the terminal view: at most size.rows - 1 of them, none wider
// than size.columns - 1 (the last column stays free so no terminal wraps a
// line, the last row so the view never scrolls).
std::vector<ViewLine> LayoutView(const std::vector<PortLine>& lines, TerminalSize size);

class TerminalProgress {
 public:
  // `out` is a terminal when `terminal`; its size is read from it at every
  // draw (80x24 when it cannot be read) unless `fixedSize` is given.
  TerminalProgress(std::FILE* out, bool terminal, std::optional<TerminalSize> fixedSize = {})
      : out_(out), terminal_(terminal), fixedSize_(fixedSize) {}
  void draw(const std::vector<PortLine>& lines);
  // Leaves the cursor below the view.
  void finish();
  // On a terminal, takes the view away (the cursor goes to where its first
  // line was), so a line printed now is not drawn over; the next draw puts
  // the view below it. Nothing into a pipe or file.
  void clear();

 private:
  TerminalSize size() const;

  std::FILE* out_;
  bool terminal_;
  std::optional<TerminalSize> fixedSize_;
  int drawnLines_ = 0;
  std::map<int, std::uint64_t> printedVersion_;
};

}  // namespace kvx::mp
