/*
 * Turns host UTF-8 file names into FAT directory names. LongNameOf decodes a name to code points,
 * encodes them as UTF-16 and rejects names FAT cannot hold; WindowsNameProblem separately rejects
 * names Windows would mishandle. ChooseShortName picks an 8.3 name, asking the caller's `taken`
 * test whether it is in use, and ShortNameChecksum of the chosen name feeds LongNameEntries, which
 * builds the 32-byte long-name entries. Calls share no state.
 */
#include "fat/fat_names.h"

#include <cstring>

namespace kvx::fat {
namespace {

// Runs on UTF-16 units, so surrogate halves and units from bytes 0x80-0xFF pass.
bool ForbiddenInLongName(char16_t c) {
  return c < 0x20 || c == '*' || c == '?' || c == '<' || c == '>' || c == '|' || c == '"' ||
         c == ':' || c == '/' || c == '\\';
}

char16_t AsciiUpper(char16_t c) {
  return c >= 'a' && c <= 'z' ? char16_t(c - 'a' + 'A') : c;
}

// Characters an 8.3 name may hold besides A-Z and 0-9.
bool ShortSpecial(char16_t c) {
  // The c != 0 test is needed because strchr also finds the string's terminating NUL; callers pass
  // only units below 0x80.
  return c != 0 && std::strchr("$%'-_@~`!(){}^#&", int(c)) != nullptr;
}

// Appends the code points of UTF-8 text; a byte that starts no valid
// sequence stands for itself.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = std::uint8_t(s[i]);
    // The lead byte gives the continuation count: F0-F4 three, E0-EF two, C2-DF one. C0, C1, F5
    // and up and stray continuation bytes get 0 and stand alone.
    const std::size_t extra = b >= 0xF0 && b <= 0xF4  ? 3
                              : b >= 0xE0 && b < 0xF0 ? 2
                              : b >= 0xC2 && b < 0xE0 ? 1
                                                      : 0;
    char32_t cp = b;
    bool ok = extra > 0 && i + extra < s.size();
    if (ok) {
      // 0x3F >> extra keeps the lead's payload bits (0x1F, 0x0F, 0x07). For C3 A9: cp = 0x03, then
      // (0x03 << 6) | 0x29 = 0xE9.
      cp = b & (0x3F >> extra);
      for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = std::uint8_t(s[i + k]);
        if ((c & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are no valid text.
      if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.push_back(cp);
      i += extra + 1;
    } else {
      // On failure only the lead byte is consumed, as its own value (a lone E9 gives U+00E9), and
      // decoding restarts at the next byte.
      out.push_back(b);
      ++i;
    }
  }
  return out;
}

std::string HexByte(std::uint8_t b) {
  static const char* digits = "0123456789ABCDEF";
  return std::string("0x") + digits[b >> 4] + digits[b & 0xF];
}

std::string AsciiUpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool IsReservedDeviceName(const std::string& upper) {
  static const char* const kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kPlain)
    if (upper == n) return true;
  // Bare "COM" or "LPT" has no digit part and is not reserved.
  if (upper.size() < 4) return false;
  const std::string head = upper.substr(0, 3), digit = upper.substr(3);
  if (head != "COM" && head != "LPT") return false;
  // 0-9 and the superscript digits 1, 2 and 3 (U+00B9, U+00B2, U+00B3).
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::string WindowsNameProblem(std::string_view name) {
  for (const char ch : name) {
    const auto b = std::uint8_t(ch);
    if (b < 0x20) return "its name holds the control character " + HexByte(b);
    if (std::strchr("*?:<>|\"\\/", ch) != nullptr)
      return std::string("its name holds the character '") + ch + "', which Windows forbids";
  }
  if (!name.empty() && name.back() == ' ')
    return "its name ends with a blank, which Windows drops: the file could not be opened there";
  if (!name.empty() && name.back() == '.')
    return "its name ends with a dot, which Windows drops: the file could not be opened there";
  // The device check looks at the part before the first dot, blanks at its
  // end dropped, as Windows does.
  std::string_view base = name.substr(0, std::min(name.find('.'), name.size()));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = AsciiUpperText(base);
  if (IsReservedDeviceName(upper))
    return "its name is the device name " + upper + ", which Windows reserves";
  return {};
}

std::optional<LongName> LongNameOf(std::string_view hostName, std::string& problem) {
  LongName name;
  for (const char32_t cp : CodePoints(hostName)) {
    // Supplementary code points become a surrogate pair: U+1F600 gives v = 0xF600, so 0xD83D then
    // 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      name.push_back(char16_t(0xD800 + (v >> 10)));
      name.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    } else {
      name.push_back(char16_t(cp));
    }
  }
  while (!name.empty() && name.back() == u'.') name.pop_back();
  const std::string quoted = "\"" + std::string(hostName) + "\"";
  if (name.empty()) {
    problem = "the name " + quoted + " cannot be stored on a FAT volume";
    return std::nullopt;
  }
  if (name.size() > kMaxLongNameUnits) {
    problem = "the name " + quoted + " is longer than a FAT volume allows (255 characters)";
    return std::nullopt;
  }
  for (const char16_t c : name)
    if (ForbiddenInLongName(c)) {
      problem = "the name " + quoted + " holds a character a FAT volume does not allow";
      return std::nullopt;
    }
  return name;
}

bool SameLongName(const LongName& a, const LongName& b) {
  // Only ASCII letters are folded; other letters that differ in case compare as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

std::string ShortNameText(const ShortName& n) {
  std::string base(reinterpret_cast<const char*>(n.data()), 8);
  std::string ext(reinterpret_cast<const char*>(n.data() + 8), 3);
  // A first byte of 0x05 stands for 0xE5, which would otherwise mark a deleted entry.
  if (!base.empty() && base[0] == 0x05) base[0] = char(0xE5);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

std::optional<ShortNameChoice> ChooseShortName(const LongName& name,
                                               const std::function<bool(const ShortName&)>& taken) {
  // Basis name: upper case, no blanks, no leading dots; the part after the
  // last dot is the extension.
  bool lossy = false;
  std::size_t start = 0;
  // Leading dots and blanks are skipped, so ".profile" has no extension and gets a tailed short
  // name.
  while (start < name.size() && (name[start] == u'.' || name[start] == u' ')) {
    lossy = true;
    ++start;
  }
  std::size_t lastDot = LongName::npos;
  for (std::size_t i = start; i < name.size(); ++i)
    if (name[i] == u'.') lastDot = i;
  auto convert = [&](std::size_t from, std::size_t to, std::size_t width, std::string& out) {
    for (std::size_t i = from; i < to; ++i) {
      const char16_t c = name[i];
      if (c == u' ' || c == u'.') {
        lossy = true;  // blanks and inner dots are dropped
        continue;
      }
      char16_t u = AsciiUpper(c);
      if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || (u < 0x80 && ShortSpecial(u)))) {
        u = u'_';
        lossy = true;
      }
      // A ninth base character (or fourth extension character) marks the name as cut and ends the
      // part; blanks and dots never reach this test.
      if (out.size() == width) {
        lossy = true;  // cut
        return;
      }
      out.push_back(char(u));
    }
  };
  std::string base, ext;
  convert(start, lastDot == LongName::npos ? name.size() : lastDot, 8, base);
  if (lastDot != LongName::npos) convert(lastDot + 1, name.size(), 3, ext);
  // A name of nothing but blanks and dots, such as "   ", leaves no base.
  if (base.empty()) {
    base = "_";
    lossy = true;
  }

  auto make = [&](const std::string& b) {
    ShortName n;
    n.fill(' ');
    std::memcpy(n.data(), b.data(), std::min<std::size_t>(b.size(), 8));
    std::memcpy(n.data() + 8, ext.data(), std::min<std::size_t>(ext.size(), 3));
    return n;
  };

  ShortNameChoice choice;
  const ShortName plain = make(base);
  // Upper-casing alone is not lossy: "readme.txt" keeps README.TXT but still needs a long name,
  // since "README.TXT" differs from it.
  if (!lossy && !taken(plain)) {
    // The name needs no long-name entries when it reads as its 8.3 name.
    const std::string text = ShortNameText(plain);
    choice.name = plain;
    choice.needsLongName = LongName(text.begin(), text.end()) != name;
    return choice;
  }
  // A tailed short name never reads as the name: the long name carries it.
  choice.needsLongName = true;
  for (std::uint32_t n = 1; n <= 999999; ++n) {
    const std::string tail = "~" + std::to_string(n);
    // The tail takes room from the base: "~1" keeps 6 characters, "~123456" keeps 1. "Long File
    // Name.txt" first tries LONGFI~1.TXT.
    const ShortName candidate = make(base.substr(0, 8 - tail.size()) + tail);
    if (!taken(candidate)) {
      choice.name = candidate;
      return choice;
    }
  }
  return std::nullopt;
}

std::uint8_t ShortNameChecksum(const ShortName& n) {
  std::uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the next byte, modulo 256.
  for (const std::uint8_t c : n) sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + c);
  return sum;
}

std::vector<std::array<std::uint8_t, 32>> LongNameEntries(const LongName& name,
                                                          std::uint8_t checksum) {
  // Rounds up: a 14-unit name takes 2 entries.
  const std::size_t parts = (name.size() + kLongNameUnitsPerEntry - 1) / kLongNameUnitsPerEntry;
  // Byte positions of the 13 UTF-16 slots; bytes 11, 12, 13 and 26-27 hold the attribute, type,
  // checksum and a zero cluster.
  static constexpr std::size_t kOffsets[kLongNameUnitsPerEntry] = {1,  3,  5,  7,  9,  14, 16,
                                                                   18, 20, 22, 24, 28, 30};
  std::vector<std::array<std::uint8_t, 32>> entries;
  for (std::size_t part = parts; part >= 1; --part) {
    std::array<std::uint8_t, 32> e{};
    e[0] = std::uint8_t(part | (part == parts ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = checksum;
    for (std::size_t k = 0; k < kLongNameUnitsPerEntry; ++k) {
      const std::size_t i = (part - 1) * kLongNameUnitsPerEntry + k;
      // The name ends with one NUL, the rest of the part is padded with FFFF.
      const char16_t c = i < name.size() ? name[i] : i == name.size() ? u'\0' : char16_t(0xFFFF);
      e[kOffsets[k]] = std::uint8_t(c & 0xFF);
      e[kOffsets[k] + 1] = std::uint8_t(c >> 8);
    }
    entries.push_back(e);
  }
  return entries;
}

}  // namespace kvx::fat
