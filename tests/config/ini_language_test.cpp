#include <gtest/gtest.h>

#include <thread>

#include "config/ini_file.h"
#include "config/language_file.h"
#include "config/shipped_languages.h"
#include "config_test_support.h"
#include "core/message_table.h"

namespace kvx {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

TEST(ConfigIniFile, ReadsSectionsWithCrLfOrLf) {
  TempDir dir;
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    const std::string e = eol;
    WriteBytes(dir / "station.ini", "; comment" + e + "[Ports]" + e + "Port-1-1.2=0" + e +
                                        " Port-1-12 = 1 " + e + e + "[0804]" + e +
                                        "MainForm=Lang/ChineseSimplified.lng" + e);
    IniFile ini(dir / "station.ini");
    EXPECT_EQ(ini.ReadSectionLines("Ports"),
              (std::vector<std::string>{"Port-1-1.2=0", "Port-1-12=1"}));
    EXPECT_EQ(ini.ReadString("0804", "MainForm", ""), "Lang/ChineseSimplified.lng");
    EXPECT_EQ(ini.ReadString("ports", "PORT-1-12", ""), "1") << "names compare without case";
    EXPECT_TRUE(ini.ReadSectionLines("Missing").empty());
  }
}

// Cases the fuzzer found: a file written back must read as before.
TEST(ConfigIniFile, WrittenBackReadsTheSame) {
  for (const char* text : {"[Ports]\r\nPort-1=0\r\r\n",                // CR CR LF
                           "\xEF\xBB\xBF\xEF\xBB\xBFk=v\n[S]\nk=w\n",  // two byte-order marks
                           "[ A ]junk\n x = y \n[]\n=\n"}) {
    const IniDocument doc = IniDocument::Parse(text);
    const IniDocument again = IniDocument::Parse(doc.Serialize());
    ASSERT_EQ(doc.sections().size(), again.sections().size()) << text;
    for (std::size_t i = 0; i < doc.sections().size(); ++i) {
      EXPECT_EQ(doc.sections()[i].name, again.sections()[i].name);
      EXPECT_EQ(doc.pairs(doc.sections()[i].name), again.pairs(doc.sections()[i].name));
    }
  }
  EXPECT_EQ(IniDocument::Parse("[Ports]\r\nPort-1=0\r\r\n").value("Ports", "Port-1"), "0");
  EXPECT_EQ(IniDocument::Parse("\xEF\xBB\xBF\xEF\xBB\xBFk=v\n").sections()[0].lines[0].key, "k");
}

// A document built from nothing keeps its first key under its section's
// header when written and read back.
TEST(ConfigIniFile, ANewDocumentWritesItsFirstSectionHeader) {
  IniDocument doc;
  doc.set("Station", "AutoStart", "1");
  EXPECT_EQ(IniDocument::Parse(doc.Serialize()).value("Station", "AutoStart"), "1");
}

TEST(ConfigIniFile, ReadIntegerGivesTheDefaultForAnythingButANumber) {
  TempDir dir;
  WriteBytes(dir / "s.ini", "[Ports]\na=999\nb=abc\nc= 12 \nd=12abc\ne=-3\nf=99999999999\ng=\n");
  IniFile ini(dir / "s.ini");
  const struct {
    const char* key;
    int value;
  } cases[] = {{"a", 999}, {"b", 255}, {"c", 12},  {"d", 255},
               {"e", -3},  {"f", 255}, {"g", 255}, {"absent", 255}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("Ports", c.key, 255), c.value) << c.key;
}

TEST(ConfigIniFile, WriteAndEraseKeepTheRestOfTheFile) {
  TempDir dir;
  WriteBytes(dir / "s.ini",
             "; station\r\n[0409]\r\nMainForm=Lang/English.lng\r\n[Ports]\r\nPort-1-1=0\r\n");
  IniFile ini(dir / "s.ini");
  ASSERT_TRUE(ini.WriteInteger("Ports", "Port-1-2", 1));
  ASSERT_TRUE(ini.WriteInteger("Ports", "port-1-1", 5));  // replaces, keeps the key's place
  EXPECT_EQ(ini.ReadSectionLines("Ports"), (std::vector<std::string>{"port-1-1=5", "Port-1-2=1"}));
  ASSERT_TRUE(ini.EraseSection("Ports"));
  EXPECT_EQ(ReadBytes(dir / "s.ini"), "; station\n[0409]\nMainForm=Lang/English.lng\n");
  // A value cannot smuggle a new line into the file.
  ASSERT_TRUE(ini.WriteString("0409", "MainForm", "x\n[Ports]\nPort-9=1"));
  EXPECT_TRUE(ini.ReadSectionLines("Ports").empty());
  // A missing file reads as empty and is created by the first write.
  IniFile fresh(dir / "new.ini");
  EXPECT_EQ(fresh.ReadInteger("Ports", "Port-1-1", 255), 255);
  EXPECT_TRUE(fresh.WriteInteger("Ports", "Port-1-1", 0));
  EXPECT_EQ(ReadBytes(dir / "new.ini"), "[Ports]\nPort-1-1=0\n");
}

// The port refresh and the window write the same file through their own objects.
TEST(ConfigIniFile, WritesFromTwoThreadsAreNotLost) {
  TempDir dir;
  auto writer = [&](const char* prefix) {
    IniFile ini(dir / "s.ini");
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(ini.WriteInteger("Ports", prefix + std::to_string(i), i));
  };
  std::thread a(writer, "Port-1-"), b(writer, "Port-2-");
  a.join();
  b.join();
  EXPECT_EQ(IniFile(dir / "s.ini").ReadSectionLines("Ports").size(), 40u);
}

TEST(ConfigLanguageFile, TranslationsForOneWindow) {
  const LanguageFile f = LanguageFile::FromText(
      "[Translations]\r\n"
      "MainForm.Caption=Station\r\n"
      "MainForm.StartAll.Caption=Start All\r\n"
      "MainForm.StartAll.Hint=Start every port~~(Space)\r\n"
      "MainForm.VendorInfo.Text=Orvel\r\n"
      "MainForm.StartAll.Color=red\r\n"  // not a text property
      "mainform.StopAll.Caption=x\r\n"   // another window: exact comparison
      "OtherForm.Caption=y\r\n"
      "MainForm.a.b.Caption=z\r\n"
      "[EccOpen]\r\n"
      "0=none\r\nb=2 bits = fast\r\n");
  const auto t = f.TranslationsFor("MainForm");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].component, "");
  EXPECT_EQ(t[0].text, "Station");
  EXPECT_EQ(t[2].component, "StartAll");
  EXPECT_EQ(t[2].property, TextProperty::Hint);
  EXPECT_EQ(t[2].text, "Start every port\n(Space)");
  EXPECT_EQ(t[3].property, TextProperty::Text);
  EXPECT_EQ(f.EccOptions(), (std::vector<std::string>{"none", "2 bits = fast"}));
}

TEST(ConfigLanguageFile, OddFilesGiveWhatTheyCanAndNoMore) {
  // No sections at all, and a very long line.
  const LanguageFile none =
      LanguageFile::FromText("MainForm.Caption=x\n" + std::string(1 << 20, 'y'));
  EXPECT_TRUE(none.TranslationsFor("MainForm").empty());
  EXPECT_TRUE(none.EccOptions().empty());
  // More ECC options than the scan's 3-bit level can take: the first eight.
  std::string many = "[EccOpen]\n";
  for (int i = 0; i < 12; ++i)
    many += "L" + std::to_string(i) + "=level " + std::to_string(i) + "\n";
  const auto options = LanguageFile::FromText(many).EccOptions();
  ASSERT_EQ(options.size(), kMaxEccOptions);
  EXPECT_EQ(options.back(), "level 7");
}

TEST(ConfigLanguageFile, LoadedFromDiskOrNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Lang");
  WriteBytes(dir / "Lang/English.lng", "[Translations]\nMainForm.Caption=Station\n");
  const auto back = LanguageFile::Load(dir / "Lang/English.lng");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TranslationsFor("MainForm").size(), 1u);
  EXPECT_FALSE(LanguageFile::Load(dir / "Lang/none.lng"));
}

TEST(ConfigLanguageFile, TheIniNamesTheFileOfTheLocale) {
  TempDir dir;
  IniFile ini(dir / "station.ini");
  EXPECT_EQ(ChooseLanguageFile(ini, 0x0409, dir.path()), dir / "Lang/English.lng");
  EXPECT_EQ(ini.ReadString("0409", "MainForm", ""), "Lang/English.lng") << "written back";
  EXPECT_EQ(ChooseLanguageFile(ini, 0x0804, dir.path()), dir / "Lang/ChineseSimplified.lng");
  EXPECT_EQ(ChooseLanguageFile(ini, 0x0C04, dir.path()), dir / "Lang/ChineseTraditional.lng");
  EXPECT_EQ(ChooseLanguageFile(ini, 0x1004, dir.path()), dir / "Lang/ChineseSimplified.lng");
  EXPECT_EQ(ChooseLanguageFile(ini, 0x0407, dir.path()), dir / "Lang/English.lng");
  ASSERT_TRUE(ini.WriteString("0404", "MainForm", ".\\Lang\\Mine.lng"));
  EXPECT_EQ(ChooseLanguageFile(ini, 0x0404, dir.path()), dir / "Lang/Mine.lng");
  EXPECT_EQ(LocaleSection(0x0c04), "0C04");
}

// A missing shipped file is installed from the copy built into the program;
// a file that cannot be used is never overwritten and the built-in English
// texts stand in, with a notice that names the file and the reason.
TEST(ConfigLanguageFile, StartInstallsShippedFilesAndFallsBackToEnglish) {
  const ShippedLanguageFile* english = FindShippedLanguageFile("English.lng");
  const ShippedLanguageFile* simplified = FindShippedLanguageFile("ChineseSimplified.lng");
  ASSERT_TRUE(english && simplified);
  const auto englishTexts = LanguageFile::FromText(english->text).TranslationsFor("MainForm");
  ASSERT_FALSE(englishTexts.empty());
  struct Case {
    const char* name;
    std::uint32_t locale;
    const char* iniValue;                 // the ini's file for the locale; "" for the default
    std::optional<std::string> contents;  // of that file beforehand; nothing: missing
    bool install;
    LanguageFileState state;
    const char* notice;  // part of the notice; "" for none
    std::string_view fileAfter;  // the file's bytes afterwards ("" when still missing)
  };
  const std::string own = "[Translations]\r\nMainForm.StartAll.Caption=Los\r\n[EccOpen]\r\n0=off\r\n";
  const std::string latin1 = "[Translations]\nMainForm.StartAll.Caption=D\xe9marrer\n";
  const std::string noTexts = "[Other]\nx=y\n";
  const std::vector<Case> cases = {
      {"English missing", kLocaleEnglishUs, "", std::nullopt, true, LanguageFileState::Installed,
       "", english->text},
      {"Chinese missing", kLocaleChinesePrc, "", std::nullopt, true,
       LanguageFileState::Installed, "", simplified->text},
      {"read-only start", kLocaleChinesePrc, "", std::nullopt, false, LanguageFileState::Missing,
       "was not found", ""},
      {"own file missing", kLocaleEnglishUs, "Lang/Mine.lng", std::nullopt, true,
       LanguageFileState::Missing, "Mine.lng was not found", ""},
      {"own file", kLocaleEnglishUs, "Lang/Mine.lng", own, true, LanguageFileState::Loaded, "",
       own},
      {"not UTF-8", kLocaleEnglishUs, "", latin1, true, LanguageFileState::NotUtf8,
       "is not UTF-8 text", latin1},
      {"no texts", kLocaleChineseTaiwan, "", noTexts, true, LanguageFileState::NoTexts,
       "holds no texts for the window", noTexts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IniFile ini(dir / "station.ini");
    if (*c.iniValue) {
      ASSERT_TRUE(ini.WriteString(LocaleSection(c.locale), "MainForm", c.iniValue));
    }
    const std::filesystem::path file =
        dir / (*c.iniValue ? std::string(c.iniValue) : DefaultLanguageFile(c.locale));
    if (c.contents) {
      std::filesystem::create_directories(file.parent_path());
      WriteBytes(file, *c.contents);
    }
    const LanguageStart start = StartLanguage(ini, c.locale, dir.path(), "MainForm", c.install);
    EXPECT_EQ(start.path, file);
    EXPECT_EQ(start.state, c.state);
    if (*c.notice) {
      EXPECT_NE(start.notice.find(c.notice), std::string::npos) << start.notice;
      EXPECT_NE(start.notice.find("built-in English"), std::string::npos) << start.notice;
      EXPECT_EQ(start.translations.size(), englishTexts.size()) << "the English texts stand in";
      EXPECT_EQ(start.eccOptions.size(), kMaxEccOptions);
    } else {
      EXPECT_EQ(start.notice, "");
    }
    std::error_code ec;
    if (c.fileAfter.empty())
      EXPECT_FALSE(std::filesystem::exists(file, ec)) << "nothing written";
    else
      EXPECT_EQ(ReadBytes(file), c.fileAfter);
  }
  // The file's own texts are the ones used.
  TempDir dir;
  IniFile ini(dir / "station.ini");
  std::filesystem::create_directories(dir / "Lang");
  WriteBytes(dir / "Lang/English.lng", own);
  const LanguageStart start = StartLanguage(ini, kLocaleEnglishUs, dir.path(), "MainForm", true);
  ASSERT_EQ(start.translations.size(), 1u);
  EXPECT_EQ(start.translations[0].text, "Los");
  EXPECT_EQ(start.eccOptions, (std::vector<std::string>{"off"}));
}

// An English.lng that earlier versions wrote from the window's Chinese texts
// is kept as English.lng.bad and replaced by the shipped file; an English
// file of the operator's own with Chinese in it but ECC options is his.
TEST(ConfigLanguageFile, EnglishFileWrittenFromChineseTextsIsReplaced) {
  const std::string old =
      "[Translations]\nMainForm.Caption=Station\nMainForm.StartAll.Caption=全部开始\n";
  TempDir dir;
  IniFile ini(dir / "station.ini");
  std::filesystem::create_directories(dir / "Lang");
  WriteBytes(dir / "Lang/English.lng", old);
  const LanguageStart start = StartLanguage(ini, kLocaleEnglishUs, dir.path(), "MainForm", true);
  EXPECT_EQ(start.state, LanguageFileState::Installed);
  EXPECT_NE(start.notice.find("English.lng.bad"), std::string::npos) << start.notice;
  EXPECT_EQ(ReadBytes(dir / "Lang/English.lng.bad"), old);
  EXPECT_EQ(ReadBytes(dir / "Lang/English.lng"), FindShippedLanguageFile("English.lng")->text);

  const std::string own = old + "[EccOpen]\n0=ECC 0\n";
  WriteBytes(dir / "Lang/English.lng", own);
  const LanguageStart second = StartLanguage(ini, kLocaleEnglishUs, dir.path(), "MainForm", true);
  EXPECT_EQ(second.state, LanguageFileState::Loaded);
  EXPECT_EQ(second.notice, "");
  EXPECT_EQ(ReadBytes(dir / "Lang/English.lng"), own);
}

TEST(ConfigLanguageFile, ShippedNamesGiveTheirLanguage) {
  EXPECT_EQ(LanguageOfFile("/s/Lang/English.lng"), Language::English);
  EXPECT_EQ(LanguageOfFile("Lang/chinesesimplified.LNG"), Language::SimplifiedChinese);
  EXPECT_EQ(LanguageOfFile("ChineseTraditional.lng"), Language::TraditionalChinese);
  EXPECT_EQ(LanguageOfFile("Lang/Mine.lng"), std::nullopt);
}

TEST(ConfigLanguageFile, Utf8Check) {
  for (const char* good : {"", "abc", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xc3\xa9"})
    EXPECT_TRUE(IsUtf8Text(good)) << good;
  for (const char* bad : {"\xe9", "\xc0\xaf", "\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\x80", "a\xff"})
    EXPECT_FALSE(IsUtf8Text(bad)) << bad;
}

// The files shipped in the station folder.
TEST(ConfigLanguageFile, ShippedFilesOfferEightEccLevels) {
  // From the test data folder, not __FILE__: a compiler cache may make that
  // relative to a folder the test does not run in.
  const std::filesystem::path share = std::filesystem::path(KVX_TEST_DATA_DIR) / "../../share/Lang";
  for (const char* name : {"English.lng", "ChineseSimplified.lng", "ChineseTraditional.lng"}) {
    SCOPED_TRACE(name);
    const auto f = LanguageFile::Load(share / name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->EccOptions().size(), kMaxEccOptions);
    const auto t = f->TranslationsFor("MainForm");
    EXPECT_GT(t.size(), 20u);
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const Translation& x) {
      return x.component.empty();
    })) << "the window caption";
    const ShippedLanguageFile* built = FindShippedLanguageFile(name);
    ASSERT_TRUE(built) << "built into the program";
    EXPECT_EQ(built->text, ReadBytes(share / name)) << "the program carries the shipped file";
  }
}

std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Every message of the station has a text in each shipped file, and the
// text takes the same values: as many "%d" and the "$p" progress mark where
// the built-in text has them (a lost "%d" would shift every number after it).
TEST(ConfigLanguageFile, ShippedFilesCarryEveryMessage) {
  const std::pair<const char*, Language> files[] = {
      {"English.lng", Language::English},
      {"ChineseSimplified.lng", Language::SimplifiedChinese},
      {"ChineseTraditional.lng", Language::TraditionalChinese}};
  for (const auto& [name, language] : files) {
    SCOPED_TRACE(name);
    const ShippedLanguageFile* f = FindShippedLanguageFile(name);
    ASSERT_TRUE(f);
    const auto texts = LanguageFile::FromText(f->text).Messages();
    const MessageCatalogue builtIn(language);
    for (const MessageEntry& e : kMessageTable) {
      SCOPED_TRACE(e.id);
      const auto it = texts.find(e.id);
      ASSERT_NE(it, texts.end()) << "no text";
      const std::string own = builtIn.str(e.id);
      EXPECT_FALSE(it->second.empty());
      EXPECT_EQ(Count(it->second, "%d"), Count(own, "%d")) << it->second;
      EXPECT_EQ(Count(it->second, "$p"), Count(own, "$p")) << it->second;
      // The blanks at the ends join the text to what follows it.
      EXPECT_EQ(it->second.back() == ' ', own.back() == ' ') << it->second;
    }
    EXPECT_EQ(texts.size(), kMessageTable.size()) << "no ids the station does not have";
  }
}

TEST(ConfigLanguageFile, MessagesSection) {
  const auto texts = LanguageFile::FromText(
                         "[Messages]\n32771=Fehler\n33287=\"Fehler beim L\xc3\xb6schen \"\n"
                         "12=too small\nabc=no id\n99999999999=too large\n\"\"\n")
                         .Messages();
  EXPECT_EQ(texts, (std::map<MessageId, std::string>{{32771, "Fehler"},
                                                     {33287, "Fehler beim L\xc3\xb6schen "}}));
  const MessageCatalogue m(Language::English, texts);
  EXPECT_STREQ(m.text(32771), "Fehler");
  EXPECT_STREQ(m.text(32772), "Warning") << "the built-in text where the file has none";
  EXPECT_EQ(m.str(2), SystemErrorText(2)) << "system texts stay";
}

}  // namespace
}  // namespace kvx
