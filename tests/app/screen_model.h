#pragma once
// A small terminal for tests of the live view: enough of a VT100 to follow
// it (printable characters, CR, LF with scrolling into a scroll-back, cursor
// up, erase in line and below; colours ignored).

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvx::test {

// Records every character written past the last column, where a real
// terminal would wrap. Output may arrive in pieces: an escape sequence cut
// at the end of one piece is completed by the next.
class Screen {
 public:
  Screen(int columns, int rows) : columns_(columns), rows_(std::size_t(rows), std::string()) {}

  void feed(const std::string& piece) {
    const std::string bytes = pending_ + piece;
    pending_.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t j = i + 2;
        std::string arg;
        while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';'))
          arg += bytes[j++];
        if (j >= bytes.size()) {
          pending_ = bytes.substr(i);
          break;
        }
        control(bytes[j], arg);
        i = j;
      } else if (c == '\033' && i + 1 == bytes.size()) {
        pending_ = "\033";
      } else if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        lineFeed();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        if (column_ >= columns_) ++overflows_;
        std::string& line = rows_[row_];
        if (line.size() < std::size_t(column_) + 1) line.resize(std::size_t(column_) + 1, ' ');
        line[std::size_t(column_)] = c;
        ++column_;
      }
    }
  }

  const std::vector<std::string>& scrollBack() const { return scrollBack_; }
  const std::vector<std::string>& rows() const { return rows_; }
  int overflows() const { return overflows_; }
  // Every line ever pushed out plus what is on the screen.
  std::vector<std::string> all() const {
    std::vector<std::string> v = scrollBack_;
    v.insert(v.end(), rows_.begin(), rows_.end());
    return v;
  }

 private:
  void lineFeed() {
    if (row_ + 1 < rows_.size()) {
      ++row_;
      return;
    }
    scrollBack_.push_back(rows_.front());
    rows_.erase(rows_.begin());
    rows_.emplace_back();
  }
  void control(char final, const std::string& arg) {
    const int n = arg.empty() ? 1 : std::atoi(arg.c_str());
    switch (final) {
      case 'A':
        row_ = row_ >= std::size_t(n) ? row_ - std::size_t(n) : 0;
        break;
      case 'K':
        rows_[row_].clear();
        break;
      case 'J':
        rows_[row_].resize(std::min(rows_[row_].size(), std::size_t(column_)));
        for (std::size_t r = row_ + 1; r < rows_.size(); ++r) rows_[r].clear();
        break;
      default:  // colours
        break;
    }
  }

  int columns_;
  std::vector<std::string> rows_;
  std::vector<std::string> scrollBack_;
  std::size_t row_ = 0;
  int column_ = 0;
  int overflows_ = 0;
  std::string pending_;
};

}  // namespace kvx::test
