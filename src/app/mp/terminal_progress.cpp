#include "app/mp/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "engine/station.h"

namespace kvx::mp {
namespace {

// Whether code point `c` takes two terminal columns (East Asian wide and
// full-width forms).
bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Walks `text` one character at a time: fn(bytes, columns) returns false to
// stop. Invalid UTF-8 bytes count as one column ('?').
template <typename Fn>
void ForEachCharacter(const std::string& text, Fn fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!valid) {
      if (!fn(std::string("?"), 1)) return;
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {  // control characters would move the cursor
      i += len;
      continue;
    }
    if (!fn(text.substr(i, len), Wide(c) ? 2 : 1)) return;
    i += len;
  }
}

std::string Padded(std::string s, std::size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

constexpr std::uint32_t kMinSecondsForEstimate = 3;
constexpr int kMinPercentForEstimate = 2;

}  // namespace

const char* AnsiColour(BarColour c) {
  switch (c) {
    case BarColour::Blue:
      return "\033[1;34m";
    case BarColour::Red:
      return "\033[1;31m";
    case BarColour::Magenta:
      return "\033[1;35m";
    case BarColour::Purple:
      return "\033[0;35m";
  }
  return "";
}

std::string RenderPortLine(const PortLine& line) {
  std::string slot = PortButtonCaption(line.slot);
  std::string key = line.key;
  if (key.size() < 14) key.resize(14, ' ');
  return slot + "  " + key + "  " + LineWithHeadline(line.view, line.language);
}

std::string MinutesSeconds(std::uint32_t seconds) {
  const std::string s = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (s.size() < 2 ? "0" + s : s);
}

std::optional<std::uint32_t> TypicalSeconds(const std::vector<PortLine>& lines) {
  std::vector<std::uint32_t> done;
  for (const PortLine& l : lines)
    if (!l.busy && !l.failed && l.elapsed > 0) done.push_back(l.elapsed);
  if (done.empty()) return std::nullopt;
  std::nth_element(done.begin(), done.begin() + std::ptrdiff_t(done.size() / 2), done.end());
  return done[done.size() / 2];
}

std::optional<std::uint32_t> SecondsLeft(const PortLine& line,
                                         std::optional<std::uint32_t> typicalSeconds) {
  if (!line.busy) return std::nullopt;
  if (typicalSeconds && *typicalSeconds > line.elapsed) return *typicalSeconds - line.elapsed;
  const int p = line.view.percent;
  if (line.elapsed < kMinSecondsForEstimate || p < kMinPercentForEstimate || p > 100)
    return std::nullopt;
  return std::uint32_t(std::uint64_t(line.elapsed) * std::uint64_t(100 - p) / std::uint64_t(p));
}

std::string CutToColumns(const std::string& text, int columns) {
  std::string out;
  int used = 0;
  ForEachCharacter(text, [&](const std::string& ch, int width) {
    if (used + width > columns) return false;
    out += ch;
    used += width;
    return true;
  });
  return out;
}

int ColumnsOf(const std::string& text) {
  int used = 0;
  ForEachCharacter(text, [&](const std::string&, int width) {
    used += width;
    return true;
  });
  return used;
}

std::string PlainText(const ViewLine& line) {
  std::string s;
  for (const ViewPiece& p : line) s += p.text;
  return s;
}

namespace {

// Cuts the pieces of `line` so that together they take at most `columns`.
ViewLine Cut(ViewLine line, int columns) {
  ViewLine out;
  int left = columns;
  for (ViewPiece& p : line) {
    if (left <= 0) break;
    p.text = CutToColumns(p.text, left);
    left -= ColumnsOf(p.text);
    out.push_back(std::move(p));
  }
  return out;
}

// The view's words in the station's language; the numbers go between them.
// The Chinese texts use the window's terms (合格, 失败, 运行中).
constexpr BuiltInText kPorts{" ports: ", " 个端口：合格 ", " 個連接埠：合格 "};
constexpr BuiltInText kPassed{" passed, ", "，失败 ", "，失敗 "};
constexpr BuiltInText kFailed{" failed, ", "，运行中 ", "，執行中 "};
constexpr BuiltInText kRunning{" running  elapsed ", "  已用 ", "  已用 "};
constexpr BuiltInText kLeftBefore{"  ~", "  约剩 ", "  約剩 "};
constexpr BuiltInText kLeftAfter{" left", "", ""};
constexpr BuiltInText kCellFailed{"FAILED", "失败", "失敗"};
constexpr BuiltInText kCellPassed{"ok", "合格", "合格"};
constexpr BuiltInText kCellNoBin{"no bin", "无档", "無檔"};  // fits the 13 columns

// "64 ports: 20 passed, 3 failed, 41 running  elapsed 1:23  ~2:10 left"
// (Chinese: the same figures in the order of its own sentence).
ViewLine Header(const std::vector<PortLine>& lines, std::optional<std::uint32_t> typical) {
  int passed = 0, failed = 0, running = 0;
  std::uint32_t elapsed = 0;
  std::optional<std::uint32_t> left = 0;
  for (const PortLine& l : lines) {
    elapsed = std::max(elapsed, l.elapsed);
    if (l.busy) {
      ++running;
      const auto s = SecondsLeft(l, typical);
      // The batch's estimate needs every running job's.
      left = s && left ? std::optional(std::max(*left, *s)) : std::nullopt;
    } else if (l.failed) {
      ++failed;
    } else {
      ++passed;
    }
  }
  const Language language = lines.empty() ? Language::English : lines.front().language;
  const auto say = [language](const BuiltInText& t) { return std::string(t.in(language)); };
  std::string text = std::to_string(lines.size()) + say(kPorts) + std::to_string(passed) +
                     say(kPassed) + std::to_string(failed) + say(kFailed) +
                     std::to_string(running) + say(kRunning) + MinutesSeconds(elapsed);
  if (running && left) text += say(kLeftBefore) + MinutesSeconds(*left) + say(kLeftAfter);
  return {{text, std::nullopt}};
}

// "Port-12  Port-1-1.3      1:05 ~1:20  <bar text>".
ViewLine PortRow(const PortLine& l, std::optional<std::uint32_t> typical) {
  std::string times = MinutesSeconds(l.elapsed);
  if (const auto left = SecondsLeft(l, typical)) times += " ~" + MinutesSeconds(*left);
  const std::string text = Padded(PortButtonCaption(l.slot), 7) + " " + Padded(l.key, 14) + " " +
                           Padded(times, 11) + " " + LineWithHeadline(l.view, l.language);
  return {{text, l.view.colour}};
}

// "12  45% ~1:20", "12 ok BIN-1", "12 FAILED": one port in 13 columns.
constexpr int kCellWidth = 13;
ViewPiece Cell(const PortLine& l, std::optional<std::uint32_t> typical) {
  std::string number = std::to_string(l.slot + 1);
  if (number.size() < 2) number = " " + number;
  std::string state;
  if (l.busy) {
    std::string pct = std::to_string(std::clamp(l.view.percent, 0, 100)) + "%";
    while (pct.size() < 4) pct = " " + pct;
    const auto left = SecondsLeft(l, typical);
    state = pct + (left ? " ~" + MinutesSeconds(*left) : " " + MinutesSeconds(l.elapsed));
  } else if (l.failed) {
    state = kCellFailed.in(l.language);
  } else {
    state = kCellPassed.in(l.language);
    const auto bin = l.view.text.rfind("BIN-");
    if (bin != std::string::npos) {
      // "BIN-0" is a disk that matched no bin row: said in words.
      const std::string shown = l.view.text.substr(bin, 6);
      const bool none = shown.size() >= 5 && shown[4] == '0' &&
                        (shown.size() == 5 || !std::isdigit(static_cast<unsigned char>(shown[5])));
      state += " " + (none ? std::string(kCellNoBin.in(l.language)) : shown);
    }
  }
  return {CutToColumns(Padded(number + " " + state, kCellWidth), kCellWidth), l.view.colour};
}

}  // namespace

std::vector<ViewLine> LayoutView(const std::vector<PortLine>& lines, TerminalSize size) {
  const int width = std::max(1, size.columns - 1);
  const int maxLines = std::max(1, size.rows - 1);
  const auto typical = TypicalSeconds(lines);
  std::vector<ViewLine> view{Cut(Header(lines, typical), width)};
  auto room = [&] { return maxLines - int(view.size()); };

  // Every port on a line of its own when they fit.
  if (int(lines.size()) <= room()) {
    for (const PortLine& l : lines) view.push_back(Cut(PortRow(l, typical), width));
    return view;
  }
  // Else the ports that need the operator: the running and the failed ones.
  std::vector<const PortLine*> shown;
  for (const PortLine& l : lines)
    if (l.busy || l.failed) shown.push_back(&l);
  if (int(shown.size()) <= room()) {
    for (const PortLine* l : shown) view.push_back(Cut(PortRow(*l, typical), width));
    return view;
  }
  // Else several ports on a line, then as many failed ports' lines (their
  // reasons) as there is room for.
  const int perLine = std::max(1, (width + 1) / (kCellWidth + 1));
  const int gridLines = (int(lines.size()) + perLine - 1) / perLine;
  const int fitting = std::min(gridLines, room());
  for (int row = 0; row < fitting; ++row) {
    ViewLine line;
    const bool last = row == fitting - 1 && fitting < gridLines;
    for (int k = 0; k < perLine; ++k) {
      const std::size_t i = std::size_t(row * perLine + k);
      if (i >= lines.size()) break;
      if (last && k == perLine - 1) {
        line.push_back({"+" + std::to_string(lines.size() - i) + " more", std::nullopt});
        break;
      }
      if (k) line.push_back({" ", std::nullopt});
      line.push_back(Cell(lines[i], typical));
    }
    view.push_back(Cut(std::move(line), width));
  }
  for (const PortLine& l : lines) {
    if (room() <= 0) break;
    if (l.failed) view.push_back(Cut(PortRow(l, typical), width));
  }
  return view;
}

TerminalSize TerminalProgress::size() const {
  if (fixedSize_) return *fixedSize_;
  winsize ws{};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {};
}

void TerminalProgress::draw(const std::vector<PortLine>& lines) {
  if (terminal_) {
    const std::vector<ViewLine> view = LayoutView(lines, size());
    // Back to the top of the view; every line is cleared and redrawn, and
    // what is left of a longer earlier view is cleared below. The view never
    // takes the last row, so drawing it never scrolls its own lines away.
    std::string frame;
    if (drawnLines_ > 0) frame += "\033[" + std::to_string(drawnLines_) + "A";
    frame += "\r";
    for (const ViewLine& line : view) {
      frame += "\033[2K";
      for (const ViewPiece& p : line) {
        if (p.colour)
          frame += AnsiColour(*p.colour) + p.text + "\033[0m";
        else
          frame += p.text;
      }
      frame += "\n";
    }
    frame += "\033[J";
    std::fwrite(frame.data(), 1, frame.size(), out_);
    drawnLines_ = int(view.size());
  } else {
    for (const auto& l : lines) {
      auto& printed = printedVersion_[l.slot];
      if (printed == l.view.version && printed != 0) continue;
      printed = l.view.version;
      std::fprintf(out_, "[%s] %s\n", ColourName(l.view.colour), RenderPortLine(l).c_str());
    }
  }
  std::fflush(out_);
}

void TerminalProgress::clear() {
  if (!terminal_ || drawnLines_ == 0) return;
  const std::string up = "\033[" + std::to_string(drawnLines_) + "A\r\033[J";
  std::fwrite(up.data(), 1, up.size(), out_);
  std::fflush(out_);
  drawnLines_ = 0;
}

void TerminalProgress::finish() {
  drawnLines_ = 0;
  std::fflush(out_);
}

}  // namespace kvx::mp
