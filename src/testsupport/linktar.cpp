#include "testsupport/linktar.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/cursor.h"
#include "testsupport/formats.h"

namespace morwend::testsupport {
namespace {

using core::Error;

int64_t octal(const uint8_t* f, size_t n) {
  int64_t v = 0;
  size_t i = 0;
  while (i < n && f[i] == ' ') i++;
  for (; i < n; i++) {
    if (f[i] < '0' || f[i] > '7') break;
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

std::string field(const uint8_t* f, size_t n) {
  return std::string(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), n));
}

core::OpenFunc bytesOpen(std::vector<uint8_t> data) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  return [shared]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::unique_ptr<core::ReadCloser>(std::make_unique<core::BytesReader>(*shared));
  };
}

// "len key=value\n" records of a pax header.
void paxRecords(const std::vector<uint8_t>& body, std::string& path, std::string& link) {
  std::string s(body.begin(), body.end());
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = s.find(' ', i);
    if (sp == std::string::npos) break;
    size_t len = std::stoul(s.substr(i, sp - i));
    if (len == 0 || i + len > s.size()) break;
    std::string rec = s.substr(sp + 1, i + len - sp - 2);
    size_t eq = rec.find('=');
    if (eq != std::string::npos) {
      std::string key = rec.substr(0, eq), val = rec.substr(eq + 1);
      if (key == "path") path = val;
      if (key == "linkpath") link = val;
    }
    i += len;
  }
}

Error readTar(const core::Input& in, const core::WalkFunc& fn) {
  auto s = in.Stream();
  std::vector<uint8_t> hdr(512);
  std::string longName, longLink;
  for (;;) {
    core::IoResult r = core::readFull(*s, hdr);
    if (r.err) return same(r.err, core::ErrEOF) ? Error() : r.err;
    if (std::all_of(hdr.begin(), hdr.end(), [](uint8_t b) { return b == 0; })) return {};
    if (std::memcmp(hdr.data() + 257, "ustar", 5) != 0) throw core::Fault("tar: bad header");
    int64_t size = octal(hdr.data() + 124, 12);
    char type = static_cast<char>(hdr[156]);
    // Only headers that carry data are read whole; a regular member's data streams.
    bool meta = type == 'L' || type == 'K' || type == 'x' || type == 'g';
    std::vector<uint8_t> body;
    if (meta || type == '0' || type == '\0' || type == '7') {
      body.resize(static_cast<size_t>(size));
      if (core::IoResult b = core::readFull(*s, body); b.err && size > 0) return b.err;
      std::vector<uint8_t> pad(static_cast<size_t>((512 - size % 512) % 512));
      if (core::IoResult p = core::readFull(*s, pad); p.err && !pad.empty()) return p.err;
    }
    if (type == 'L') {
      longName = field(body.data(), body.size());
      continue;
    }
    if (type == 'K') {
      longLink = field(body.data(), body.size());
      continue;
    }
    if (type == 'x') {
      paxRecords(body, longName, longLink);
      continue;
    }
    if (type == 'g') continue;
    core::Entry e;
    std::string prefix = field(hdr.data() + 345, 155);
    e.Name = field(hdr.data(), 100);
    if (!prefix.empty()) e.Name = prefix + "/" + e.Name;
    if (!longName.empty()) e.Name = std::exchange(longName, {});
    e.Link = field(hdr.data() + 157, 100);
    if (!longLink.empty()) e.Link = std::exchange(longLink, {});
    e.Mode = static_cast<uint32_t>(octal(hdr.data() + 100, 8)) & 07777;
    e.ModTime = core::Time::unix(octal(hdr.data() + 136, 12));
    e.Size = 0;
    switch (type) {
      case '1': e.Type = core::EntryType::Hardlink; break;
      case '2': e.Type = core::EntryType::Symlink; break;
      case '5': e.Type = core::EntryType::Dir; break;
      default:
        e.Type = core::EntryType::File;
        e.Size = size;
        e.Open = bytesOpen(std::move(body));
    }
    if (Error err = fn(e)) return err;
  }
}

}  // namespace

const core::Format& linkTarFormat() {
  static const core::Format f = [] {
    core::Format f = tarFormat();  // same record, the fuller reader
    f.Read = readTar;
    return f;
  }();
  return f;
}

std::unique_ptr<core::Format> entriesFormat(std::vector<core::Entry> entries) {
  auto f = std::make_unique<core::Format>();
  f->ID = "entries";
  f->Name = "ENTRIES";
  f->Read = [entries = std::move(entries)](const core::Input&, const core::WalkFunc& fn) -> Error {
    for (const core::Entry& e : entries) {
      if (Error err = fn(e)) return err;
    }
    return {};
  };
  return f;
}

}  // namespace morwend::testsupport
