#pragma once
// The language files shipped with the station (share/Lang), built into the
// program: a new station folder gets them, and English is what the window
// falls back to when the chosen file is missing or damaged.

#include <string_view>
#include <vector>

namespace kvx {

struct ShippedLanguageFile {
  std::string_view name;  // file name inside Lang/, e.g. "English.lng"
  std::string_view text;  // the file's bytes (UTF-8)
};

// Every shipped file, sorted by name. Generated at build time.
const std::vector<ShippedLanguageFile>& ShippedLanguageFiles();

// The shipped file called `name` (exact file name, no folder), or nothing.
const ShippedLanguageFile* FindShippedLanguageFile(std::string_view name);

// The file the window falls back to.
inline constexpr std::string_view kBuiltInLanguageFile = "English.lng";

}  // namespace kvx
