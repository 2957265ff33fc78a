/*
 * Turns the bad-page tree into CR LF text and writes it to a file in one replacing step. Each
 * node's text starts a line at the margin and its lines follow it, indented by tabs, so the file
 * keeps the tree's shape when opened in a plain editor.
 */
#include "ui/bad_page_report.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/station_file.h"

namespace kvx::ui {

std::string BadPageReportText(const std::vector<BadPageTree::Node>& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    out += node.text;
    out += "\r\n";
    for (const auto& line : node.lines) {
      // A line whose level is zero or negative still gets one tab, so every line sits indented
      // under its node; level 3 gives three tabs.
      out.append(std::size_t(line.level > 0 ? line.level : 1), '\t');
      out += line.text;
      out += "\r\n";
    }
  }
  return out;
}

bool WriteBadPageReport(const std::filesystem::path& file,
                        const std::vector<BadPageTree::Node>& nodes, std::string& error) {
  const std::string text = BadPageReportText(nodes);
  // Crash-safe, never through a link, never into a named pipe.
  const FileStep r = ReplaceFileBytes(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (r.error) {
    // The message names the file, the step of the replace that failed and the system's reason, as
    // "<path>: <step>: <reason>".
    error = file.string() + ": " + r.step + ": " + r.error.message();
    return false;
  }
  return true;
}

}  // namespace kvx::ui
