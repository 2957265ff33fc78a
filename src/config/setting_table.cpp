/*
 * Builds the one table of editable settings that maps each setting name to its byte offset in the
 * config image, its type, caption key, help text and a pair of get/set callables. `get` renders a
 * setting of a SettingsForm as text; `set` parses text, returns an error message or an empty
 * string, and either writes the form field directly or passes the parsed value to a SettingsPages
 * change handler. The makers below (Tick, Choice, Text, Size, HexCode) share these patterns, and
 * MakeTable lists every row in table order. SettingTable builds the table once, FindSetting looks
 * rows up by name without regard to ASCII case, and SettingsMarkdown renders the table as a
 * reference, taking defaults from a value-initialized SettingsForm.
 */
#include "config/setting_table.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "config/ini_file.h"

namespace kvx {
namespace {

using I = ConfigImage;
using T = SettingType;

// Megabytes whose sector count (x 2048) still fits the image's 32 bits.
constexpr int kMaxFixSizeMegabytes = int(0xFFFFFFFFu >> 11);
// Zone bar rows lie 2 bytes apart in the image, and 65535 is the largest value two unsigned bytes
// hold.
constexpr int kMaxBarWidth = 65535;

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values,
// which it does not accept; only the case of ASCII letters changes.
std::string Lower(std::string s) {
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Builds the "<Window>.<Component>.<Property>" key the language files use, e.g.
// Key("FlashCountLabel") gives "MainForm.FlashCountLabel.Caption".
std::string Key(const char* control) {
  return std::string("MainForm.") + control + ".Caption";
}

// --- value conversions of the controls ---

std::optional<bool> ParseTick(const std::string& v) {
  // Case-insensitive, so "ON" and "Yes" count as true; anything else, the empty string included,
  // yields nothing and the caller reports "expected 0 or 1".
  const std::string s = Lower(v);
  if (s == "1" || s == "true" || s == "on" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "off" || s == "no") return false;
  return std::nullopt;
}

// An item of a drop-down or radio group: its index or its caption.
std::optional<int> ParseItem(const std::string& v, const std::vector<std::string>& items) {
  // Captions are tried before indexes, so a caption spelled as a number wins over the index of
  // that number. With items {"OFF", "ON"}: "on" gives 1, "0" gives 0, "2" gives nothing.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (Lower(items[i]) == Lower(v)) return int(i);
  const auto n = ParseDecimalInt(v);
  if (n && *n >= 0 && *n < int(items.size())) return *n;
  return std::nullopt;
}

// An empty string counts as all hex digits, so HexCode accepts a bare "0x" and EccOpenBytes
// accepts an empty value.
bool IsHexDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// A whole number in the row's range; the message states the range.
std::optional<int> InRange(const SettingRow& row, const std::string& v, std::string& error) {
  // The message uses the row's rangeText; for a Number row of 1..3, "5" gives "expected 1..3, not
  // 5" and "abc" gives "expected 1..3, not 'abc'". `error` is written only on failure.
  const auto n = ParseDecimalInt(v);
  if (!n || *n < row.min || *n > row.max) {
    error =
        "expected " + row.rangeText() + (n ? ", not " + std::to_string(*n) : ", not '" + v + "'");
    return std::nullopt;
  }
  return n;
}

// Turns a handler's EditResult into the set convention: an empty string means accepted, and every
// outcome other than Rejected counts as accepted.
std::string EditError(const EditResult& r) {
  return r.outcome == EditResult::Rejected ? r.error : std::string();
}

std::string Flag(bool on) {
  return on ? "1" : "0";
}

// Fills only the fields every row has; each maker then sets the range, choices, get and set it
// needs.
SettingRow Row(std::string name, std::size_t offset, SettingType type, std::string key,
               std::string help) {
  SettingRow r;
  r.name = std::move(name);
  r.offset = offset;
  r.type = type;
  r.captionKey = std::move(key);
  r.help = std::move(help);
  return r;
}

// A tick the form only collects (applied to the image at the save).
SettingRow Tick(std::string name, std::size_t offset, bool SettingsForm::*field,
                const char* control, std::string help) {
  SettingRow r = Row(std::move(name), offset, T::Tick, Key(control), std::move(help));
  r.max = 1;
  // The form keeps a bool and the text form is "1" or "0"; set below writes the field directly,
  // leaving the image to the save.
  r.get = [field](const SettingsForm& f) { return Flag(f.*field); };
  r.set = [field](SettingsPages& p, const std::string& v) -> std::string {
    const auto t = ParseTick(v);
    if (!t) return "expected 0 or 1";
    p.form().*field = *t;
    return {};
  };
  return r;
}

// A tick whose change handler writes the image and the live options at once.
SettingRow TickVia(std::string name, std::size_t offset, bool SettingsForm::*field,
                   void (SettingsPages::*changed)(bool), const char* control, std::string help) {
  // Reuses Tick for name, range and get, then replaces set so the parsed bool goes to the pages'
  // handler; the field itself is left to that handler.
  SettingRow r = Tick(std::move(name), offset, field, control, std::move(help));
  r.set = [changed](SettingsPages& p, const std::string& v) -> std::string {
    const auto t = ParseTick(v);
    if (!t) return "expected 0 or 1";
    (p.*changed)(*t);
    return {};
  };
  return r;
}

// A drop-down of fixed items the form collects as an index.
SettingRow Choice(std::string name, std::size_t offset, int SettingsForm::*field,
                  std::vector<std::string> items, std::string key, std::string help) {
  SettingRow r = Row(std::move(name), offset, T::Choice, std::move(key), std::move(help));
  // max is the last index, e.g. 1 for {"OFF", "ON"}.
  r.max = int(items.size()) - 1;
  r.choices = std::move(items);
  r.get = [field](const SettingsForm& f) { return std::to_string(f.*field); };
  // The lambda captures a copy of r.choices because the parameter `items` was moved into the row
  // on the line above.
  r.set = [field, items = r.choices](SettingsPages& p, const std::string& v) -> std::string {
    const auto i = ParseItem(v, items);
    if (!i) return "expected 0.." + std::to_string(items.size() - 1);
    p.form().*field = *i;
    return {};
  };
  return r;
}

// A text the image stores in a fixed width: the form's own rule refuses what
// does not fit (its message names the setting, which the caller names itself).
SettingRow Text(TextField field, std::size_t offset, std::string key, std::string help) {
  SettingRow r = Row(TextFieldName(field), offset, T::Text, std::move(key), std::move(help));
  r.max = int(TextFieldLimit(field));
  r.get = [field](const SettingsForm& f) { return TextFieldOf(f, field); };
  r.set = [field](SettingsPages& p, const std::string& v) -> std::string {
    // TextChanged applies the field's byte limit; anything other than Rejected is accepted.
    const EditResult e = p.TextChanged(field, v);
    if (e.outcome != EditResult::Rejected) return {};
    const std::string prefix = std::string(TextFieldName(field)) + ": ";
    // An error starting with "<field name>: " loses that prefix because the caller names the
    // setting itself; an error without the prefix passes through unchanged.
    return e.error.rfind(prefix, 0) == 0 ? e.error.substr(prefix.size()) : e.error;
  };
  return r;
}

// A fixed-size editor: empty, "0" or a whole number up to `max`.
SettingRow Size(std::string name, std::size_t offset, std::string SettingsForm::*field, int max,
                std::string key, std::string help) {
  SettingRow r = Row(std::move(name), offset, T::Size, std::move(key), std::move(help));
  r.max = max;
  r.get = [field](const SettingsForm& f) { return f.*field; };
  // The row is copied after max is set so InRange reports this row's range. An empty value skips
  // the check so the size can be cleared; the text is stored as given.
  r.set = [field, row = r](SettingsPages& p, const std::string& v) -> std::string {
    std::string error;
    if (!v.empty() && !InRange(row, v, error)) return error;
    p.form().*field = v;
    return {};
  };
  return r;
}

SettingRow HexCode(std::string name, std::size_t offset, std::string SettingsForm::*field,
                   const char* control, std::string help) {
  SettingRow r = Row(std::move(name), offset, T::HexCode, Key(control), std::move(help));
  r.get = [field](const SettingsForm& f) { return f.*field; };
  r.set = [field](SettingsPages& p, const std::string& v) -> std::string {
    // The value must start with lower-case "0x" and be at most 6 characters: "0x1A2B" passes,
    // "0X12" and "0x12345" fail, and "0x" alone passes since no digits are required.
    if (v.rfind("0x", 0) != 0 || v.size() > 6 || !IsHexDigits(v.substr(2)))
      return "expected 0x and up to four hexadecimal digits";
    p.form().*field = v;
    return {};
  };
  return r;
}

// Rows appear in push order, which SettingsMarkdown follows; it folds only adjacent rows, so the
// numbered runs must stay together.
std::vector<SettingRow> MakeTable() {
  using S = SettingsForm;
  std::vector<SettingRow> t;

  SettingRow flashType = Row("FlashTypeList", I::kSelectedFlashType, T::List, Key("FlashTypeLabel"),
                             "the production flash type: its index in the flash-type list, its "
                             "name, or -1 for none");
  // -1 stands for no flash type, one below the list's first index.
  flashType.min = -1;
  flashType.get = [](const S& f) { return std::to_string(f.flashTypeSelection); };
  flashType.set = [](SettingsPages& p, const std::string& v) -> std::string {
    // The names come from the pages' flash-type list at call time, so the valid range follows
    // whatever list is loaded.
    const auto& names = p.flashTypes().names();
    // "-1" is matched literally before ParseItem, which only accepts indexes from 0; the comma
    // expression clears the selection and returns the empty string.
    if (v == "-1") return p.form().flashTypeSelection = -1, std::string();
    const auto i = ParseItem(v, names);
    if (!i)
      return "expected -1.." + std::to_string(int(names.size()) - 1) + " or a flash-type name";
    p.form().flashTypeSelection = *i;
    return {};
  };
  t.push_back(std::move(flashType));

  SettingRow flashCount = Row("FlashCount", I::kFlashCount, T::Number, Key("FlashCountLabel"),
                              "flash chips on each disk");
  flashCount.max = 255;
  flashCount.get = [](const S& f) { return std::to_string(f.flashCount); };
  flashCount.set = [max = flashCount.max](SettingsPages& p, const std::string& v) -> std::string {
    const auto n = ParseDecimalInt(v);
    // Range 0..255 checked here; the field is written directly with no handler.
    if (!n || *n < 0 || *n > max) return "expected 0.." + std::to_string(max);
    p.form().flashCount = *n;
    return {};
  };
  t.push_back(std::move(flashCount));

  t.push_back(Tick("AutoSelect", I::kAutoSelect, &S::autoSelect, "AutoSelect",
                   "choose the flash type from the chips' identification"));
  t.push_back(Tick("OnlyScan", I::kOnlyScan, &S::onlyScan, "OnlyScan",
                   "scan for bad blocks only, without formatting"));

  SettingRow ecc = Row("EccOpen", I::kEccOpen, T::List, Key("EccOpenLabel"),
                       "the ECC limit: an item of the language file's EccOpen list");
  ecc.get = [](const S& f) { return std::to_string(f.eccOpenIndex); };
  ecc.set = [](SettingsPages& p, const std::string& v) -> std::string {
    // The items are the form's EccOpen list, which can be empty; that case gets its own message
    // because "expected 0..-1" would say nothing useful.
    const auto i = ParseItem(v, p.form().eccOpenItems);
    if (!i)
      return p.form().eccOpenItems.empty()
                 ? std::string("the language file offers no ECC options")
                 : "expected 0.." + std::to_string(p.form().eccOpenItems.size() - 1);
    p.EccOpenChanged(*i);
    return {};
  };
  t.push_back(std::move(ecc));

  SettingRow scanLevel = Row("ScanLevel", I::kScanLevelIndex, T::List, Key("ScanLevelLabel"),
                             "the scan level: 0..LevelCount-1 (the last two are the high formats)");
  scanLevel.get = [](const S& f) { return std::to_string(f.scanLevelIndex); };
  scanLevel.set = [](SettingsPages& p, const std::string& v) -> std::string {
    // The parsed index goes to ScanLevelChanged instead of the form field.
    const auto i = ParseItem(v, p.form().scanLevelItems);
    if (!i) return "expected 0.." + std::to_string(p.form().levelCount - 1);
    p.ScanLevelChanged(*i);
    return {};
  };
  t.push_back(std::move(scanLevel));

  SettingRow levels = Row("LevelCount", I::kLevelCount, T::Number, Key("LevelCountLabel"),
                          "how many scan levels the ScanLevel list offers");
  levels.min = I::kMinLevelCount;
  levels.max = I::kMaxLevelCount;
  levels.get = [](const S& f) { return std::to_string(f.levelCount); };
  // The lambda copies `levels` here, after min and max are set at the lines above; capturing it
  // earlier would leave InRange without this range.
  levels.set = [row = levels](SettingsPages& p, const std::string& v) -> std::string {
    // The spin box's range; a value outside it is refused, not clamped.
    std::string error;
    const auto n = InRange(row, v, error);
    if (!n) return error;
    p.LevelCountChanged(*n);
    return {};
  };
  t.push_back(std::move(levels));

  static const char* const kRangeHelp[6] = {
      "first block of the forced scan range (used when ToBlock is not 0)",
      "last block of the forced scan range (0: no forced range)",
      "first block of the second range (stored only)",
      "last block of the second range (stored only)",
      "first block of the third range (stored only)",
      "last block of the third range (stored only)"};
  // Assumes the six range fields follow FromBlock in the TextField enum; their texts lie
  // kBlockTextWidth apart, so k = 2 starts at kBlockRangeTexts + 2 * kBlockTextWidth. These rows
  // have no caption key.
  for (int k = 0; k < 6; ++k)
    t.push_back(Text(TextField(int(TextField::FromBlock) + k),
                     I::kBlockRangeTexts + I::kBlockTextWidth * std::size_t(k), {}, kRangeHelp[k]));

  t.push_back(TickVia("BlockMode", I::kBlockMode, &S::blockMode, &SettingsPages::BlockModeChanged,
                      "BlockMode", "the block mode of the bad-block and logical scans"));

  SettingRow scanCount = Row("ScanCount", I::kScanCount, T::Number, Key("ScanCountLabel"),
                             "passes a block must survive in the bad-block scan");
  scanCount.min = I::kMinScanCount;
  scanCount.max = I::kMaxScanCount;
  // The form keeps the pass count as text, returned as is.
  scanCount.get = [](const S& f) { return f.scanCount; };
  scanCount.set = [row = scanCount](SettingsPages& p, const std::string& v) -> std::string {
    // The window's editor turns a value past a limit into the limit; here a
    // value out of range is refused instead.
    std::string error;
    if (!InRange(row, v, error)) return error;
    // After the range check the original text, not the parsed number, goes to ScanCountChanged,
    // whose result decides acceptance.
    return EditError(p.ScanCountChanged(v));
  };
  t.push_back(std::move(scanCount));

  t.push_back(TickVia("HighChipCheck", I::kHighChipCheck, &S::highChipCheck,
                      &SettingsPages::HighChipCheckChanged, "HighChipCheck",
                      "check the soldering of every chip of a multi-chip disk"));
  t.push_back(TickVia("NoVerify", I::kNoVerify, &S::noVerify, &SettingsPages::NoVerifyChanged,
                      "NoVerify", "skip the read-back of the pages the high format writes"));

  SettingRow eccBytes = Row(
      "EccOpenBytes", I::kEccOpenBytes, T::HexByte, {},
      "the highest ECC level the scan uses, hexadecimal (the lower of this and EccOpen counts)");
  // Here max counts hex digits, not a value; rangeText for HexByte ignores it.
  eccBytes.max = 2;
  eccBytes.get = [](const S& f) { return f.eccOpenBytes; };
  eccBytes.set = [max = eccBytes.max](SettingsPages& p, const std::string& v) -> std::string {
    if (v.size() > std::size_t(max) || !IsHexDigits(v)) return "expected up to two hexadecimal digits";
    p.EccOpenBytesChanged(v);
    return {};
  };
  t.push_back(std::move(eccBytes));

  t.push_back(HexCode("VendorCode", I::kVendorCode, &S::vendorCode, "VendorCodeLabel",
                      "the USB vendor id written into the controller (\"0x\" keeps it)"));
  t.push_back(HexCode("ProductCode", I::kProductCode, &S::productCode, "ProductCodeLabel",
                      "the USB product id written into the controller (\"0x\" keeps it)"));
  t.push_back(Text(TextField::VendorInfo, I::kVendorInfo, Key("VendorInfoLabel"),
                   "the vendor name the disk reports"));
  t.push_back(Text(TextField::ProductInfo, I::kProductInfo, Key("ProductInfoLabel"),
                   "the product name the disk reports"));
  t.push_back(Choice("LedStatus", I::kLedStatus, &S::ledStatus, {"OFF", "ON"},
                     Key("LedStatusLabel"),
                     "the LED setting written into the disk's system information"));
  t.push_back(Choice("WorkLed", I::kWorkLed, &S::workLed,
                     {"2Hz", "4Hz", "6Hz", "8Hz", "10Hz", "12Hz"}, Key("WorkLedLabel"),
                     "the LED's blink rate while the disk is busy"));
  t.push_back(Text(TextField::SerialNumber, I::kSerialNumber, Key("SerialNumberLabel"),
                   "the serial number (Fix) or its prefix (Inc)"));

  SettingRow serialMode = Choice("SerialMode", I::kSerialMode, &S::serialMode,
                                 {"Auto", "Fix", "Inc"}, Key("SerialModeLabel"),
                                 "Auto: from the time; Fix: SerialNumber; Inc: prefix and counter");
  // Replaces Choice's set so a choice goes through SerialModeClicked as a click on the radio group
  // would; get from Choice stays.
  serialMode.set = [items = serialMode.choices](SettingsPages& p,
                                                const std::string& v) -> std::string {
    const auto i = ParseItem(v, items);
    if (!i) return "expected 0 (Auto), 1 (Fix) or 2 (Inc)";
    p.SerialModeClicked(*i);
    return {};
  };
  t.push_back(std::move(serialMode));

  // The counter itself: the window only shows it; setting it starts a new
  // run of serial numbers (stored with the other settings).
  SettingRow counter = Row("SerialStartValue", I::kSerialStartValue, T::Number, {},
                           "the Inc mode's counter: the last number handed out");
  // set leaves all checking to SerialStartValueChanged; max only feeds the range text.
  counter.max = kLastSerialNumber;
  counter.get = [](const S& f) { return f.serialStartValue; };
  counter.set = [](SettingsPages& p, const std::string& v) {
    return EditError(p.SerialStartValueChanged(v));
  };
  t.push_back(std::move(counter));

  // Builds 45 rows, 15 per column, named FromBin1..FromBin15, MBin1..MBin15 and ToBin1..ToBin15.
  for (const BinColumn column : {BinColumn::From, BinColumn::Middle, BinColumn::To}) {
    const char* prefix = column == BinColumn::From     ? "FromBin"
                         : column == BinColumn::Middle ? "MBin"
                                                       : "ToBin";
    const std::size_t base = column == BinColumn::From     ? I::kFromBin
                             : column == BinColumn::Middle ? I::kMBin
                                                           : I::kToBin;
    const char* help = column == BinColumn::From     ? "a capacity bin's lower limit in MB"
                       : column == BinColumn::Middle ? "a capacity bin's middle value in MB"
                                                     : "a capacity bin's upper limit in MB";
    const auto shown = column == BinColumn::From     ? &S::fromBin
                       : column == BinColumn::Middle ? &S::mBin
                                                     : &S::toBin;
    for (int row = 0; row < 15; ++row) {
      // Names count from 1 while offsets step 4 bytes from the column base: FromBin3 is row 2, at
      // kFromBin + 8.
      SettingRow r =
          Row(prefix + std::to_string(row + 1), base + 4 * std::size_t(row), T::Decimal, {}, help);
      r.get = [shown, row](const S& f) { return (f.*shown)[std::size_t(row)]; };
      // BinChanged receives the zero-based row, not the number in the name.
      r.set = [column, row](SettingsPages& p, const std::string& v) {
        return EditError(p.BinChanged(column, row, v));
      };
      t.push_back(std::move(r));
    }
  }

  for (int z = 0; z < 3; ++z) {
    // Zone0Bar..Zone2Bar lie 2 bytes apart from kZone0BarWidth.
    SettingRow r =
        Row("Zone" + std::to_string(z) + "Bar", I::kZone0BarWidth + 2 * std::size_t(z), T::Number,
            {}, "a zone bar's width in pixels: the widths set the zones and their shares");
    r.max = kMaxBarWidth;
    r.get = [z](const S& f) { return std::to_string(f.zoneBarWidths[std::size_t(z)]); };
    r.set = [z, max = r.max](SettingsPages& p, const std::string& v) -> std::string {
      const auto n = ParseDecimalInt(v);
      if (!n || *n < 0 || *n > max)
        return "expected a width of 0.." + std::to_string(max) + " pixels";
      // The handler takes all three widths, so the current set is copied and only this zone's
      // width replaced before ZoneBarsMoved.
      auto w = p.form().zoneBarWidths;
      w[std::size_t(z)] = *n;
      p.ZoneBarsMoved(w[0], w[1], w[2]);
      return {};
    };
    t.push_back(std::move(r));
  }

  // Computed from the zone bars: no set is given, and 1..3 only feeds the range text.
  SettingRow zones = Row("ActiveZoneCount", I::kActiveZoneCount, T::Computed, {},
                         "the zone count, from the zone bars");
  zones.min = 1;
  zones.max = 3;
  zones.get = [](const S& f) { return std::to_string(f.split.activeZoneCount); };
  t.push_back(std::move(zones));

  static constexpr std::size_t kDiskTypeOffsets[3] = {I::kZone0DiskType, I::kZone1DiskType,
                                                      I::kZone2DiskType};
  static constexpr std::size_t kLabelOffsets[3] = {I::kZone0Label, I::kZone1Label, I::kZone2Label};
  for (int z = 0; z < 3; ++z) {
    // Each zone adds a disk-type row then its volume-label row, so the table runs DiskType_0, zone
    // 0's label, DiskType_1, and so on.
    SettingRow r = Row("DiskType_" + std::to_string(z), kDiskTypeOffsets[z], T::Choice, {},
                       "the kind of disk zone " + std::to_string(z) + " shows the host");
    r.choices = {"Removable", "Local", "CDROM"};
    // Zone 2 cannot be a CD-ROM.
    if (z == 2) r.choices.pop_back();
    // 2 for zones 0 and 1, 1 for zone 2 after CDROM is dropped.
    r.max = int(r.choices.size()) - 1;
    r.get = [z](const S& f) { return std::to_string(f.diskTypeItems[std::size_t(z)]); };
    r.set = [z, items = r.choices](SettingsPages& p, const std::string& v) -> std::string {
      const auto i = ParseItem(v, items);
      if (!i) return "expected 0.." + std::to_string(items.size() - 1);
      p.DiskTypeChanged(z, *i);
      return {};
    };
    t.push_back(std::move(r));
    // Gives the key "MainForm.VolumLabelLabel_0.Caption" for zone 0; Key copies the text, so
    // `label` only has to outlive the call.
    const std::string label = "VolumLabelLabel_" + std::to_string(z);
    t.push_back(Text(TextField(int(TextField::VolumeLabel0) + z), kLabelOffsets[z],
                     Key(label.c_str()), "zone " + std::to_string(z) + "'s volume label"));
  }

  t.push_back(Choice("BootType", I::kBootType, &S::bootType,
                     {"NOBOOT", "USB_ZIP32", "USB_ZIP63", "USB_HDD", "USB_CDROM"}, {},
                     "how zone 0 boots"));
  // kMaxFixSizeMegabytes is 2097151, and 2097151 x 2048 = 4294965248 sectors, which still fits 32
  // bits.
  t.push_back(Size("Zone0FixSize", I::kZone0FixSectors, &S::zone0FixSize, kMaxFixSizeMegabytes,
                   Key("Zone0FixSizeLabel"), "zone 0's fixed size in MB"));
  t.push_back(Size("Zone1FixSize", I::kZone1FixSectors, &S::zone1FixSize, kMaxFixSizeMegabytes,
                   Key("Zone1FixSizeLabel"), "zone 1's fixed size in MB"));
  // In KB, limited only by int.
  t.push_back(Size("pZoneFixSize", I::kPrivateZoneSectors, &S::pZoneFixSize,
                   std::numeric_limits<int>::max(), Key("pZoneFixSizeLabel"),
                   "the private zone's size in KB"));
  t.push_back(Text(TextField::PrivatePassword, I::kPrivateZonePassword, Key("pZonePasswordLabel"),
                   "the private zone's password"));
  t.push_back(Tick("Zone0ReadProtect", I::kZone0ReadProtect, &S::zone0ReadProtect,
                   "Zone0ReadProtect", "zone 0 cannot be read"));
  t.push_back(Tick("Zone0WriteProtect", I::kZone0WriteProtect, &S::zone0WriteProtect,
                   "Zone0WriteProtect", "zone 0 cannot be written"));
  t.push_back(Tick("Zone1WriteProtect", I::kZone1WriteProtect, &S::zone1WriteProtect,
                   "Zone1WriteProtect", "zone 1 cannot be written"));
  t.push_back(Tick("Zone1Hide", I::kZone1Hide, &S::zone1Hide, "Zone1Hide",
                   "zone 1 is hidden from the host"));
  t.push_back(Tick("Zone2WriteProtect", I::kZone2WriteProtect, &S::zone2WriteProtect,
                   "Zone2WriteProtect", "zone 2 cannot be written"));
  t.push_back(Tick("Zone2Hide", I::kZone2Hide, &S::zone2Hide, "Zone2Hide",
                   "zone 2 is hidden from the host"));
  t.push_back(Text(TextField::IsoFile, I::kIsoFile, Key("IsoFileLabel"),
                   "the CD-ROM image of a CDROM zone 0"));
  t.push_back(Text(TextField::Zone0FilePath, I::kZone0FilePath, Key("Zone0FilePathLabel"),
                   "the folder copied into zone 0"));
  t.push_back(Text(TextField::Zone1FilePath, I::kZone1FilePath, Key("Zone1FilePathLabel"),
                   "the folder copied into zone 1"));
  return t;
}

// The Type column of SettingsMarkdown; the return after the switch covers a value outside the
// enumerators.
std::string TypeText(SettingType type) {
  switch (type) {
    case T::Tick:
      return "tick";
    case T::Choice:
      return "choice";
    case T::List:
      return "list item";
    case T::Number:
      return "number";
    case T::Size:
      return "size";
    case T::Text:
      return "text";
    case T::HexCode:
      return "hex code";
    case T::HexByte:
      return "hex byte";
    case T::Decimal:
      return "decimal";
    case T::Computed:
      return "computed";
  }
  return {};
}

// The name without its trailing digits ("FromBin12" -> "FromBin").
std::string Stem(const std::string& name) {
  // Only trailing digits go: "FromBin12" gives "FromBin", "DiskType_2" gives "DiskType_", and
  // "Zone0Bar" stays as it is.
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  return name.substr(0, end);
}

}  // namespace

// A Text row's max is its byte limit; a List row's items live in the form, so only a generic
// phrase is given.
std::string SettingRow::rangeText() const {
  switch (type) {
    case T::Tick:
      return "0 or 1";
    case T::Choice:
    case T::Number:
    case T::Size:
    case T::Computed:
      return std::to_string(min) + ".." + std::to_string(max);
    case T::Text:
      return "at most " + std::to_string(max) + " bytes";
    case T::HexCode:
      return "0x and up to four hexadecimal digits";
    case T::HexByte:
      return "up to two hexadecimal digits";
    case T::Decimal:
      return "a decimal number";
    case T::List:
      return "an item of the list";
  }
  return {};
}

std::string SettingRow::defaultValue() const {
  // Every row in the table sets get, so this works for each row; the default is what an untouched
  // form holds.
  return get(SettingsForm{});
}

const std::vector<SettingRow>& SettingTable() {
  // Built once on the first call, a thread-safe initialization in C++11 and later; references and
  // pointers into it stay valid for the rest of the program.
  static const std::vector<SettingRow> table = MakeTable();
  return table;
}

const SettingRow* FindSetting(const std::string& name) {
  // A linear search without regard to ASCII case: "flashcount" finds FlashCount. Null when nothing
  // matches.
  const std::string wanted = Lower(name);
  for (const SettingRow& row : SettingTable())
    if (Lower(row.name) == wanted) return &row;
  return nullptr;
}

const SettingRow& SettingNamed(const std::string& name) {
  // For names the calling code requires; an unknown name throws std::logic_error.
  if (const SettingRow* row = FindSetting(name)) return *row;
  throw std::logic_error("no setting named " + name);
}

std::string SettingsMarkdown() {
  std::string out =
      "| Setting | Type | Range or choices | Default | config.dat byte | What it is |\n"
      "|---|---|---|---|---|---|\n";
  const auto& table = SettingTable();
  // i advances to j at the end of each pass, so every row lands in exactly one line of the table.
  for (std::size_t i = 0; i < table.size();) {
    const SettingRow& first = table[i];
    // Rows numbered alike (FromBin1..FromBin15) with the same help share a line.
    std::size_t j = i + 1;
    // A row joins the run only when it has the first row's stem, the first name really ends in
    // digits, and help and default match: FromBin1..FromBin15 fold into one line, while MBin1
    // starts a new one.
    while (j < table.size() && Stem(table[j].name) == Stem(first.name) &&
           Stem(first.name) != first.name && table[j].help == first.help &&
           table[j].defaultValue() == first.defaultValue())
      ++j;
    const SettingRow& last = table[j - 1];
    std::string names = "`" + first.name + "`";
    if (j - i > 1) names += " .. `" + last.name + "`";
    std::string range = first.rangeText();
    // Choices follow the range, e.g. "0..1: OFF, ON".
    if (!first.choices.empty()) {
      range += ":";
      for (std::size_t c = 0; c < first.choices.size(); ++c)
        range += (c ? ", " : " ") + first.choices[c];
    }
    const std::string def = first.defaultValue();
    std::string where = std::to_string(first.offset);
    // A folded line shows the first and last offsets, e.g. kFromBin..kFromBin + 56 for
    // FromBin1..FromBin15.
    if (j - i > 1) where += ".." + std::to_string(last.offset);
    out += "| " + names + " | " + TypeText(first.type) + " | " + range + " | " +
           (def.empty() ? "(empty)" : "`" + def + "`") + " | " + where + " | " + first.help +
           " |\n";
    i = j;
  }
  return out;
}

}  // namespace kvx
