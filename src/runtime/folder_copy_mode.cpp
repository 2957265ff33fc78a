/*
 * Turns the FolderCopy setting text into a mode, then combines that mode with whether the disk is
 * simulated and whether mounting is allowed to pick one copy way.
 */
#include "runtime/folder_copy_mode.h"

#include <cctype>
#include <string>

namespace kvx {

// Blanks are trimmed and the text lowercased, so " MOUNT " gives Mount. Empty or all-blank text
// counts as auto.
std::optional<FolderCopyMode> ParseFolderCopyMode(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string lower;
  for (const char c : text) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  if (lower.empty() || lower == "auto") return FolderCopyMode::Auto;
  if (lower == "mount") return FolderCopyMode::Mount;
  if (lower == "direct") return FolderCopyMode::Direct;
  return std::nullopt;
}

FolderCopyWay ChooseFolderCopyWay(FolderCopyMode mode, bool simulated, bool mayMount) {
  switch (mode) {
    case FolderCopyMode::Direct:
      return FolderCopyWay::ThroughDevice;
    case FolderCopyMode::Mount:
      return simulated ? FolderCopyWay::StandInFolder : FolderCopyWay::KernelMount;
    case FolderCopyMode::Auto:
      break;
  }
  if (simulated) return FolderCopyWay::StandInFolder;
  return mayMount ? FolderCopyWay::KernelMount : FolderCopyWay::ThroughDevice;
}

}  // namespace kvx
