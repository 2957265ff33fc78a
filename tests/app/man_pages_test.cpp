// The man pages against the programs: every command, option and positional
// argument the built programs' --help prints (each command's own --help
// too) is in the man page, an option of a command in that command's entry,
// with the range and the default --help gives.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_test_support.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

std::string RunHelp(const std::string& binary, const std::vector<std::string>& words) {
  std::string command = "'" + binary + "'";
  for (const std::string& w : words) command += " " + w;
  command += " --help 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

using test::Lines;

std::string FirstField(const std::string& line) {
  const auto from = line.find_first_not_of(' ');
  if (from == std::string::npos) return {};
  return line.substr(from, line.find(' ', from) - from);
}

struct HelpEntry {
  std::vector<std::string> names;  // "-h", "--help"; "KEY"; "produce"
  std::string text;                // the rest of the entry, joined
};

// One --help text: its options, subcommands and positional arguments. An
// entry is a line indented by two spaces; deeper lines continue it.
struct Help {
  std::vector<HelpEntry> options, commands, positionals;
};

Help ParseHelp(const std::string& text) {
  Help help;
  std::vector<HelpEntry>* section = &help.options;
  HelpEntry* last = nullptr;
  for (const std::string& l : Lines(text)) {
    if (l == "Options:") section = &help.options;
    if (l == "Subcommands:") section = &help.commands;
    if (l == "Positionals:") section = &help.positionals;
    if (l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' ') {
      std::size_t end = l.find(' ', 2);
      std::string field = l.substr(2, end - 2);
      // "-h, --help" is two names in kvx-station's usage.
      if (field.back() == ',' && end != std::string::npos) {
        const std::size_t next = l.find_first_not_of(' ', end);
        end = l.find(' ', next);
        field += l.substr(next, end - next);
      }
      HelpEntry e;
      std::stringstream names(field);
      for (std::string n; std::getline(names, n, ',');) e.names.push_back(n);
      e.text = end == std::string::npos ? "" : l.substr(end);
      section->push_back(e);
      last = &section->back();
    } else if (last && l.size() > 2 && l.compare(0, 3, "   ") == 0) {
      last->text += " " + l;
    } else {
      last = nullptr;
    }
  }
  return help;
}

// A man page as plain text, by section; the COMMANDS and OPTIONS sections
// also by entry (.TP: the tag line, then the whole entry).
struct ManEntry {
  std::string tag, text;
};
struct ManPage {
  std::string all;
  std::vector<ManEntry> commands, options;
  std::string synopsis;
};

std::string Plain(std::string line) {
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\e)"), "\\");
  line = std::regex_replace(line, std::regex(R"(^\.(B|I|BI|BR|RB|IR|RI)\s+)"), "");
  line = std::regex_replace(line, std::regex("\""), "");
  return line;
}

ManPage ReadManPage(const fs::path& path) {
  ManPage page;
  std::string section;
  std::vector<ManEntry>* entries = nullptr;
  bool tagNext = false;
  for (const std::string& raw : Lines(test::ReadBytes(path))) {
    if (raw.rfind(".SH ", 0) == 0) {
      section = raw.substr(4);
      entries = section == "COMMANDS" ? &page.commands : section == "OPTIONS" ? &page.options : nullptr;
      continue;
    }
    if (raw == ".TP") {
      if (entries) entries->push_back({});
      tagNext = true;
      continue;
    }
    const std::string line = Plain(raw);
    page.all += line + "\n";
    if (section == "SYNOPSIS") page.synopsis += line + " ";
    if (entries && !entries->empty()) {
      if (tagNext) entries->back().tag = line;
      entries->back().text += line + " ";
    }
    tagNext = false;
  }
  return page;
}

// `word` stands in `text` on its own: "--sim" is not found in "--sim-profile".
bool HasWord(const std::string& text, const std::string& word) {
  std::size_t at = 0;
  const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  while ((at = text.find(word, at)) != std::string::npos) {
    const bool before = at == 0 || !part(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool after = end == text.size() || !part(text[end]);
    if (before && after) return true;
    at = end;
  }
  return false;
}

// The range ("INT:INT in [1 - 64]") and default ("(default 30)") --help
// gives an option, as words the man page must hold.
std::vector<std::string> RangeAndDefault(const std::string& text) {
  std::vector<std::string> words;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(\[(\d+) - (\d+)\])"))) {
    words.push_back(m[1]);
    words.push_back(m[2]);
  }
  if (std::regex_search(text, m, std::regex(R"(\(default ([^)\s]+)\))"))) words.push_back(m[1]);
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct Program {
  const char* name;
  std::string binary;
  const char* manPage;
};

std::vector<Program> Programs() {
  std::vector<Program> programs{{"kvx-mp", KVX_MP_BINARY, "kvx-mp.1"}};
#ifdef KVX_STATION_BINARY
  programs.push_back({"kvx-station", KVX_STATION_BINARY, "kvx-station.1"});
#endif
  return programs;
}

fs::path ManFolder() { return fs::path(KVX_TEST_DATA_DIR) / ".." / ".." / "packaging" / "man"; }

// Walks a program's commands, each with its own --help, and checks each
// against the man page.
void CheckCommand(const Program& p, const ManPage& man, const std::vector<std::string>& path) {
  const std::string helpText = RunHelp(p.binary, path);
  const Help help = ParseHelp(helpText);
  const std::string where = p.name + std::string(path.empty() ? "" : " ") + Join(path);
  ASSERT_FALSE(help.options.empty()) << where << " --help printed no option:\n" << helpText;

  // The entries of the man page that describe this command: their tag
  // begins with its first word and holds the others.
  std::string entries;
  for (const ManEntry& e : man.commands) {
    if (path.empty() || FirstField(" " + e.tag) != path[0]) continue;
    bool all = true;
    for (std::size_t i = 1; i < path.size(); ++i) all = all && HasWord(e.tag, path[i]);
    if (all) entries += e.text + "\n";
  }
  if (!path.empty()) {
    EXPECT_FALSE(entries.empty()) << p.manPage << " has no entry under COMMANDS for '" << Join(path) << "'";
  }

  for (const HelpEntry& o : help.options) {
    const bool general = o.names.back() == "--help";  // every command's --help: one entry
    if (!path.empty() && general) continue;
    for (const std::string& name : o.names) {
      if (path.empty()) {
        bool tagged = false;
        for (const ManEntry& e : man.options) tagged = tagged || HasWord(e.tag, name);
        EXPECT_TRUE(tagged) << p.manPage << " has no OPTIONS entry for " << name << " (" << where << " --help)";
      } else {
        EXPECT_TRUE(HasWord(entries, name))
            << p.manPage << ": the entry of '" << Join(path) << "' does not name " << name;
      }
    }
    std::string ownText;
    for (const ManEntry& e : man.options)
      if (HasWord(e.tag, o.names.back())) ownText += e.text;
    const std::string& scope = path.empty() ? ownText : entries;
    for (const std::string& w : RangeAndDefault(o.text))
      EXPECT_TRUE(HasWord(scope, w)) << p.manPage << ": " << where << " " << o.names.back()
                                     << " has the range or default " << w
                                     << " in --help, not in the man page";
  }
  for (const HelpEntry& a : help.positionals) {
    EXPECT_TRUE(HasWord(entries, a.names.front()))
        << p.manPage << ": the entry of '" << Join(path) << "' does not name " << a.names.front();
    for (const std::string& w : RangeAndDefault(a.text))
      EXPECT_TRUE(HasWord(entries, w)) << p.manPage << ": " << where << " " << a.names.front()
                                       << " has the range " << w << " in --help, not in the man page";
  }
  for (const HelpEntry& c : help.commands) {
    std::vector<std::string> sub = path;
    sub.push_back(c.names.front());
    CheckCommand(p, man, sub);
  }
}

TEST(ManPages, NameEveryCommandAndOptionTheProgramsHelpPrints) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    const ManPage man = ReadManPage(ManFolder() / p.manPage);
    ASSERT_FALSE(man.options.empty()) << p.manPage << " has no OPTIONS entries";
    CheckCommand(p, man, {});
  }
}

// Both programs' --help and man pages give the same default station folder,
// the one DefaultStationFolder chooses: the user's data folder when
// installed.
TEST(ManPages, HelpAndManPageGiveTheDefaultStationFolder) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    std::string home;
    for (const HelpEntry& o : ParseHelp(RunHelp(p.binary, {})).options)
      if (o.names.front() == "--home") home = std::regex_replace(o.text, std::regex(R"(\s+)"), " ");
    ASSERT_FALSE(home.empty()) << p.name << " --help has no --home";
    for (const char* part : {"$XDG_DATA_HOME/kvx-station", "~/.local/share/kvx-station", "Lang/"})
      EXPECT_NE(home.find(part), std::string::npos) << p.name << " --help, --home: " << home;
    const ManPage man = ReadManPage(ManFolder() / p.manPage);
    std::string entry;
    for (const ManEntry& e : man.options)
      if (HasWord(e.tag, "--home")) entry = e.text;
    for (const char* part : {"$XDG_DATA_HOME/kvx-station", "~/.local/share/kvx-station", "Lang/"})
      EXPECT_NE(entry.find(part), std::string::npos) << p.manPage << ", --home: " << entry;
  }
}

}  // namespace
}  // namespace kvx
