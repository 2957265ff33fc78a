#pragma once
// Language files: ini syntax, UTF-8. Section "Translations" holds one line per
// translated property, keyed "<Window>.<Property>" or
// "<Window>.<Component>.<Property>" with Property one of Caption, Hint, Text;
// "~~" in a value stands for a line break. Section "EccOpen" lists the ECC
// options of the scan, one "key=text" line each, in file order. Section
// "Messages" holds the station's messages by id.
//
// The ini file names the language file per locale: section "0804" (the
// locale id as four upper-case hexadecimal digits), key "MainForm".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_file.h"
#include "core/messages.h"

namespace kvx {

// The ECC level of the scan is the option's index and shares a command byte
// with other bits: levels 0..7 only, so at most 8 options are offered.
inline constexpr std::size_t kMaxEccOptions = 8;

// Items: the fixed items of a list, one per line.
enum class TextProperty { Caption, Hint, Text, Items };

// One translated string property. `component` is empty for the window itself.
struct Translation {
  std::string component;
  TextProperty property = TextProperty::Caption;
  std::string text;  // line breaks as '\n'
};

class LanguageFile {
 public:
  // Nothing when the file is missing or unreadable.
  static std::optional<LanguageFile> Load(const std::filesystem::path& path);
  static LanguageFile FromText(std::string_view text);

  // The translations for `window` (exact, case-sensitive comparison of the
  // key's first part), in file order. Keys of other windows, with an unknown
  // property or with more than three parts are skipped.
  std::vector<Translation> TranslationsFor(std::string_view window) const;
  // The texts of section "EccOpen" (each line's part after the first "="),
  // in file order, at most kMaxEccOptions.
  std::vector<std::string> EccOptions() const;
  // The texts of section "Messages": "<id>=<text>" with a decimal station
  // message id (32768 and up); a text written in double quotes keeps the
  // blanks at its ends. Lines with another key are skipped.
  std::map<MessageId, std::string> Messages() const;

 private:
  IniDocument doc_;
};

// "0804" for 0x0804: the ini section of a locale.
std::string LocaleSection(std::uint32_t localeId);

// The default language file of a locale, relative to the station folder:
// Lang/ChineseSimplified.lng for the Simplified Chinese locales (China,
// Singapore), Lang/ChineseTraditional.lng for the Traditional ones (Taiwan,
// Hong Kong, Macao), Lang/English.lng for every other locale.
std::string DefaultLanguageFile(std::uint32_t localeId);

// The language file the ini names for `localeId` (the default when the ini or
// the key is missing), resolved against `stationDir`; the value is written
// back to the ini when it is not there yet (`remember`), so the operator finds
// the key to edit. Windows-style values (".\Lang\English.lng") are accepted.
std::filesystem::path ChooseLanguageFile(IniFile& ini, std::uint32_t localeId,
                                         const std::filesystem::path& stationDir,
                                         bool remember = true);

// The language of a shipped file's name (English.lng, ChineseSimplified.lng,
// ChineseTraditional.lng, compared without regard to ASCII case); nothing for
// any other name. The station's messages follow the chosen file when it is
// one of these, so the window and its messages speak one language.
std::optional<Language> LanguageOfFile(const std::filesystem::path& path);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8Text(std::string_view bytes);

// What became of the language file the ini names.
enum class LanguageFileState {
  Loaded,         // read and applied
  Installed,      // was missing; the shipped file of that name was written and applied
  Missing,        // missing and not a shipped file (or the folder is read-only)
  InstallFailed,  // missing; writing the shipped file failed
  Unreadable,     // there but could not be read (never overwritten)
  NotUtf8,        // not UTF-8 text (never overwritten)
  NoTexts,        // no "Translations" keys for the window (never overwritten)
};

// The language step of the start-up. When the chosen file is missing and is a
// shipped file (by name), the shipped copy is written there (`install`) and
// used. Every other failure falls back to the built-in English texts, with a
// notice for the operator that says why; a file is never written with another
// language's texts.
struct LanguageStart {
  std::filesystem::path path;
  LanguageFileState state = LanguageFileState::Missing;
  FileResult installResult;                // why installing the shipped file failed
  std::vector<Translation> translations;   // of the file, or the built-in English ones
  std::vector<std::string> eccOptions;     // likewise
  std::string notice;                      // empty when the chosen file is in use

  bool fellBack() const {
    return state != LanguageFileState::Loaded && state != LanguageFileState::Installed;
  }
};
LanguageStart StartLanguage(IniFile& ini, std::uint32_t localeId,
                            const std::filesystem::path& stationDir, std::string_view window,
                            bool install);

// The messages of the language file at `path` (see LanguageFile::Messages);
// when it is missing, those of the shipped file of that name. Nothing when
// neither can be read or the file is not UTF-8 text: the window then shows
// its built-in English texts, and the messages should too.
std::optional<std::map<MessageId, std::string>> LanguageFileMessages(
    const std::filesystem::path& path);

// The built-in English texts of `window` (the shipped English.lng).
std::vector<Translation> BuiltInTranslations(std::string_view window);

}  // namespace kvx
