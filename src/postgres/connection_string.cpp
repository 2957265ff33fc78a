#include "postgres/connection_string.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

namespace kvx {
namespace {

constexpr const char* kMask = "***";

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// The options libpq reads in a connection string (only those it sets), in
// libpq's order; nullopt when libpq cannot read the string. libpq's reason
// is dropped: it quotes the part it stumbled on, which may be the password.
std::optional<std::vector<std::pair<std::string, std::string>>> Parse(const std::string& text) {
  char* reason = nullptr;
  const Options options(PQconninfoParse(text.c_str(), &reason));
  if (reason) PQfreemem(reason);
  if (!options) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> set;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
    if (o->val) set.emplace_back(o->keyword, o->val);
  return set;
}

const std::string* Find(const std::vector<std::pair<std::string, std::string>>& options,
                        const char* key) {
  for (const auto& [k, v] : options)
    if (k == key) return &v;
  return nullptr;
}

// The length of libpq's URL prefix, 0 for the key=value form (libpq's test,
// case and all).
std::size_t UrlPrefixLength(const std::string& text) {
  for (const char* prefix : {"postgresql://", "postgres://"})
    if (text.rfind(prefix, 0) == 0) return std::strlen(prefix);
  return 0;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every byte outside the URL's unreserved characters (and `keep`) as %XX.
std::string PercentEncoded(const std::string& value, const char* keep = "") {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("-._~", c) || (c && std::strchr(keep, c))) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find(at, begin)) != std::string::npos; begin = end + 1)
    parts.push_back(text.substr(begin, end - begin));
  parts.push_back(text.substr(begin));
  return parts;
}

// A URL rebuilt from libpq's reading of it, the password masked.
std::string RebuiltUrl(const std::string& scheme,
                       const std::vector<std::pair<std::string, std::string>>& options) {
  const std::string* user = Find(options, "user");
  const std::string* password = Find(options, "password");
  const std::string* host = Find(options, "host");
  const std::string* port = Find(options, "port");
  const std::string* dbname = Find(options, "dbname");
  std::string out = scheme;
  if (user) out += PercentEncoded(*user) + (password ? std::string(":") + kMask : "") + "@";
  std::vector<std::string> query;
  if (password && !user) query.push_back(std::string("password=") + kMask);
  // A socket folder cannot stand in the authority: then the hosts and ports
  // go as parameters.
  const bool socket = host && host->find('/') != std::string::npos;
  if (host && !socket) {
    const auto hosts = Split(*host, ',');
    const auto ports = port ? Split(*port, ',') : std::vector<std::string>{};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i) out += ',';
      const std::string& h = hosts[i];
      out += h.find(':') != std::string::npos ? "[" + PercentEncoded(h, ":") + "]"
                                              : PercentEncoded(h);
      // One port for all hosts is written once, after the last.
      const std::string* p = ports.size() == hosts.size() ? &ports[i]
                             : ports.size() == 1 && i + 1 == hosts.size() ? &ports[0]
                                                                          : nullptr;
      if (p && !p->empty()) out += ":" + PercentEncoded(*p);
    }
  }
  if (dbname) out += "/" + PercentEncoded(*dbname);
  for (const auto& [key, value] : options) {
    if (key == "user" || key == "password" || key == "dbname") continue;
    if ((key == "host" || key == "port") && host && !socket) continue;
    query.push_back(PercentEncoded(key) + "=" + PercentEncoded(value));
  }
  for (std::size_t i = 0; i < query.size(); ++i) out += (i ? "&" : "?") + query[i];
  return out;
}

// A key=value value as libpq reads it back: quoted when it is empty or holds
// a blank, a quote or a backslash.
std::string Quoted(const std::string& value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\';
  });
  if (plain) return value;
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string RebuiltKeyValues(const std::vector<std::pair<std::string, std::string>>& options) {
  // The usual order of such a string first, then libpq's.
  static const char* const kFirst[] = {"host", "hostaddr", "port", "user", "password", "dbname"};
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const char* key : kFirst)
    if (const std::string* v = Find(options, key)) ordered.emplace_back(key, *v);
  for (const auto& option : options)
    if (std::find(std::begin(kFirst), std::end(kFirst), option.first) == std::end(kFirst))
      ordered.push_back(option);
  std::string out;
  for (const auto& [key, value] : ordered) {
    if (!out.empty()) out += ' ';
    out += key + "=" + (key == "password" ? std::string(kMask) : Quoted(value));
  }
  return out;
}

// What is shown of a URL that is masked conservatively: the scheme, the host
// part after the last '@' when it is plainly hosts and ports, and the path;
// the user part and the parameters only as "***".
std::string ConservativeUrl(const std::string& url, std::size_t prefix) {
  std::string rest = url.substr(prefix);
  std::string out = url.substr(0, prefix);
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    rest.erase(0, at + 1);
    out += std::string(kMask) + "@";
  }
  bool parameters = false;
  if (const auto q = rest.find('?'); q != std::string::npos) {
    rest.resize(q);
    parameters = true;
  }
  const auto slash = rest.find('/');
  const std::string hosts = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  static const std::regex kHosts(
      R"(((\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]+)?)?(,(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]+)?)*)");
  out += std::regex_match(hosts, kHosts) ? hosts : kMask;
  static const std::regex kPath(R"(/[A-Za-z0-9._~%-]*)");
  if (!path.empty()) out += std::regex_match(path, kPath) ? path : std::string("/") + kMask;
  if (parameters) out += std::string("?") + kMask;
  return out;
}

// How a connection string is to be shown and cleaned.
struct Secrets {
  std::vector<std::string> values;  // the password's values, longest first
  bool conservative = false;        // libpq's reading cannot be trusted to find it
  std::string shown;                // the masked form, before cleaning
};

bool CaseInsensitiveEqual(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// %XX decoded; a '%' without two hex digits stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What might be a password in a string libpq does not read as the user
// meant it: the user part of a URL after its first ':' (up to the last '@'),
// and the value of every key that reads "password" in any case or spelling
// (to the next blank, '&' or the closing quote, and to the end).
void AddGuessedPasswords(const std::string& text, std::size_t urlPrefix,
                         std::vector<std::string>& values) {
  if (urlPrefix) {
    const std::string rest = text.substr(urlPrefix);
    const auto at = rest.rfind('@');
    if (at != std::string::npos) {
      const std::string userPart = rest.substr(0, at);
      if (const auto colon = userPart.find(':'); colon != std::string::npos)
        values.push_back(userPart.substr(colon + 1));
    }
  }
  // key = value anywhere: a key is a run of letters, digits, '_' and '%'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') continue;
    std::size_t keyEnd = i;
    while (keyEnd > 0 && std::isspace(static_cast<unsigned char>(text[keyEnd - 1]))) --keyEnd;
    std::size_t keyBegin = keyEnd;
    while (keyBegin > 0 && (std::isalnum(static_cast<unsigned char>(text[keyBegin - 1])) ||
                            text[keyBegin - 1] == '_' || text[keyBegin - 1] == '%'))
      --keyBegin;
    if (!CaseInsensitiveEqual(PercentDecoded(text.substr(keyBegin, keyEnd - keyBegin)), "password"))
      continue;
    std::size_t v = i + 1;
    while (v < text.size() && std::isspace(static_cast<unsigned char>(text[v]))) ++v;
    std::size_t end = v;
    if (v < text.size() && text[v] == '\'') {
      end = v + 1;
      while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? 2 : 1;
      values.push_back(text.substr(v + 1, std::min(end, text.size()) - v - 1));
    } else {
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             text[end] != '&')
        ++end;
      values.push_back(text.substr(v, end - v));
    }
    values.push_back(text.substr(v));
  }
}

Secrets Examine(const std::string& url) {
  Secrets s;
  const std::size_t prefix = UrlPrefixLength(url);
  // Neither a URL nor key=value: libpq takes the whole as a database name.
  const bool justAName = !prefix && url.find('=') == std::string::npos;
  const auto options = justAName ? std::nullopt : Parse(url);
  if (justAName) {
    s.shown = url;
  } else if (!options) {
    s.conservative = true;
    s.shown = prefix ? ConservativeUrl(url, prefix)
                     : std::string("a connection string libpq cannot read (not shown)");
  } else {
    if (const std::string* password = Find(*options, "password")) s.values.push_back(*password);
    // An '@' that libpq read as part of the host, port or database name was
    // most likely meant inside the password (unencoded '@' or '/').
    if (prefix)
      for (const char* key : {"host", "port", "dbname"})
        if (const std::string* v = Find(*options, key); v && v->find('@') != std::string::npos)
          s.conservative = true;
    s.shown = s.conservative ? ConservativeUrl(url, prefix)
              : prefix       ? RebuiltUrl(url.substr(0, prefix), *options)
                             : RebuiltKeyValues(*options);
  }
  if (s.conservative) AddGuessedPasswords(url, prefix, s.values);
  if (const char* env = std::getenv("PGPASSWORD")) s.values.emplace_back(env);
  s.values.erase(std::remove(s.values.begin(), s.values.end(), std::string()), s.values.end());
  std::sort(s.values.begin(), s.values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return s;
}

// The length of a spelling of `secret` that starts at text[at]: each byte
// raw, as %XX (hex in either case) or after a backslash; 0 when none does.
std::size_t SpellingAt(const std::string& text, std::size_t at, const std::string& secret,
                       std::size_t next = 0) {
  if (next == secret.size()) return at;
  if (at >= text.size()) return 0;
  const char b = secret[next];
  if (text[at] == b)
    if (const std::size_t end = SpellingAt(text, at + 1, secret, next + 1)) return end;
  if (text[at] == '%' && at + 2 < text.size() && IsHex(text[at + 1]) && IsHex(text[at + 2]) &&
      char(std::stoi(text.substr(at + 1, 2), nullptr, 16)) == b)
    if (const std::size_t end = SpellingAt(text, at + 3, secret, next + 1)) return end;
  if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == b)
    if (const std::size_t end = SpellingAt(text, at + 2, secret, next + 1)) return end;
  return 0;
}

// Keeps a quoted part that names a libpq keyword or is one punctuation
// character ("=", "]"): neither can be a password.
bool HarmlessQuote(const std::string& quoted) {
  if (quoted.size() == 1 && std::ispunct(static_cast<unsigned char>(quoted[0]))) return true;
  // An empty string read: every keyword, no value.
  static const Options keywords(PQconninfoParse("", nullptr));
  if (!keywords) return false;
  for (const PQconninfoOption* o = keywords.get(); o->keyword; ++o)
    if (CaseInsensitiveEqual(quoted, o->keyword)) return true;
  return false;
}

std::string Clean(const std::string& text, const Secrets& s) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = 0;
    for (const std::string& secret : s.values)
      if ((end = SpellingAt(text, i, secret)) != 0) break;
    if (end) {
      out += kMask;
      i = end;
    } else {
      out += text[i++];
    }
  }
  if (!s.conservative) return out;
  // libpq quotes what it could not read: every quoted part goes.
  std::string kept;
  for (std::size_t i = 0; i < out.size();) {
    const auto open = out.find('"', i);
    const auto close = open == std::string::npos ? open : out.find('"', open + 1);
    if (close == std::string::npos) {
      kept += out.substr(i);
      break;
    }
    const std::string quoted = out.substr(open + 1, close - open - 1);
    kept += out.substr(i, open + 1 - i) + (HarmlessQuote(quoted) ? quoted : kMask) + '"';
    i = close + 1;
  }
  return kept;
}

}  // namespace

std::string MaskedDatabaseUrl(const std::string& url) {
  const Secrets s = Examine(url);
  // The password's value may stand elsewhere too (as the user name).
  Secrets plain = s;
  plain.conservative = false;
  return Clean(s.shown, plain);
}

std::string RedactDatabaseSecrets(const std::string& text, const std::string& url) {
  return Clean(text, Examine(url));
}

std::string OneLineMessage(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace kvx
