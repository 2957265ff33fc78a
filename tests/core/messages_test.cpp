/*
 * Tests the message catalogue, the choice of language from the locale environment, and the `%d`
 * formatting of message texts. Each test builds its own `MessageCatalogue` for one `Language` and
 * asks it by id. Ids from 32768 up come from `kMessageTable`. Smaller ids that the system knows,
 * such as `EACCES`, give the system's English text whatever the language. The locale tests change
 * `LC_ALL`, `LC_MESSAGES` and `LANG` in this process and put back what they found.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/message_table.h"
#include "platform/linux/locale.h"

namespace kvx {
namespace {

// The table must hold 53 distinct ids, all at least 32768, each with a non-null text in all three
// languages. Each text must be shorter than 384 bytes.
TEST(MessageCatalogue, HoldsEveryMessageOnceInEachLanguage) {
  std::set<MessageId> ids;
  for (const auto& e : kMessageTable) {
    EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    EXPECT_GE(e.id, 32768u);
    for (const char* t : {e.english, e.simplifiedChinese, e.traditionalChinese}) {
      ASSERT_NE(t, nullptr);
      EXPECT_LT(std::string(t).size(), 128u * 3) << e.id;
    }
  }
  EXPECT_EQ(ids.size(), 53u);
}

TEST(MessageCatalogue, TextsPerLanguage) {
  struct {
    Language language;
    MessageId id;
    const char* text;
  } cases[] = {
      {Language::English, 33022, "Stop it?"},
      {Language::SimplifiedChinese, 33022, "真的要停止对该盘的量产进程吗？"},
      {Language::TraditionalChinese, 33022, "真的要停止對該盤的量產進程嗎？"},
      {Language::English, 32786, " Scaning......Total: %d  BadPages: %d  ...Progress: $p%..."},
      {Language::TraditionalChinese, 32786,
       "   正在掃描... 總塊數: %d  壞頁數: %d  ...進度: $p%..."},
      {Language::English, 33287, "Error while erasing flash "},
      {Language::SimplifiedChinese, 32790, "量产完毕。坏页数: %d  容量: %dMB（固定为: %dMB）"},
      {Language::English, 32778, "Exit DEDuro?"},
  };
  // A fresh catalogue per case, so one case's language cannot leak into the next.
  for (const auto& c : cases) {
    MessageCatalogue m(c.language);
    ASSERT_NE(m.text(c.id), nullptr) << c.id;
    EXPECT_STREQ(m.text(c.id), c.text);
  }
}

// Id 32768 lies in the catalogue's range but has no entry, so it still gives null; `str` turns a
// missing text into an empty string rather than null.
TEST(MessageCatalogue, MissingIdsGiveNoText) {
  MessageCatalogue m(Language::English);
  EXPECT_EQ(m.text(0), nullptr);
  EXPECT_EQ(m.text(40000), nullptr);
  EXPECT_EQ(m.text(32768), nullptr);
  EXPECT_EQ(m.str(40000), "");
}

// An OS error code is answered in English even by a Simplified Chinese catalogue. A number with no
// system text (32000) still gives null.
TEST(MessageCatalogue, OsCodesGiveTheSystemText) {
  MessageCatalogue m(Language::SimplifiedChinese);
  ASSERT_NE(m.text(EACCES), nullptr);
  EXPECT_EQ(std::string(m.text(EACCES)), "Permission denied");
  EXPECT_LE(std::string(m.text(EIO)).size(), 128u);
  EXPECT_EQ(m.text(32000), nullptr) << "no system text for that code";
}

// Eight threads, even ones asking for `EACCES` and odd ones for `ENOENT`, each 2000 times, mixed
// with catalogue lookups. Any text that comes back wrong, including one overwritten by another
// thread, is counted.
TEST(MessageCatalogue, OsTextsAreSafeOnManyThreads) {
  MessageCatalogue m(Language::English);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const int code = t % 2 ? ENOENT : EACCES;
      const std::string expected = t % 2 ? "No such file or directory" : "Permission denied";
      for (int i = 0; i < 2000; ++i) {
        if (m.text(code) != expected) ++wrong;
        if (m.str(33022) != "Stop it?") ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The language follows the locale the environment names: the first set of
// LC_ALL, LC_MESSAGES and LANG.
TEST(LocaleChoice, EnvironmentToLanguage) {
  // An empty string counts as unset. LC_ALL wins even when it is "C", and LC_MESSAGES beats LANG.
  // Any locale that is not Chinese gives English, and zh_SG and a bare "zh" count as Simplified.
  struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    Language language;
  } cases[] = {
      {"", "", "C", Language::English},
      {"", "", "", Language::English},
      {"", "", "POSIX", Language::English},
      {"", "", "en_US.UTF-8", Language::English},
      {"", "", "de_DE.UTF-8", Language::English},
      {"", "", "ja_JP.UTF-8", Language::English},
      {"", "", "zh_CN.UTF-8", Language::SimplifiedChinese},
      {"", "", "zh_CN.GB18030", Language::SimplifiedChinese},
      {"", "", "zh_SG.UTF-8", Language::SimplifiedChinese},
      {"", "", "zh", Language::SimplifiedChinese},
      {"", "", "zh_TW.UTF-8", Language::TraditionalChinese},
      {"", "", "zh_TW.Big5", Language::TraditionalChinese},
      {"", "", "zh_HK.UTF-8", Language::TraditionalChinese},
      {"", "", "zh_MO.UTF-8", Language::TraditionalChinese},
      {"", "zh_TW.UTF-8", "en_US.UTF-8", Language::TraditionalChinese},
      {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", Language::English},
      {"zh_HK.UTF-8", "", "C", Language::TraditionalChinese},
  };
  // The caller's values are saved so they can be put back afterwards. Only EXPECTs run in the
  // loop, so the restore below is always reached.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto oldAll = saved("LC_ALL"), oldMessages = saved("LC_MESSAGES"), oldLang = saved("LANG");
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::setenv("LC_MESSAGES", c.lcMessages, 1);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(LanguageForLocale(LocaleIdFromEnvironment()), c.language)
        << "LC_ALL=" << c.lcAll << " LC_MESSAGES=" << c.lcMessages << " LANG=" << c.lang;
  }
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  restore("LC_ALL", oldAll);
  restore("LC_MESSAGES", oldMessages);
  restore("LANG", oldLang);
}

// The codeset and any @modifier after the territory do not change the id. "C", "POSIX" and an
// empty name give the same id as en_US.
TEST(LocaleChoice, PosixNamesToLocaleIds) {
  struct {
    const char* name;
    std::uint32_t id;
  } cases[] = {{"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0404}, {"zh_HK.UTF-8", 0x0C04}, {"zh_MO", 0x1404}, {"zh_SG.UTF-8", 0x1004},
               {"zh_CN.GB18030@pinyin", 0x0804}, {"en_US.UTF-8", 0x0409}, {"C", 0x0409},
               {"POSIX", 0x0409}, {"", 0x0409}, {"de_DE.UTF-8", 0x0407}};
  for (auto c : cases) EXPECT_EQ(LocaleIdFromName(c.name), c.id) << c.name;
}

// Each `%d` takes the next integer in order. A `%d` with no integer left stays as written, and
// `%s`, `%n`, `%x`, `%%` and `$p%` pass through unchanged: "%d%%" with {5} gives "5%%", not "5%".
TEST(FormatMessageText, ReplacesOnlyPercentD) {
  EXPECT_EQ(FormatMessageText(" Scaning......Total: %d  BadPages: %d  ...Progress: $p%...",
                              {4096, 12}),
            " Scaning......Total: 4096  BadPages: 12  ...Progress: $p%...");
  EXPECT_EQ(FormatMessageText("%s %n %x %d%%", {5}), "%s %n %x 5%%");
  EXPECT_EQ(FormatMessageText("%d/%d", {1}), "1/%d");
  EXPECT_EQ(FormatMessageText("100%", {}), "100%");
  EXPECT_EQ(FormatMessageText("%d", {-3}), "-3");
}

}  // namespace
}  // namespace kvx
