/*
 * Parses and prints the network addresses of remote archives. parseURL splits the text from the
 * left: scheme, then the fragment cut off, authority, user information, host and port, path and
 * query. Each part is decoded through percentDecode, with decodeIn putting the part's name in the
 * error; the password is decoded directly so that no error quotes it. URL::string rebuilds the
 * address from the scheme, hostPort, RawPath with unsafe bytes escaped, and RawQuery, leaving the
 * user information out.
 */
#include "remote/url.h"

#include <fmt/format.h>

#include "core/text.h"

namespace morwend::remote {

namespace {

// The value of one hex digit, or -1 for anything else, which percentDecode refuses as an invalid
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool schemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The escape text itself is shown, never the text around it: in the user
// information that would be the password.
core::Result<std::string> decodeIn(std::string_view s, std::string_view where, bool plusSpace = false) {
  auto r = percentDecode(s, plusSpace);
  if (!r) return core::fail(core::wrap(r.error(), where));
  return r;
}

}  // namespace

core::Result<std::string> percentDecode(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Missing digits near the end read as -1: "ab%4" fails, quoting "%4", as substr stops at the
      // end.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return core::fail(core::newError(fmt::format("invalid escape {}", core::quote(s.substr(i, 3)))));
      }
      // "%2F" gives 2·16 + 15 = 47, a '/'; the two digits are then skipped.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string URL::hostPort() const {
  // Any colon in Host is taken for an IPv6 literal: "::1" with port 22 gives "[::1]:22".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

std::string URL::string() const {
  std::string out = Scheme + "://" + hostPort();
  static constexpr char hex[] = "0123456789ABCDEF";
  // Escapes control bytes, the space, bytes from 0x7f up and the listed characters in uppercase
  // hex (a space becomes %20); '%' passes, so escapes already in RawPath stay as written.
  for (unsigned char c : RawPath) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

core::Result<URL> parseURL(std::string_view text) {
  URL u;
  size_t sep = text.find("://");
  // sep of 0 means the text starts with "://" and has no scheme.
  if (sep == std::string_view::npos || sep == 0) return core::fail(core::newError("missing scheme"));
  for (size_t i = 0; i < sep; i++) {
    if (!schemeChar(text[i], i == 0)) return core::fail(core::newError("invalid scheme"));
  }
  u.Scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut first, so a '/', '?' or '@' inside it changes nothing.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // The authority ends at the first '/' or '?'; with neither, it takes the rest, and path and
  // query are empty.
  size_t authEnd = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);

  // The last '@' ends the user information, so "a@b@host" has user "a@b"; the first ':' in it
  // starts the password.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    u.HasUser = true;
    size_t colon = info.find(':');
    auto user = decodeIn(info.substr(0, colon), "user name");
    if (!user) return core::fail(user.error());
    u.User = std::move(*user);
    if (colon != std::string_view::npos) {
      u.HasPassword = true;
      // Nothing of the password is quoted, not even the escape that failed.
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass) return core::fail(core::newError("invalid escape in the password"));
      u.Password = std::move(*pass);
    }
  }

  std::string_view port;
  // A bracketed host is kept as written, without decoding; after ']' only ":port" or nothing may
  // follow.
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return core::fail(core::newError("missing ']' in host"));
    u.Host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::fail(core::newError(fmt::format("invalid host {}", core::quote(auth))));
      port = after.substr(1);
    }
    if (u.Host.empty()) return core::fail(core::newError("missing host"));
  } else {
    // The last ':' starts the port; "host:" gives an empty port, accepted as none.
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    if (auth.find_first_of("[]") != std::string_view::npos) {
      return core::fail(core::newError(fmt::format("invalid host {}", core::quote(auth))));
    }
    auto host = decodeIn(auth, "host");
    if (!host) return core::fail(host.error());
    u.Host = std::move(*host);
  }
  if (u.Host.empty()) return core::fail(core::newError("missing host"));
  // Digits only and at most five, so stoi can't overflow; "65536" is refused, while "0" and
  // leading zeros pass.
  for (char c : port) {
    if (c < '0' || c > '9') return core::fail(core::newError(fmt::format("invalid port {}", core::quote(port))));
  }
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return core::fail(core::newError(fmt::format("invalid port {}", core::quote(port))));
  }
  u.Port = std::string(port);

  size_t q = rest.find('?');
  u.RawPath = std::string(rest.substr(0, q));
  auto path = decodeIn(u.RawPath, "path");
  if (!path) return core::fail(path.error());
  u.Path = std::move(*path);
  // Pairs split at '&'; empty pairs are skipped, a key without '=' gets an empty value, '+' is a
  // space, and repeated keys are all kept: "a=1&&a=2&b" gives a→1, a→2, b→"".
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    std::string_view qs = u.RawQuery;
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view pair = qs.substr(0, amp);
      qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto k = decodeIn(pair.substr(0, eq), "query", true);
      if (!k) return core::fail(k.error());
      std::string v;
      if (eq != std::string_view::npos) {
        auto dv = decodeIn(pair.substr(eq + 1), "query", true);
        if (!dv) return core::fail(dv.error());
        v = std::move(*dv);
      }
      u.Query.emplace(std::move(*k), std::move(v));
    }
  }
  return u;
}

}  // namespace morwend::remote
