/*
 * Resolves message ids to text. Ids below 32768 get the C library's errno text. Higher ids are
 * looked up first in the language file's replacements, then in the built-in table in the
 * catalogue's language. The file also maps Windows locale ids to a Language and fills "%d" place
 * holders in order.
 */
#include "core/messages.h"

#include <cstring>
#include <string_view>

#include "core/message_table.h"

namespace kvx {
namespace {

constexpr std::size_t kSystemTextLimit = 128;

}  // namespace

Language LanguageForLocale(std::uint32_t localeId) {
  switch (localeId) {
    case kLocaleChinesePrc:
    case kLocaleChineseSingapore:
      return Language::SimplifiedChinese;
    case kLocaleChineseTaiwan:
    case kLocaleChineseHongKong:
    case kLocaleChineseMacao:
      return Language::TraditionalChinese;
    default:
      return Language::English;
  }
}

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer to the text (in the buffer or static).
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (!text) return {};
  std::string_view sv(text);
  // The C library answers codes it lacks with "Unknown error N"; turning that into an empty string
  // lets text() return nullptr instead.
  if (sv.starts_with("Unknown error")) return {};
  return std::string(sv.substr(0, kSystemTextLimit));
}

const char* MessageCatalogue::text(MessageId id) const {
  if (id == 0) return nullptr;
  if (id < 32768) {
    // Each thread reuses its own string, so the pointer is overwritten only by the same thread's
    // next OS-code lookup.
    thread_local std::string systemText;
    systemText = SystemErrorText(int(id));
    return systemText.empty() ? nullptr : systemText.c_str();
  }
  // Replacement is per id, so a language file may override only some messages and leave the rest
  // built-in.
  if (const auto it = texts_.find(id); it != texts_.end()) return it->second.c_str();
  for (const auto& e : kMessageTable) {
    if (e.id == id)
      return BuiltInText{e.english, e.simplifiedChinese, e.traditionalChinese}.in(language_);
  }
  return nullptr;
}

std::string MessageCatalogue::str(MessageId id) const {
  const char* t = text(id);
  return t ? std::string(t) : std::string();
}

std::string FormatMessageText(const std::string& format, std::initializer_list<long long> values) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "%d" with no value left is copied as is: "%d of %d" with {3} gives "3 of %d", and a
    // trailing lone "%" stays.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next != values.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace kvx
