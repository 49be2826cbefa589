// Network addresses of remote archives: our own small URL parser, so that the
// password never reaches a message and every escape is checked.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morwend::remote {

struct URL {
  std::string Scheme;  // as written
  bool HasUser = false;
  std::string User;                               // decoded
  bool HasPassword = false;                       // a ":" follows the user name (the password may be empty)
  std::string Password;                           // decoded; empty when the address has none
  std::string Host;                               // without the brackets of an IPv6 literal
  std::string Port;                               // digits, empty when none is given
  std::string Path;                               // percent-decoded
  std::string RawPath;                            // as written
  std::string RawQuery;                           // after "?", as written
  std::multimap<std::string, std::string> Query;  // decoded keys and values

  // Host with its port, brackets around an IPv6 literal.
  std::string hostPort() const;
  // The address without user information, its path as written (bytes a request line
  // can't carry escaped) and its query.
  std::string string() const;
};

// Parses scheme://[user[:password]@]host[:port][/path][?query][#fragment]. The
// fragment is dropped. An invalid escape anywhere is refused.
core::Result<URL> parseURL(std::string_view text);

// Decodes %XX escapes (and "+" as a space when plusSpace is set).
core::Result<std::string> percentDecode(std::string_view s, bool plusSpace = false);

}  // namespace morwend::remote
