#include "formats/warc.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "core/registry.h"
#include "core/text.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/member.h"

namespace morwend::formats {

using core::Error;

namespace {

// Returns -1 for any byte that is not a hex digit, and callers test for that.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" without two hexadecimal digits fails.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Rejects a "%" that has fewer than two bytes after it, such as a trailing "%4". A trailing
    // "%41" still decodes to "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// opaque holds what follows the scheme when no "/" does, e.g. "isbn:123" for "urn:isbn:123".
// Unlike path, it is never percent-decoded.
struct URL {
  std::string scheme, host, path, opaque;
};

// The parts of an absolute address that name a member; none for text that is not one.
std::optional<URL> parseURL(std::string_view s) {
  size_t colon = s.find(':');
  // A missing colon or an empty scheme means the text is not an absolute address, e.g. "no scheme
  // at all".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  URL u;
  u.scheme = core::lowerAscii(scheme);
  std::string_view rest = s.substr(colon + 1);
  // Query and fragment are cut first, so "/a/b.html?q=1#frag" keeps only "/a/b.html".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.host = std::string(authority);
  }
  // A bad escape fails the whole parse, and warcName then returns the raw target unchanged.
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

// Drops sub-second precision, e.g. Unix time 1700000000 gives "2023-11-14T22:13:20Z".
std::string utcSeconds(const core::Time& t) {
  core::Time u = t.utc();
  u.nsec = 0;
  return u.rfc3339();
}

// Running out of input is an error anywhere except before a record starts, so plain EOF becomes
// unexpected EOF.
Error eofIsUnexpected(const Error& e) { return same(e, core::ErrEOF) ? core::ErrUnexpectedEOF : e; }

// A record's header block and a response's HTTP head are held while they are read;
// behind a codec a few kilobytes can claim gigabytes of them.
constexpr size_t kMaxHead = 1 << 20;
const Error errHeaderTooLong = core::sentinel("warc: record header too long");
const Error errHttpHeadTooLong = core::sentinel("warc: HTTP head too long");

}  // namespace

std::string warcName(std::string_view target) {
  std::string_view v = target;
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  if (v.starts_with("file://")) {
    std::string_view rest = v.substr(7);
    std::string name = percentDecode(rest).value_or(std::string(rest));
    if (name.starts_with("/")) name.erase(0, 1);
    return name;
  }
  auto u = parseURL(v);
  if (!u || u->scheme.empty()) return std::string(v);
  std::string pathPart = u->path.empty() ? u->opaque : u->path;
  std::string name = u->host + pathPart;
  // Other spellings of a file address, such as "FILE:/x/y", arrive here and become "x/y".
  if (u->scheme == "file") {
    if (name.starts_with("/")) name.erase(0, 1);
    return name;
  }
  // A bare host or directory names its index page: "example.com/dir/" becomes
  // "example.com/dir/index.html".
  if (name.empty() || name.ends_with("/") || pathPart.empty()) {
    if (name.ends_with("/")) name.pop_back();
    name += "/index.html";
  }
  return name;
}

std::string warcUUID() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires for
  // random UUIDs.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h;
  for (uint8_t c : b) h += fmt::format("{:02x}", c);
  return fmt::format("<urn:uuid:{}-{}-{}-{}-{}>", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

std::string warcEscapePath(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Error readWARC(const core::Input& in, const core::WalkFunc& fn) {
  auto src = in.Stream();
  core::BufferedReader br(*src, 64 * 1024);
  std::string line;
  NameDecoder names;  // an address may escape bytes that are not UTF-8
  for (;;) {
    // A clean end is EOF with nothing but whitespace read. Any partial text left at that point is
    // a truncated file.
    if (Error e = readLine(br, line, kMaxHead, errHeaderTooLong)) {
      if (same(e, core::ErrEOF) && trimSpace(line).empty()) return {};
      return eofIsUnexpected(e);
    }
    std::string_view first = trimSpace(line);
    // Blank lines between records are skipped, since each record is followed by "\r\n\r\n".
    if (first.empty()) continue;
    if (!first.starts_with("WARC/"))
      return core::newError(fmt::format("warc: expected record header, got {}", core::quote(first)));

    std::map<std::string, std::string> fields;
    // Counts the first line too, so the limit applies to the whole header block as well as to each
    // line.
    size_t headBytes = line.size();
    for (;;) {
      if (Error e = readLine(br, line, kMaxHead, errHeaderTooLong)) return eofIsUnexpected(e);
      if ((headBytes += line.size()) > kMaxHead) return errHeaderTooLong;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) break;
      size_t colon = line.find(':');
      // Lines with no name are ignored. Names are lowercased, so lookups ignore case, and a
      // repeated name keeps its last value.
      if (colon == std::string::npos || colon == 0) continue;
      fields[core::lowerAscii(trimSpace(std::string_view(line).substr(0, colon)))] =
          std::string(trimSpace(std::string_view(line).substr(colon + 1)));
    }
    auto field = [&](const char* k) -> std::string_view {
      auto it = fields.find(k);
      return it == fields.end() ? std::string_view() : std::string_view(it->second);
    };
    std::string_view cl = field("content-length");
    int64_t length = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // Only a whole, non-negative decimal that fits int64 is accepted. "-1", "2^63" and a missing
    // field all fail here.
    if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size() || length < 0)
      return core::newError(fmt::format("warc: bad Content-Length {}", core::quote(cl)));

    // Whatever the callback reads stops at this record's end and never reaches the next header.
    core::LimitReader body(br, length);
    std::string_view type = field("warc-type");
    std::string_view target = field("warc-target-uri");
    // The type match is case-sensitive. Skipped records (warcinfo, request, untargeted) still fall
    // through to the drain below.
    if ((type == "resource" || type == "response") && !target.empty()) {
      core::Entry e;
      e.Name = names.name(warcName(target));
      e.Type = core::EntryType::File;
      e.Size = length;
      e.Packed = -1;
      e.Mode = 0644;
      // Last-Modified takes precedence, and WARC-Date is used only when Last-Modified is absent or
      // unparsable.
      if (auto t = core::Time::parse(field("last-modified")))
        e.ModTime = *t;
      else if (auto d = core::Time::parse(field("warc-date")))
        e.ModTime = *d;
      // The HTTP head of a captured response is not part of the resource: skip it on
      // the same buffered stream the entity is then read from.
      core::BufferedReader http(body, 4096);
      core::Reader* data = &body;
      if (type == "response" && field("content-type").starts_with("application/http")) {
        // The entity must be read through http, because its buffer may already hold bytes past the
        // head that body has given up.
        data = &http;
        size_t httpBytes = 0;
        for (;;) {
          Error le = readLine(http, line, kMaxHead, errHttpHeadTooLong);
          if (same(le, errHttpHeadTooLong) || (httpBytes += line.size()) > kMaxHead) return errHttpHeadTooLong;
          // Each head line is taken off the size, e.g. a 51-byte body with a 45-byte head leaves a
          // 6-byte entity.
          e.Size -= static_cast<int64_t>(line.size());
          // A blank line ends the head, and so does any other read error such as EOF.
          if (le || trimSpace(line).empty()) break;
        }
      }
      StreamMember member(*data, e.Size);
      e.Open = member.opener();
      if (Error err = fn(e)) return err;
      if (Error err = member.finish()) return err;
    }
    // Consumes the unread rest of the record. A shortfall afterwards means the input ended inside
    // the body.
    if (Error err = core::drain(body)) return err;
    if (body.remaining() > 0) return core::ErrUnexpectedEOF;
  }
}

Error writeWARC(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  warnLeftOut(opts, "warc", "WARC files", items, false);
  AlignedWriter w(dst, 4096);
  // Every record in one output shares this single capture date.
  std::string date = utcSeconds(core::Time::now());
  auto header = [&](std::string_view type, std::string_view target, const core::Time& mod, std::string_view contentType,
                    int64_t length) {
    std::string h = "WARC/1.0\r\n";
    h += fmt::format("WARC-Type: {}\r\n", type);
    if (!target.empty()) h += fmt::format("WARC-Target-URI: {}\r\n", target);
    h += fmt::format("WARC-Date: {}\r\n", date);
    h += fmt::format("Last-Modified: {}\r\n", utcSeconds(mod));
    h += fmt::format("WARC-Record-ID: {}\r\n", warcUUID());
    if (!contentType.empty()) h += fmt::format("Content-Type: {}\r\n", contentType);
    h += fmt::format("Content-Length: {}\r\n\r\n", length);
    return w.put(h);
  };
  // 19 plus 30 bytes, so Content-Length is 49.
  constexpr std::string_view info = "software: Morwend\r\nformat: WARC File Format 1.0\r\n";
  (void)header("warcinfo", "", core::Time::now(), "application/warc-fields", static_cast<int64_t>(info.size()));
  (void)w.put(info);
  (void)w.put("\r\n\r\n");
  for (const auto& e : items) {
    // Directories and other non-file entries get no record.
    if (e.Type != core::EntryType::File) continue;
    auto src = openSrc(e);
    if (!src) return src.error();
    Error err = header("resource", "file://" + warcEscapePath(e.Name), e.ModTime, "", e.Size);
    core::IoResult copied;
    // The source is closed whether or not the header was written, and errors are returned only
    // after that.
    if (!err) copied = core::copy(w, **src);
    (void)(*src)->close();
    if (err) return err;
    if (copied.err) return copied.err;
    // Catches sources both shorter and longer than the size already declared in the header.
    if (copied.n != e.Size) return core::newError("warc: record body changed size");
    (void)w.put("\r\n\r\n");
  }
  return w.flush();
}

void registerWarc() {
  // A function-local static, so the pointer handed to the registry stays valid for the rest of the
  // program.
  static const core::Format warc = [] {
    core::Format f;
    f.ID = "warc";
    f.Name = "WARC";
    f.Category = "Archive";
    f.Types = {ft(".warc", "Web ARChive (ISO 28500)")};
    f.Magic = prefix("WARC/");
    f.Priority = 30;
    f.Read = readWARC;
    f.Streamable = true;
    f.Write = writeWARC;
    return f;
  }();
  core::RegisterFormat(&warc);
}

}  // namespace morwend::formats
