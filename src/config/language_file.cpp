/*
 * Reads language files as ini text and turns them into window translations, ECC option texts and
 * message texts, and chooses the file a station uses. StartLanguage drives the start-up path.
 * ChooseLanguageFile takes the locale's file name from the station ini, or a default for the
 * locale. The file is then read, or installed from the shipped copies when absent, checked for
 * UTF-8 and parsed. Any failure state falls back to the built-in English shipped file. Shipped
 * files are found by exact file name in ShippedLanguageFiles.
 */
#include "config/language_file.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "config/shipped_languages.h"

namespace kvx {
namespace {

constexpr std::string_view kTranslations = "Translations";
constexpr std::string_view kEccOpen = "EccOpen";
constexpr std::string_view kMessages = "Messages";

std::optional<TextProperty> PropertyNamed(std::string_view name) {
  if (name == "Caption") return TextProperty::Caption;
  if (name == "Hint") return TextProperty::Hint;
  if (name == "Text") return TextProperty::Text;
  if (name == "Items") return TextProperty::Items;
  return std::nullopt;
}

// Replaces non-overlapping matches from left to right, so "~~~" with `from` "~~" becomes a line
// break followed by "~".
std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i).starts_with(from)) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A language file as earlier versions wrote it from the window's built-in
// texts: no ECC options, and Chinese (CJK ideographs) among the texts.
bool LooksWrittenFromChineseWindow(std::string_view text) {
  // A file with an EccOpen section is never treated as one written from the window.
  const IniDocument doc = IniDocument::Parse(text);
  if (doc.find(kEccOpen)) return false;
  for (const auto& [key, value] : doc.pairs(kTranslations))
    for (std::size_t i = 0; i + 2 < value.size(); ++i) {
      const auto b = static_cast<unsigned char>(value[i]);
      if (b >= 0xE4 && b <= 0xE9) return true;  // U+4000..U+9FFF
    }
  return false;
}

}  // namespace

// Exact, case-sensitive match on the file name; returns a pointer into the shipped list.
const ShippedLanguageFile* FindShippedLanguageFile(std::string_view name) {
  for (const ShippedLanguageFile& f : ShippedLanguageFiles())
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<LanguageFile> LanguageFile::Load(const std::filesystem::path& path) {
  const auto text = ReadTextFile(path);
  if (!text) return std::nullopt;
  return FromText(*text);
}

LanguageFile LanguageFile::FromText(std::string_view text) {
  LanguageFile f;
  f.doc_ = IniDocument::Parse(text);
  return f;
}

// Keys are dot-separated. "Window.Property" applies to the window itself (empty component) and
// "Window.Component.Property" to a component, so "MainForm.btnOk.Caption" gives component "btnOk"
// with Caption. Keys are skipped when they belong to another window, name an unknown property,
// have more than three parts or have an empty middle part. "~~" in a value becomes a line break.
std::vector<Translation> LanguageFile::TranslationsFor(std::string_view window) const {
  std::vector<Translation> out;
  for (const auto& [key, value] : doc_.pairs(kTranslations)) {
    std::vector<std::string_view> parts;
    std::string_view k = key;
    for (std::size_t dot; (dot = k.find('.')) != std::string_view::npos;) {
      parts.push_back(k.substr(0, dot));
      k.remove_prefix(dot + 1);
    }
    parts.push_back(k);
    if (parts.size() < 2 || parts.size() > 3 || parts[0] != window) continue;
    const auto prop = PropertyNamed(parts.back());
    if (!prop || (parts.size() == 3 && parts[1].empty())) continue;
    out.push_back(Translation{parts.size() == 3 ? std::string(parts[1]) : std::string(), *prop,
                              Replace(value, "~~", "\n")});
  }
  return out;
}

std::vector<std::string> LanguageFile::EccOptions() const {
  std::vector<std::string> out;
  for (auto& [key, value] : doc_.pairs(kEccOpen)) {
    // Takes at most kMaxEccOptions values in file order; the keys are ignored.
    if (out.size() == kMaxEccOptions) break;
    out.push_back(value);
  }
  return out;
}

std::map<MessageId, std::string> LanguageFile::Messages() const {
  std::map<MessageId, std::string> out;
  for (const auto& [key, value] : doc_.pairs(kMessages)) {
    // Keys must be 1 to 9 digits, which keeps stoul in range. Ids below 32768 are skipped.
    if (key.empty() || key.size() > 9 ||
        key.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const unsigned long id = std::stoul(key);
    if (id < 32768) continue;
    std::string text = value;
    // One pair of surrounding double quotes is removed, so blanks inside them survive the ini
    // trimming.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
      text = text.substr(1, text.size() - 2);
    // When an id repeats, the last value wins.
    out[MessageId(id)] = std::move(text);
  }
  return out;
}

std::optional<std::map<MessageId, std::string>> LanguageFileMessages(
    const std::filesystem::path& path) {
  std::optional<std::string> text = ReadTextFile(path);
  std::error_code ec;
  // The shipped copy is used only when the file does not exist; an existing but unreadable file
  // gives nothing.
  if (!text && !std::filesystem::exists(path, ec))
    if (const ShippedLanguageFile* shipped = FindShippedLanguageFile(path.filename().string()))
      text = std::string(shipped->text);
  if (!text || !IsUtf8Text(*text)) return std::nullopt;
  return LanguageFile::FromText(*text).Messages();
}

std::string LocaleSection(std::uint32_t localeId) {
  char buf[16];
  // The low 16 bits as four uppercase hex digits: 0x1A2B gives "1A2B" and 0x10804 gives "0804".
  std::snprintf(buf, sizeof buf, "%04X", unsigned(localeId & 0xFFFF));
  return buf;
}

std::string DefaultLanguageFile(std::uint32_t localeId) {
  // The listed Chinese locales map to the simplified or traditional file, and every other locale
  // gets English.
  switch (localeId) {
    case kLocaleChinesePrc:
    case kLocaleChineseSingapore:
      return "Lang/ChineseSimplified.lng";
    case kLocaleChineseTaiwan:
    case kLocaleChineseHongKong:
    case kLocaleChineseMacao:
      return "Lang/ChineseTraditional.lng";
    default:
      return "Lang/English.lng";
  }
}

// The locale section's stored MainForm value wins; an empty or missing value uses the locale's
// default.
std::filesystem::path ChooseLanguageFile(IniFile& ini, std::uint32_t localeId,
                                         const std::filesystem::path& stationDir,
                                         bool remember) {
  const std::string section = LocaleSection(localeId);
  const std::string stored = ini.ReadString(section, "MainForm", "");
  const std::string value = stored.empty() ? DefaultLanguageFile(localeId) : stored;
  // Written only when it changes the file; a failed write only loses the hint.
  if (remember && value != stored) ini.WriteString(section, "MainForm", value);
  // Backslashes become slashes and a leading "./" is dropped, so "Lang\English.lng" and
  // "./Lang/English.lng" both resolve under stationDir. Absolute paths are used as they are.
  std::string path = value;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with("./")) path.erase(0, 2);
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : stationDir / p;
}

std::optional<Language> LanguageOfFile(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (name == "english.lng") return Language::English;
  if (name == "chinesesimplified.lng") return Language::SimplifiedChinese;
  if (name == "chinesetraditional.lng") return Language::TraditionalChinese;
  return std::nullopt;
}

// Rejects overlong forms (through the C0/C1 lead bytes and the `least` check), surrogates and code
// points above 0x10FFFF. Example: E4 B8 AD decodes to 0x4E2D, which is at least 0x800 and
// accepted, while E0 80 80 decodes to 0 and is rejected.
bool IsUtf8Text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t more = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      more = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // Because of >=, a sequence is accepted only when its last byte index, i + more, lies inside
    // the text.
    if (i + more >= bytes.size()) return false;  // cut short at the end
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::vector<Translation> BuiltInTranslations(std::string_view window) {
  const ShippedLanguageFile* english = FindShippedLanguageFile(kBuiltInLanguageFile);
  // Without the shipped built-in file, no translations are returned.
  if (!english) return {};
  return LanguageFile::FromText(english->text).TranslationsFor(window);
}

// Fills in the state and, for problems, a notice; fellBack decides whether the built-in English
// texts replace what was loaded. `install` both records the chosen name in the ini and allows
// shipped files to be written.
LanguageStart StartLanguage(IniFile& ini, std::uint32_t localeId,
                            const std::filesystem::path& stationDir, std::string_view window,
                            bool install) {
  LanguageStart start;
  start.path = ChooseLanguageFile(ini, localeId, stationDir, install);
  const std::string file = start.path.string();
  std::error_code ec;
  const bool exists = std::filesystem::exists(start.path, ec);
  const ShippedLanguageFile* shipped = FindShippedLanguageFile(start.path.filename().string());
  std::optional<std::string> text;
  // Only a missing file that has a shipped namesake is installed, and only with `install`. Missing
  // parent folders are created first.
  if (!exists && shipped && install) {
    // A new station folder: the shipped file of that name, never one made
    // from the window's texts (which would be another language's).
    if (start.path.has_parent_path())
      std::filesystem::create_directories(start.path.parent_path(), ec);
    start.installResult = WriteFileAtomically(
        start.path, std::span(reinterpret_cast<const std::uint8_t*>(shipped->text.data()),
                              shipped->text.size()));
    if (start.installResult) {
      start.state = LanguageFileState::Installed;
      text = std::string(shipped->text);
    } else {
      start.state = LanguageFileState::InstallFailed;
      start.notice = "The language file " + file +
                     " was not found and the shipped one could not be written there (" +
                     start.installResult.describe() + ").";
    }
  } else if (!exists) {
    start.state = LanguageFileState::Missing;
    start.notice = "The language file " + file + " was not found.";
  } else if (!(text = ReadTextFile(start.path))) {
    start.state = LanguageFileState::Unreadable;
    start.notice = "The language file " + file + " could not be read.";
  } else if (!IsUtf8Text(*text)) {
    start.state = LanguageFileState::NotUtf8;
    start.notice = "The language file " + file + " is not UTF-8 text.";
    // Dropping the text keeps non-UTF-8 content from being parsed.
    text.reset();
  } else if (install && shipped && LanguageOfFile(start.path) == Language::English &&
             LooksWrittenFromChineseWindow(*text)) {
    // Earlier versions wrote a missing English.lng from the window's built-in
    // (Chinese) texts. That file is kept beside, renamed, and the shipped one
    // takes its place.
    const std::filesystem::path kept = start.path.string() + ".bad";
    // The shipped file is written only after the rename succeeded. If either step fails, the text
    // already read is still used.
    std::filesystem::rename(start.path, kept, ec);
    if (!ec)
      start.installResult = WriteFileAtomically(
          start.path, std::span(reinterpret_cast<const std::uint8_t*>(shipped->text.data()),
                                shipped->text.size()));
    if (!ec && start.installResult) {
      start.state = LanguageFileState::Installed;
      text = std::string(shipped->text);
      start.notice = "The language file " + file +
                     " held Chinese texts written by an earlier version; it was kept as " +
                     kept.string() + " and the shipped English file installed.";
    } else {
      start.state = LanguageFileState::Loaded;
    }
  } else {
    start.state = LanguageFileState::Loaded;
  }
  if (text) {
    const LanguageFile f = LanguageFile::FromText(*text);
    start.translations = f.TranslationsFor(window);
    start.eccOptions = f.EccOptions();
    // A file with no texts for this window also loses its ECC options, so the fallback supplies
    // both.
    if (start.translations.empty()) {
      start.state = LanguageFileState::NoTexts;
      start.notice = "The language file " + file +
                     " holds no texts for the window (section Translations).";
      start.eccOptions.clear();
    }
  }
  // On a fallback, a note about the built-in texts is added to the notice, and the built-in
  // English translations and ECC options replace the result.
  if (start.fellBack()) {
    start.notice += " The station shows its built-in English texts.";
    if (const ShippedLanguageFile* english = FindShippedLanguageFile(kBuiltInLanguageFile)) {
      const LanguageFile f = LanguageFile::FromText(english->text);
      start.translations = f.TranslationsFor(window);
      start.eccOptions = f.EccOptions();
    }
  }
  return start;
}

}  // namespace kvx
