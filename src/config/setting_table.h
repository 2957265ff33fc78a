#pragma once
// The table of settings: one row per setting the station keeps in
// config.dat, by the name `kvx-mp config` uses for it. A row says where the
// setting lives, what kind of value it takes, its range or choices, the
// language key of the window's caption for it and a line of help, and it
// reads and writes the value through the settings form (SettingsPages), so
// the command line makes the same checks and conversions as the window.
//
// The range or choices of a setting are written here once; the window's
// controls (spin box limits, drop-down items), `config get/set/show` and
// README's list of settings read them from the table. A new simple setting
// (a tick, a choice, a number, a fixed-width text) is one row.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_form.h"

namespace kvx {

enum class SettingType {
  Tick,      // 0 or 1 (also true/false, on/off, yes/no)
  Choice,    // one of `choices`, by index or caption
  List,      // an item of a list the form fills at start (flash types, scan levels, ECC)
  Number,    // a whole number in [min, max]
  Size,      // empty, "0" or a whole number in [min, max]
  Text,      // a text of at most `max` bytes (the image's fixed width)
  HexCode,   // "0x" and up to four hexadecimal digits
  HexByte,   // up to two hexadecimal digits
  Decimal,   // a decimal fraction (the capacity bins)
  Computed,  // shown only: follows from other settings
};

struct SettingRow {
  std::string name;        // as `kvx-mp config` names it
  std::size_t offset = 0;  // where config.dat keeps it (the image's byte offset)
  SettingType type = SettingType::Number;
  int min = 0, max = 0;  // Number, Size: the range; Choice: 0..choices-1; Text: 0..bytes
  std::vector<std::string> choices;  // Choice: the captions, in the window's order
  std::string captionKey;            // the language file's key of the window's caption; empty: none
  std::string help;                  // one line of help (README's list)
  // The value as the form shows it.
  std::function<std::string(const SettingsForm&)> get;
  // Stores `value` through the form's own edit functions; returns why it was
  // refused (nothing changed then), or empty. Empty function: Computed.
  std::function<std::string(SettingsPages&, const std::string&)> set;

  // "0..255", "0 (Auto), 1 (Fix) or 2 (Inc)", "at most 8 bytes", ...
  std::string rangeText() const;
  // What a fresh form shows (the form's defaults).
  std::string defaultValue() const;
};

// Every setting, in the order `config show` lists them.
const std::vector<SettingRow>& SettingTable();
// The row of `name` (case-insensitive); nullptr when no setting has it.
const SettingRow* FindSetting(const std::string& name);
// The row of `name`, which must exist (the window's pages ask for their own).
const SettingRow& SettingNamed(const std::string& name);

// README's list of settings: a Markdown table made from the rows (rows that
// differ only in a trailing number, with the same help, share a line).
std::string SettingsMarkdown();

}  // namespace kvx
