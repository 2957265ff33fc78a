// kvx-mp config / flash-types / code-types: the settings pages without a
// window. `config` serves the table of settings (config/setting_table.h),
// whose rows go through the same form fields and change handlers as the
// pages, so conversions and limits are the pages' own; every change is saved
// the way leaving the pages saves (the form applied to the image, config.dat
// written crash-safely).
#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/mp/mp_run.h"
#include "config/code_types.h"
#include "config/flash_types.h"
#include "config/setting_table.h"
#include "engine/serial_numbers.h"

namespace kvx::mp {
namespace {

namespace fs = std::filesystem;
using I = ConfigImage;
using F = FlashTypeRecord;

// Prints the reason to the error stream after "kvx-mp: " and returns kExitUsage (2), so every
// refusal in this file exits with 2.
int Fail(const RunContext& c, const std::string& reason) {
  std::fprintf(c.err, "kvx-mp: %s\n", reason.c_str());
  return kExitUsage;
}

// Returns true for an empty string, so callers check the length first.
bool IsHexDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// kExitOk when the settings are written; otherwise the save error is printed and the result is 2.
int Save(StationRuntime& rt, const RunContext& c) {
  std::string error;
  if (!rt.saveSettings(error)) return Fail(c, "settings not saved: " + error);
  return kExitOk;
}

// --- flash types as JSON ---

std::string Hex(std::span<const std::uint8_t> bytes) {
  // Writes two lowercase digits per byte, high nibble first; for example 0xA5 becomes "a5".
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

// mainFlashId becomes a string of eight uppercase hex digits, for example 0x1234 becomes
// "0x00001234", which JsonNumber reads back. "record" holds every byte of the record, so bytes
// that have no named field are kept through export and import.
nlohmann::json FlashTypeJson(const ConstFlashTypeRecord& r) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", r.MainFlashID());
  return {{"name", r.FlashName()},
          {"mainFlashId", id},
          {"blockPerChip", r.BlockPerChip()},
          {"pagePerBlock", r.PagePerBlock()},
          {"sectorPerPage", r.SectorPerPage()},
          {"codeType", r.CodeType()},
          {"scanCode", r.ScanCode()},
          {"doubleDie", r.DoubleDie()},
          {"record", Hex(r.bytes())}};
}

// Wide, so the caller's range check sees 4294967300 as it is, not as 4.
std::uint64_t JsonNumber(const nlohmann::json& v, const std::string& what) {
  // A negative or fractional JSON number is not unsigned, so it falls through to the error.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Takes "0x" followed by 1..8 hex digits, so the value always fits 32 bits. "0X" and a bare
    // hex string without the prefix are refused.
    if (s.rfind("0x", 0) == 0 && s.size() > 2 && s.size() <= 10 && IsHexDigits(s.substr(2)))
      return std::stoull(s.substr(2), nullptr, 16);
  }
  throw std::runtime_error(what + ": expected a number or \"0x..\"");
}

// What makes a record one the station does not keep: the checks of the named
// fields, applied to the whole record, so a "record" hex string cannot carry
// what "name" or "sectorPerPage" would be refused for. Export and import use
// the same checks, so every export imports.
template <class Byte>
std::string FlashTypeProblem(const BasicFlashTypeRecord<Byte>& r) {
  const std::string name = r.FlashName();
  if (name.empty() || name.size() > F::kNameMax)
    return "name: expected 1.." + std::to_string(F::kNameMax) + " characters, not " +
           std::to_string(name.size());
  // The same limit ReadFlashType applies to the sectorPerPage field.
  if (r.SectorPerPage() > 8)
    return "sectorPerPage: at most 8, not " + std::to_string(r.SectorPerPage());
  return {};
}

// Writes one JSON flash type into `r`: the whole record from "record" when
// given, then the named fields over it.
void ReadFlashType(const nlohmann::json& j, FlashTypeRecord r, const std::string& where) {
  // `where` is the entry's place in the array, such as "[3]", so messages read "[3].name: ...".
  if (!j.is_object()) throw std::runtime_error(where + ": expected an object");
  if (auto it = j.find("record"); it != j.end()) {
    // A "record" that is not a string becomes "", so it gets the same length message.
    const std::string hex = it->is_string() ? it->get<std::string>() : "";
    if (hex.size() != 2 * F::kSize || !IsHexDigits(hex))
      throw std::runtime_error(where + ".record: expected " + std::to_string(2 * F::kSize) +
                               " hexadecimal digits");
    // Byte i comes from hex digits 2i and 2i+1.
    for (std::size_t i = 0; i < F::kSize; ++i)
      r.setByte(i, std::uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
  }
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>().size() > F::kNameMax)
      throw std::runtime_error(where + ".name: expected 1.." + std::to_string(F::kNameMax) +
                               " characters");
    r.setFlashName(it->get<std::string>());
  }
  // Compares the 64-bit value with `max` before narrowing it, so a pagePerBlock of 65536 is
  // refused instead of being stored as 0.
  auto number = [&](const char* key, std::uint32_t max, auto apply) {
    if (auto it = j.find(key); it != j.end()) {
      const std::uint64_t v = JsonNumber(*it, where + "." + key);
      if (v > max) throw std::runtime_error(where + "." + key + ": at most " + std::to_string(max));
      apply(std::uint32_t(v));
    }
  };
  // With JsonNumber wide, 4294967296 is refused here instead of wrapping to 0.
  number("mainFlashId", 0xFFFFFFFFu, [&](std::uint32_t v) { r.setMainFlashID(v); });
  number("blockPerChip", 0xFFFFFFFFu, [&](std::uint32_t v) { r.setBlockPerChip(v); });
  number("pagePerBlock", 0xFFFFu, [&](std::uint32_t v) { r.setPagePerBlock(std::uint16_t(v)); });
  number("sectorPerPage", 8,
         [&](std::uint32_t v) { r.setByte(F::kSectorPerPage, std::uint8_t(v)); });
  number("codeType", 255, [&](std::uint32_t v) { r.setByte(F::kCodeType, std::uint8_t(v)); });
  number("scanCode", 255, [&](std::uint32_t v) { r.setByte(F::kScanCode, std::uint8_t(v)); });
  if (auto it = j.find("doubleDie"); it != j.end()) {
    if (!it->is_boolean()) throw std::runtime_error(where + ".doubleDie: expected true or false");
    // doubleDie is bit 0 of the kFlagsB byte. Only true or false is accepted, not 0 or 1.
    r.setBit(F::kFlagsB, 0, it->get<bool>());
  }
  // Catches an empty name that came from "record" when no "name" key overrides it.
  if (r.FlashName().empty()) throw std::runtime_error(where + ": a flash type needs a name");
  // The problem starts with the field's name, giving for example "[2].sectorPerPage: at most 8,
  // not 9".
  if (const std::string problem = FlashTypeProblem(r); !problem.empty())
    throw std::runtime_error(where + "." + problem);
}

}  // namespace

int ConfigCommand(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (o.command == Command::ConfigShow) {
    auto lock = rt.settingsLock();
    // Prints every row of the setting table as name=value under the settings lock.
    for (const SettingRow& s : SettingTable())
      std::fprintf(c.out, "%s=%s\n", s.name.c_str(), s.get(rt.settings().form()).c_str());
    return kExitOk;
  }
  // Both get and set need a known key.
  const SettingRow* s = FindSetting(o.key);
  if (!s) return Fail(c, "unknown setting " + o.key + " (see 'kvx-mp config show')");
  if (o.command == Command::ConfigGet) {
    auto lock = rt.settingsLock();
    std::fprintf(c.out, "%s\n", s->get(rt.settings().form()).c_str());
    return kExitOk;
  }
  // A row without a set handler is computed from other settings.
  if (!s->set) return Fail(c, s->name + " is computed from other settings and cannot be set");
  {
    auto lock = rt.settingsLock();
    // A refused value returns before Save, so nothing is written.
    const std::string error = s->set(rt.settings(), o.value);
    if (!error.empty()) return Fail(c, s->name + ": " + error);
  }
  return Save(rt, c);
}

int FlashTypesCommand(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (o.command == Command::FlashTypesList || o.command == Command::FlashTypesExport) {
    // Both list and export read a snapshot of the image.
    const ConfigImage image = rt.imageSnapshot();
    nlohmann::json array = nlohmann::json::array();
    for (std::size_t i = 0; i < image.flashTypeCount(); ++i) {
      const ConstFlashTypeRecord r = image.flashTypeRecord(i);
      // List prints one line per record. Export first checks each record the way import does; the
      // first record that would be refused stops it, and no file is written.
      if (o.command == Command::FlashTypesList)
        std::fprintf(
            c.out, "%3zu  %-30s  0x%08X  %u blocks x %u pages x %u sectors  code %u  scan %u\n", i,
            r.FlashName().c_str(), r.MainFlashID(), r.BlockPerChip(), unsigned(r.PagePerBlock()),
            unsigned(r.SectorPerPage()), unsigned(r.CodeType()), unsigned(r.ScanCode()));
      else if (const std::string problem = FlashTypeProblem(r); !problem.empty())
        return Fail(c, "flash type " + std::to_string(i) + " (" + r.FlashName() +
                           ") cannot be exported: " + problem);
      else
        array.push_back(FlashTypeJson(r));
    }
    if (o.command == Command::FlashTypesList) return kExitOk;
    // Indent of 2. The replace handler puts U+FFFD in place of invalid UTF-8 in a name instead of
    // throwing.
    const std::string text =
        array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const FileResult w = WriteFileAtomically(
        o.file, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()));
    if (!w) return Fail(c, o.file + ": " + w.describe());
    return kExitOk;
  }
  // Import: the whole table is replaced, or nothing changes.
  std::string readError;
  const auto text = ReadTextFile(o.file, readError);
  if (!text) return Fail(c, readError);
  // The records are built here first; the image is left untouched until every entry has parsed.
  std::vector<std::array<std::uint8_t, F::kSize>> records;
  try {
    // The JSON reader stops at a NUL byte; what follows it would pass unread.
    if (const auto nul = text->find('\0'); nul != std::string::npos)
      throw std::runtime_error("a NUL byte at offset " + std::to_string(nul) +
                               " (the file is text)");
    const nlohmann::json j = nlohmann::json::parse(*text);
    if (!j.is_array()) throw std::runtime_error("expected a JSON array of flash types");
    // More entries than the table has slots are refused.
    if (j.size() > I::kFlashTypeCount) throw std::runtime_error("at most 288 flash types");
    for (std::size_t i = 0; i < j.size(); ++i) {
      records.emplace_back();
      // Zeroed first, so any byte that neither "record" nor a named field sets stays 0.
      records.back().fill(0);
      ReadFlashType(j[i], FlashTypeRecord(std::span<std::uint8_t, F::kSize>(records.back())),
                    "[" + std::to_string(i) + "]");
    }
  } catch (const std::exception& e) {
    // A JSON parse error or a field error fails the whole import, and the table stays as it was.
    return Fail(c, o.file + ": " + e.what());
  }
  {
    auto lock = rt.settingsLock();
    ConfigImage& image = rt.station().config();
    // Every slot is written: the imported records first, then zeros, so no old entry survives past
    // the new count.
    for (std::size_t i = 0; i < I::kFlashTypeCount; ++i) {
      const auto dst = image.flashType(i);
      if (i < records.size())
        std::copy(records[i].begin(), records[i].end(), dst.begin());
      else
        std::fill(dst.begin(), dst.end(), std::uint8_t(0));
    }
    SettingsPages& pages = rt.settings();
    pages.flashTypes().Fill();
    // A selection past the new end is cleared to -1, and the list of names is rebuilt from the
    // refilled page.
    if (pages.form().flashTypeSelection >= int(records.size()))
      pages.form().flashTypeSelection = -1;
    pages.form().flashTypeList = pages.flashTypes().names();
  }
  std::fprintf(c.out, "%zu flash types imported\n", records.size());
  // The count is printed before saving; if the save fails, the command still exits with 2.
  return Save(rt, c);
}

int CodeTypesCommand(StationRuntime& rt, const MpOptions& o, const RunContext& c) {
  if (o.command == Command::CodeTypesList) {
    const ConfigImage image = rt.imageSnapshot();
    for (std::size_t i = 0; i < image.codeTypeCount(); ++i) {
      const ConstCodeTypeRecord r = image.codeTypeRecord(i);
      std::fprintf(c.out, "%zu  %-30s  real %u  length %u  copies %u  (%zu bytes)\n", i,
                   r.CodeName().c_str(), unsigned(r.RealCodeLength()), unsigned(r.CodeLength()),
                   unsigned(r.CodeCount()), r.UsedImageBytes());
    }
    return kExitOk;
  }
  {
    auto lock = rt.settingsLock();
    CodeTypePage& page = rt.settings().codeTypes();
    const int count = int(page.names().size());
    // The index may equal the count to add a new code type, as long as it is below kCodeTypeCount.
    // For example, with 3 names, 0..2 replace one, 3 adds one and 4 is refused.
    if (o.index > count || o.index >= int(I::kCodeTypeCount))
      return Fail(c, "code type " + std::to_string(o.index) + " does not exist (0.." +
                         std::to_string(count) + ", where " + std::to_string(count) + " adds one)");
    // Add or Select picks the slot that Load then fills from the file.
    if (o.index == count)
      page.Add();
    else
      page.Select(o.index);
    std::string loadError;
    if (!page.Load(o.file, &loadError))
      return Fail(c, loadError.empty() ? o.file + " cannot be read" : loadError);
    std::fprintf(c.out, "code type %d: %s\n", o.index, page.names()[std::size_t(o.index)].c_str());
  }
  return Save(rt, c);
}

}  // namespace kvx::mp
