/*
 * Edits the code-type table of a configuration image through a page object with no widgets.
 * CodeTypePage keeps names_ in step with the records in use, in table order, because count() is
 * names_.size() and bounds every index. Select sets the selection, name text, button states and
 * number texts together. Add writes a fresh record at the end of the table. Delete shifts the
 * later records down, zeroes the last one, removes one dependent flash type through the flash-type
 * page and renumbers the remaining references. Load reads the selected record's image from a file
 * and then rewrites each copy's checksum word.
 */
#include "config/code_types.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "config/ini_file.h"
#include "core/station_file.h"

namespace kvx {

using C = CodeTypeRecord;

void CodeChecksum(std::span<std::uint8_t> copy, unsigned realSectors) {
  std::size_t m = std::size_t(realSectors) * 128;
  // Clamps to the whole words the span holds: for 2 sectors m would be 256, but a 1000-byte span
  // gives 250, and the checksum lands in word 249.
  m = std::min(m, copy.size() / 4);
  if (m == 0) return;
  std::uint32_t x = 0;
  for (std::size_t i = 0; i + 1 < m; ++i) x ^= GetLe32(copy, 4 * i);
  // A single word has nothing before it, so word 0 is written back with its own value.
  PutLe32(copy, 4 * (m - 1), m == 1 ? GetLe32(copy, 0) : x);
}

std::string CodeNameFromFile(const std::filesystem::path& file) {
  // The part before the first "."; a name without "." has no such part.
  const std::string base = file.filename().string();
  // "fw.v2.bin" gives "fw"; ".bin" gives an empty part and "fw" has no dot, so both become
  // kUnnamedCodeType.
  const std::size_t dot = base.find('.');
  const std::string name = dot == std::string::npos ? std::string() : base.substr(0, dot);
  return name.empty() ? kUnnamedCodeType : name;
}

void CodeTypePage::Fill() {
  names_.clear();
  for (std::size_t i = 0; i < image_.codeTypeCount(); ++i)
    names_.push_back(image_.codeTypeRecord(i).CodeName());
  // An empty table selects -1, which disables Delete and Load.
  Select(names_.empty() ? -1 : 0);
}

void CodeTypePage::updateButtons() {
  addEnabled_ = count() < ConfigImage::kCodeTypeCount;
  deleteEnabled_ = loadEnabled_ = selected_ >= 0;
}

void CodeTypePage::Select(int index) {
  // Any out-of-range index, such as one past the end after a deletion, becomes no selection.
  selected_ = (index >= 0 && index < int(count())) ? index : -1;
  nameText_ = selected_ >= 0 ? names_[std::size_t(selected_)] : std::string();
  updateButtons();
  ShowCodeType();
}

void CodeTypePage::ShowCodeType() {
  // Without a selection the number texts keep whatever they last showed.
  if (selected_ < 0) return;
  const CodeTypeRecord r = record();
  numberTexts_[std::size_t(CodeNumber::RealCodeLength)] = std::to_string(r.RealCodeLength());
  numberTexts_[std::size_t(CodeNumber::CodeLength)] = std::to_string(r.CodeLength());
  numberTexts_[std::size_t(CodeNumber::CodeCount)] = std::to_string(r.CodeCount());
}

std::span<const std::uint8_t> CodeTypePage::view() const {
  if (selected_ < 0) return {};
  const ConstCodeTypeRecord r = std::as_const(image_).codeTypeRecord(std::size_t(selected_));
  return std::span<const std::uint8_t>(r.CodeImage()).first(r.UsedImageBytes());
}

// The new record's name carries its index, so the third record (n = 2) is named kUnnamedCodeType
// followed by "2".
void CodeTypePage::Add() {
  const std::size_t n = count();
  if (n >= ConfigImage::kCodeTypeCount) return;
  const std::string name = kUnnamedCodeType + std::to_string(n);
  const auto bytes = image_.codeType(n);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
  CodeTypeRecord r(bytes);
  r.setCodeName(name);
  r.setByte(C::kRealCodeLength, 8);
  r.setByte(C::kCodeLength, 8);
  r.setByte(C::kCodeCount, 1);
  names_.push_back(name);
  Select(int(n));
}

void CodeTypePage::Delete() {
  const OperatorMessage q{msg::kWarning, msg::kDeleteCodeType, messages_.str(msg::kWarning),
                          messages_.str(msg::kDeleteCodeType)};
  // The confirmation is asked before the selection is checked; a refusal or an empty selection
  // changes nothing.
  if (!operator_.confirm(q) || selected_ < 0) return;
  const int s = selected_;
  const int n = int(count());
  // For n = 4 and s = 1, records 2 and 3 move to 1 and 2, and record 3 is then zeroed.
  for (int i = s; i + 1 < n; ++i) {
    const auto from = image_.codeType(std::size_t(i + 1));
    std::copy(from.begin(), from.end(), image_.codeType(std::size_t(i)).begin());
  }
  const auto last = image_.codeType(std::size_t(n - 1));
  std::fill(last.begin(), last.end(), std::uint8_t(0));

  // The first flash type built on this code goes with it.
  const std::size_t flashCount = image_.flashTypeCount();
  // Only the first matching flash type is removed; later flash types on the same code are handled
  // by the renumbering below.
  for (std::size_t i = 0; i < flashCount; ++i) {
    if (image_.flashTypeRecord(i).CodeType() == s) {
      flashTypes_.RemoveEntry(int(i));
      break;
    }
  }
  // The remaining flash types keep naming the same firmware: references to
  // the following code types move down by one, and a reference to the
  // deleted one becomes "none" (0xFF) instead of silently naming its
  // successor; a job on such a flash type fails its code download.
  for (std::size_t i = 0; i < image_.flashTypeCount(); ++i) {
    FlashTypeRecord r = image_.flashTypeRecord(i);
    for (std::size_t off :
         {std::size_t(FlashTypeRecord::kCodeType), std::size_t(FlashTypeRecord::kScanCode)}) {
      // For s = 1 and n = 4: a reference to 1 becomes 0xFF, 2 becomes 1, 3 becomes 2, and 0 or any
      // value of n or more stays as it is.
      const int c = r.byteAt(off);
      if (c == s)
        r.setByte(off, 0xFF);
      else if (c > s && c < n)
        r.setByte(off, std::uint8_t(c - 1));
    }
  }

  names_.erase(names_.begin() + s);
  // The entry that took the deleted slot is selected; if the last entry was deleted, the one
  // before it is, and -1 when none remain.
  Select(s < n - 1 ? s : s - 1);
  flashTypes_.PageOpened();
}

bool CodeTypePage::Load(const std::filesystem::path& file, std::string* error) {
  if (selected_ < 0) return false;
  // Only a regular file: a link is not followed, a named pipe not waited on.
  const OpenedFile in = OpenFileForReading(file);
  if (!in) {
    if (error) *error = in.message;
    return false;
  }
  CodeTypeRecord r = record();
  const std::size_t want = r.UsedImageBytes();
  const auto image = r.CodeImage();
  // Reads until the used image size is reached or the file ends, retrying on EINTR; a shorter file
  // leaves the rest of the image as it was.
  for (std::size_t got = 0; got < want;) {
    const ssize_t n = ::read(in.fd.get(), image.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = file.string() + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Each of the CodeCount copies starts CodeLength sectors after the previous one and gets its own
  // checksum word over RealCodeLength sectors. A zero CodeLength would place every copy at offset
  // 0, so only the first is done.
  const std::size_t copyBytes = std::size_t(r.CodeLength()) * C::kSectorSize;
  for (std::size_t k = 0; k < r.CodeCount(); ++k) {
    const std::size_t off = k * copyBytes;
    if (off >= image.size() || (k > 0 && copyBytes == 0)) break;
    CodeChecksum(image.subspan(off), r.RealCodeLength());
  }
  const std::string name = CodeNameFromFile(file);
  r.setCodeName(name);
  names_[std::size_t(selected_)] = name;
  nameText_ = name;
  return true;
}

void CodeTypePage::EditName(std::string_view text) {
  if (selected_ < 0) return;
  names_[std::size_t(selected_)] = std::string(text);
  nameText_ = std::string(text);
  record().setCodeName(text);
}

void CodeTypePage::NameEditorLeft() {
  if (selected_ >= 0 && nameText_.empty()) EditName(kUnnamedCodeType);
}

EditResult CodeTypePage::EditNumber(CodeNumber which, std::string_view text) {
  if (selected_ < 0) return {};
  // An empty RealCodeLength text is ignored so the field can be cleared while typing; the stored
  // byte keeps its value.
  if (which == CodeNumber::RealCodeLength && text.empty()) return {};
  const auto v = ParseDecimalInt(text);
  if (!v || *v < 0) return {EditResult::Rejected, NotAnIntegerText(text), {}};
  static constexpr std::size_t off[3] = {C::kRealCodeLength, C::kCodeLength, C::kCodeCount};
  EditResult result{EditResult::Stored, {}, {}};
  int value = *v;
  // A value above kMaxSectors is stored clamped, and the editor is told to show "8" in place of
  // the typed text.
  if (value > C::kMaxSectors) {
    value = C::kMaxSectors;
    result.replacementText = "8";
  }
  record().setByte(off[std::size_t(which)], std::uint8_t(value));
  numberTexts_[std::size_t(which)] =
      result.replacementText.empty() ? std::string(text) : result.replacementText;
  return result;
}

}  // namespace kvx
