#pragma once
// What the station shows of a database connection string (a libpq URL or
// key=value string) and of every text that reached libpq or came back from
// it: never the password.
//
// The string is taken apart by libpq's own parser, so that whatever libpq
// reads as the password is what is hidden, in every spelling libpq accepts
// (blanks around '=', quoted values, percent-encoded keys and values, a '?'
// or '&' inside the password). A string libpq cannot read, or a URL whose
// user part holds an unencoded '@' or '/' (libpq then reads part of the
// password as the host, port or database name), is masked conservatively:
// no value of it is shown, and every quoted part of a message about it goes.

#include <string>

namespace kvx {

// The connection string rebuilt from libpq's reading of it with the password
// as "***": postgresql://user:***@host:port/dbname?key=value for a URL,
// host=... port=... dbname=... user=... password=*** for the key=value form.
// A string libpq cannot read shows only what cannot hold the password.
std::string MaskedDatabaseUrl(const std::string& url);

// `text` (a message of libpq or of the server, or any text built from the
// connection string) with the password of `url` and that of the PGPASSWORD
// environment replaced by "***": raw, percent-encoded in any mix, and
// backslash-escaped as in a quoted key=value. For a string masked
// conservatively (see above), every double-quoted part of `text` goes too.
std::string RedactDatabaseSecrets(const std::string& text, const std::string& url);

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); a bar and a log line want one.
std::string OneLineMessage(const std::string& text);

}  // namespace kvx
