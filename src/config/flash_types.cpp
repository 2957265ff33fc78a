/*
 * Backs the flash-type page without widgets: FlashTypePage holds the list of names, the selection,
 * a clipboard position, the menu enabling flags and the editor texts, and every command writes the
 * ConfigImage's flash-type records at once. Field editing goes through kRules, one rule per
 * FlashField in enum order, which marks a field as the name, an ID, a 1-, 2- or 4-byte decimal or
 * a hex byte. ShowFlashType reads records through that table and Edit writes through it. Check
 * boxes map to single record bits through kFlashFlags. Commands that move, overwrite or remove
 * records refresh the editors and then hand an old-to-new index map to the listChanged handler.
 */
#include "config/flash_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/ini_file.h"

namespace kvx {
namespace {

using R = FlashTypeRecord;

// How one editor maps to record bytes: kind picks the conversion and offset is the record byte
// where the field starts. width and emptyValue matter only for Decimal fields.
struct FieldRule {
  enum Kind { Name, MainId, ExtId, Decimal, Hex } kind;
  std::size_t offset;
  int width;       // bytes of a decimal field
  int emptyValue;  // what an empty decimal editor stores
};

// Indexed by FlashField, so the order here must match the enum entry for entry. BlkPerScanStep
// stores 1 when its editor is emptied, SectorPerPage and LogSectPerPage store 4, and every other
// decimal stores 0.
constexpr std::array<FieldRule, kFlashFieldCount> kRules = {{
    {FieldRule::Name, R::kName, 0, 0},
    {FieldRule::MainId, R::kMainFlashId, 4, 0},
    {FieldRule::ExtId, R::kExtFlashId, 1, 0},
    {FieldRule::Decimal, R::kBlkPerScanStep, 1, 1},
    {FieldRule::Decimal, R::kBlockPerChip, 4, 0},
    {FieldRule::Decimal, R::kPagePerBlock, 2, 0},
    {FieldRule::Decimal, R::kSectorPerPage, 1, 4},
    {FieldRule::Decimal, R::kLogSectPerPage, 1, 4},
    {FieldRule::Decimal, R::kLogSectStartInPage, 1, 0},
    {FieldRule::Decimal, R::kColumCycle, 1, 0},
    {FieldRule::Decimal, R::kRowCycle, 1, 0},
    {FieldRule::Hex, R::kReadSpeed, 1, 0},
    {FieldRule::Hex, R::kWriteSpeed, 1, 0},
    {FieldRule::Hex, R::kCache, 1, 0},
    {FieldRule::Hex, R::kFcCyl2, 1, 0},
    {FieldRule::Hex, R::kBankNumRd, 1, 0},
    {FieldRule::Hex, R::kBankNumWr, 1, 0},
    {FieldRule::Hex, R::kBankNumErs, 1, 0},
    {FieldRule::Hex, R::kBlkEraseTimes, 1, 0},
    {FieldRule::Hex, R::kBankProgCmd, 1, 0},
    {FieldRule::Hex, R::kBlkEraseIncAddr, 1, 0},
    {FieldRule::Hex, R::kCacheStatus, 1, 0},
    {FieldRule::Hex, R::kProgStatus, 1, 0},
    {FieldRule::Hex, R::kEraseStatus, 1, 0},
}};

// Uppercase hex, zero-padded to `digits`: Hex(0x1A, 2) gives "1A" and Hex(0xEC, 8) gives
// "000000EC". The 16-byte buffer holds any 32-bit value at 8 digits.
std::string Hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, unsigned(v));
  return buf;
}

}  // namespace

// The position in this array is the flag index used by flags_, SetFlag and FlashFlagIndex. The
// jump-flag entries cover bits 0..7 of each of three bytes in turn.
const std::array<FlashFlag, 31> kFlashFlags = {{
    {"Flash_16Bit", R::kFlagsA, R::kFlash16BitBit},
    {"Copyback", R::kFlagsA, R::kCopybackBit},
    {"IsMlcFlash", R::kFlagsA, R::kIsMlcBit},
    {"DoubleDie", R::kFlagsB, R::kDoubleDieBit},
    {"NandType", R::kFlagsB, R::kNandTypeBit},
    {"cyl00DlyEnab", R::kFlagsB, R::kCyl00DlyEnabBit},
    {"rand_enable", R::kOptionsC, R::kRandEnableBit},
    {"bJmp_mainloop", R::kJumpFlags1, 0},
    {"bJmp_isr0", R::kJumpFlags1, 1},
    {"bJmp_isr1", R::kJumpFlags1, 2},
    {"bJmp_TIMER1_intr", R::kJumpFlags1, 3},
    {"bJmp_SofErrCheck", R::kJumpFlags1, 4},
    {"bJmp_ProcCbw", R::kJumpFlags1, 5},
    {"bJmp_SendCsw", R::kJumpFlags1, 6},
    {"bJmp_PrivateCmd", R::kJumpFlags1, 7},
    {"bJmpEcc_correct_data", R::kJumpFlags2, 0},
    {"bJmpPHY_PbaEraseBlk", R::kJumpFlags2, 1},
    {"bJmpPHY_PbaRdSectors", R::kJumpFlags2, 2},
    {"bJmpPHY_PbaWrSectors", R::kJumpFlags2, 3},
    {"bJmpPHY_PbaReadSpare", R::kJumpFlags2, 4},
    {"bJmpPHY_PbaRdSectors2Buf", R::kJumpFlags2, 5},
    {"bJmpPHY_NAND_SelFlash", R::kJumpFlags2, 6},
    {"RsvByte1Bit7", R::kJumpFlags2, 7},
    {"bJmpLOG_RdFlash", R::kJumpFlags3, 0},
    {"bJmpLOG_WrFlash", R::kJumpFlags3, 1},
    {"bJmpLOG_CpLastSector", R::kJumpFlags3, 2},
    {"bJmpBZ_GetZoneTbl", R::kJumpFlags3, 3},
    {"bJmpBZ_GetBlkState", R::kJumpFlags3, 4},
    {"bJmpBZ_illegal_sel_blk", R::kJumpFlags3, 5},
    {"RsvByte2Bit6", R::kJumpFlags3, 6},
    {"RsvByte2Bit7", R::kJumpFlags3, 7},
}};

// Linear search by exact, case-sensitive name; the first match wins.
int FlashFlagIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFlashFlags.size(); ++i)
    if (name == kFlashFlags[i].name) return int(i);
  return -1;
}

std::string NotAnIntegerText(std::string_view text) {
  return "'" + std::string(text) + "' is not a valid integer value";
}

// Shifts the later records down over the removed one. Example: index 1 and count 4 copy record 2
// to 1 and record 3 to 2, then zero record 3, so the table stays packed with a zeroed record after
// the last entry. A count above the table size does nothing.
void RemoveFlashType(ConfigImage& image, int index, int count) {
  if (index < 0 || count <= 0 || index >= count || count > int(ConfigImage::kFlashTypeCount))
    return;
  for (int i = index; i + 1 < count; ++i) {
    const auto from = image.flashType(std::size_t(i + 1));
    std::copy(from.begin(), from.end(), image.flashType(std::size_t(i)).begin());
  }
  const auto last = image.flashType(std::size_t(count - 1));
  std::fill(last.begin(), last.end(), std::uint8_t(0));
}

// Rebuilds names_ and codeNames_ from the image, taking flashTypeCount records for the list. Add
// is enabled only while the table has room and Delete only when there are entries. The last entry
// is selected, or none when the table is empty.
void FlashTypePage::Fill() {
  names_.clear();
  const std::size_t n = image_.flashTypeCount();
  for (std::size_t i = 0; i < n; ++i) names_.push_back(image_.flashTypeRecord(i).FlashName());
  codeNames_.clear();
  for (std::size_t i = 0; i < image_.codeTypeCount(); ++i)
    codeNames_.push_back(image_.codeTypeRecord(i).CodeName());
  menu_.add = n < ConfigImage::kFlashTypeCount;
  menu_.del = n > 0;
  Select(n > 0 ? int(n) - 1 : -1);
}

void FlashTypePage::Select(int index) {
  // An out-of-range index acts like -1 and clears the selection; ShowFlashType then resets both
  // drop-down items to -1.
  selected_ = (index >= 0 && index < int(count())) ? index : -1;
  ShowFlashType();
}

// Appends a zeroed record at position n, named kUnnamedFlashType followed by n (a list of three
// gets "not_named_flash_type3"), and selects it. A full table does nothing. No index map is sent
// because no existing entry moves.
void FlashTypePage::Add() {
  const std::size_t n = count();
  if (n >= ConfigImage::kFlashTypeCount) return;
  const std::string name = kUnnamedFlashType + std::to_string(n);
  const auto rec = image_.flashType(n);
  // Zeroing the slot first leaves no bytes from a previous record in the new one.
  std::fill(rec.begin(), rec.end(), std::uint8_t(0));
  FlashTypeRecord(rec).setFlashName(name);
  names_.push_back(name);
  selected_ = int(n);
  texts_[std::size_t(FlashField::FlashName)] = name;
  menu_.add = count() < ConfigImage::kFlashTypeCount;
  menu_.del = true;
  ShowFlashType();
}

void FlashTypePage::Delete() {
  const OperatorMessage q{msg::kWarning, msg::kDeleteFlashType, messages_.str(msg::kWarning),
                          messages_.str(msg::kDeleteFlashType)};
  // Nothing is removed when the operator declines; the selection is checked only after the
  // question.
  if (!operator_.confirm(q) || selected_ < 0) return;
  RemoveEntry(selected_);
}

// The selection stays at the same position, or moves up one when the last entry was removed: with
// s=2 and n=3, entry 1 is selected. Add becomes enabled because a slot was freed.
void FlashTypePage::RemoveEntry(int s) {
  const int n = int(count());
  if (s < 0 || s >= n) return;
  RemoveFlashType(image_, s, n);
  names_.erase(names_.begin() + s);
  selected_ = s < n - 1 ? s : s - 1;
  menu_.add = true;
  menu_.del = !names_.empty();
  ShowFlashType();
  // Index map for the handler: with s=1 and n=4 it is {0,-1,1,2}.
  std::vector<int> moved(std::size_t(n), -1);
  for (int i = 0; i < n; ++i)
    if (i != s) moved[std::size_t(i)] = i < s ? i : i - 1;
  listChanged(std::move(moved));
}

void FlashTypePage::listChanged(std::vector<int> newIndexOf) {
  // Without a handler the change is not reported anywhere.
  if (listChanged_) listChanged_(newIndexOf);
}

namespace {
// Every entry stays where it is but `a` and `b` trade places.
std::vector<int> Swapped(std::size_t count, int a, int b) {
  // Identity map over `count` entries with `a` and `b` exchanged; when `a` equals `b` it is the
  // plain identity.
  std::vector<int> moved(count);
  for (std::size_t i = 0; i < count; ++i) moved[i] = int(i);
  std::swap(moved[std::size_t(a)], moved[std::size_t(b)]);
  return moved;
}
}  // namespace

// Stores only the position, not the bytes. Paste copies whatever record is at that position at
// paste time, so a later move or edit changes what gets pasted.
void FlashTypePage::Copy() {
  if (selected_ < 0) return;
  clipboard_ = selected_;
  menu_.paste = true;
}

void FlashTypePage::Paste() {
  // The clipboard marks a position; after deletions it can lie beyond the
  // list, where the record is empty: pasting that would end the table at the
  // selected entry and lose every flash type after it.
  if (selected_ < 0 || clipboard_ < 0 || clipboard_ >= int(count())) return;
  // Overwrites the selected record byte for byte and takes its list name from the copied bytes.
  // The clipboard stays set for further pastes.
  const auto from = image_.flashType(std::size_t(clipboard_));
  std::copy(from.begin(), from.end(), image_.flashType(std::size_t(selected_)).begin());
  names_[std::size_t(selected_)] = record().FlashName();
  ShowFlashType();
  // The pasted-over record is gone (unless it was pasted onto itself).
  if (clipboard_ != selected_) {
    // Identity map (a swap of 0 with itself) with the overwritten entry marked as gone: pasting
    // entry 0 onto entry 2 of 4 gives {0,1,-1,3}.
    std::vector<int> moved = Swapped(count(), 0, 0);
    moved[std::size_t(selected_)] = -1;
    listChanged(std::move(moved));
  }
}

// Swaps the selected record's bytes with the record above, renames both list entries from the
// swapped bytes and moves the selection with the record. The top entry or no selection does
// nothing.
void FlashTypePage::Up() {
  if (selected_ <= 0) return;
  const auto a = image_.flashType(std::size_t(selected_ - 1));
  const auto b = image_.flashType(std::size_t(selected_));
  std::swap_ranges(a.begin(), a.end(), b.begin());
  names_[std::size_t(selected_ - 1)] = ConstFlashTypeRecord(a).FlashName();
  names_[std::size_t(selected_)] = ConstFlashTypeRecord(b).FlashName();
  --selected_;
  ShowFlashType();
  // After the decrement, the two swapped positions are selected_ and selected_ + 1.
  listChanged(Swapped(count(), selected_, selected_ + 1));
}

// Mirror of Up: the last entry or no selection does nothing.
void FlashTypePage::Down() {
  if (selected_ < 0 || selected_ + 1 >= int(count())) return;
  const auto a = image_.flashType(std::size_t(selected_));
  const auto b = image_.flashType(std::size_t(selected_ + 1));
  std::swap_ranges(a.begin(), a.end(), b.begin());
  names_[std::size_t(selected_)] = ConstFlashTypeRecord(a).FlashName();
  names_[std::size_t(selected_ + 1)] = ConstFlashTypeRecord(b).FlashName();
  ++selected_;
  ShowFlashType();
  // After the increment, the swapped positions are selected_ - 1 and selected_.
  listChanged(Swapped(count(), selected_ - 1, selected_));
}

// Without a selection every item is disabled. With one, Delete, Copy, Up and Down are enabled even
// at the list ends, and the commands themselves return early in those cases.
void FlashTypePage::OpenMenu() {
  if (selected_ < 0) {
    menu_ = Menu{};
    return;
  }
  menu_.add = count() < ConfigImage::kFlashTypeCount;
  menu_.del = menu_.copy = menu_.up = menu_.down = true;
  menu_.paste = clipboard_ != -1;
}

void FlashTypePage::PageOpened() {
  codeNames_.clear();
  for (std::size_t i = 0; i < image_.codeTypeCount(); ++i)
    codeNames_.push_back(image_.codeTypeRecord(i).CodeName());
  ShowFlashType();
}

// Formats each field by its rule: the name as text, MainId as 8 hex digits, the other IDs and hex
// bytes as 2 hex digits, and decimals read little-endian at their width. It then reads every flag
// bit and maps code type and scan code to drop-down items.
void FlashTypePage::ShowFlashType() {
  if (selected_ < 0) {
    codeTypeItem_ = scanCodeItem_ = -1;
    return;
  }
  FlashTypeRecord r = record();
  for (std::size_t f = 0; f < kFlashFieldCount; ++f) {
    const FieldRule& rule = kRules[f];
    std::string& t = texts_[f];
    switch (rule.kind) {
      case FieldRule::Name:
        t = r.FlashName();
        break;
      case FieldRule::MainId:
        t = Hex(r.MainFlashID(), 8);
        break;
      case FieldRule::ExtId:
      case FieldRule::Hex:
        t = Hex(r.byteAt(rule.offset), 2);
        break;
      case FieldRule::Decimal:
        t = std::to_string(rule.width == 4   ? GetLe32(r.bytes(), rule.offset)
                           : rule.width == 2 ? GetLe16(r.bytes(), rule.offset)
                                             : r.byteAt(rule.offset));
        break;
    }
  }
  // The editor's rule stores 4 for a bLogSectPerPage of 0, also when the
  // record is only shown.
  if (r.LogSectPerPage() == 0) {
    // Writes the record, not only the editor, so showing a record can change the image.
    r.setByte(R::kLogSectPerPage, 4);
    texts_[std::size_t(FlashField::LogSectPerPage)] = "4";
  }
  for (std::size_t i = 0; i < kFlashFlags.size(); ++i)
    flags_[i] = r.bit(kFlashFlags[i].offset, kFlashFlags[i].bit);
  // Compared with the current codeNames_, which PageOpened refreshes before showing; a byte beyond
  // the list gives -1.
  codeTypeItem_ = r.CodeType() < codeNames_.size() ? int(r.CodeType()) : -1;
  scanCodeItem_ = r.ScanCode() < codeNames_.size() ? int(r.ScanCode()) : -1;
}

// Writes the selected record at once and copies the typed text into texts_, even when the stored
// value differs: an empty name stores kUnnamedFlashType and a typed 0 for LogSectPerPage stores 4.
// Returns Unchanged with no selection, for Count or for an empty hex byte. Returns Rejected with
// NotAnIntegerText for an unparsable decimal and leaves the record untouched.
EditResult FlashTypePage::Edit(FlashField field, std::string_view text) {
  if (selected_ < 0 || field == FlashField::Count) return {};
  const FieldRule& rule = kRules[std::size_t(field)];
  FlashTypeRecord r = record();
  EditResult result{EditResult::Stored, {}, {}};
  switch (rule.kind) {
    case FieldRule::Name:
      r.setFlashName(text.empty() ? std::string_view(kUnnamedFlashType) : text);
      names_[std::size_t(selected_)] = std::string(text);
      break;
    case FieldRule::MainId:
      r.setMainFlashID(text.empty() ? 0 : std::uint32_t(ParseHex(text)));
      break;
    case FieldRule::ExtId:
      r.setByte(rule.offset, text.empty() ? 0 : std::uint8_t(ParseHex(text)));
      break;
    case FieldRule::Hex:
      if (text.empty()) return {};
      // The text gets a "0x0" prefix before ParseHex, and the cast keeps only the low byte of the
      // result.
      r.setByte(rule.offset, std::uint8_t(ParseHex("0x0" + std::string(text))));
      break;
    case FieldRule::Decimal: {
      // Empty text stores the rule's emptyValue, for example 1 for BlkPerScanStep.
      int v = rule.emptyValue;
      if (!text.empty()) {
        const auto parsed = ParseDecimalInt(text);
        if (!parsed) return {EditResult::Rejected, NotAnIntegerText(text), {}};
        v = *parsed;
        // A typed 0 becomes 4, the same rule ShowFlashType applies.
        if (field == FlashField::LogSectPerPage && v == 0) v = 4;
      }
      // Widths 4 and 2 each belong to one field only (BlockPerChip and PagePerBlock), so their own
      // setters are used. The casts keep the low bits, so 300 typed into a 1-byte field stores 44.
      if (rule.width == 4)
        r.setBlockPerChip(std::uint32_t(v));
      else if (rule.width == 2)
        r.setPagePerBlock(std::uint16_t(v));
      else
        r.setByte(rule.offset, std::uint8_t(v));
      break;
    }
  }
  texts_[std::size_t(field)] = std::string(text);
  return result;
}

// Changes one bit and keeps the other bits of that byte.
void FlashTypePage::SetFlag(std::size_t i, bool on) {
  if (selected_ < 0 || i >= kFlashFlags.size()) return;
  record().setBit(kFlashFlags[i].offset, kFlashFlags[i].bit, on);
  flags_[i] = on;
}

// Only items of the current code-type list are accepted, and the item index itself is the stored
// byte.
void FlashTypePage::SetCodeType(int item) {
  if (selected_ < 0 || item < 0 || item >= int(codeNames_.size())) return;
  record().setByte(R::kCodeType, std::uint8_t(item));
  codeTypeItem_ = item;
}

void FlashTypePage::SetScanCode(int item) {
  if (selected_ < 0 || item < 0 || item >= int(codeNames_.size())) return;
  record().setByte(R::kScanCode, std::uint8_t(item));
  scanCodeItem_ = item;
}

}  // namespace kvx
