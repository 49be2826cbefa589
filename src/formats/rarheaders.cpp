#include "formats/rarheaders.h"

#include <fmt/format.h>
#include <zlib.h>

#include "core/cursor.h"
#include "core/model.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/rarcrypt.h"

namespace morwend::formats::rar {

using core::Cursor;
using core::Fault;

namespace {

uint32_t crc32Of(std::span<const uint8_t> b) { return static_cast<uint32_t>(crc32_z(0, b.data(), b.size())); }

// MS-DOS attributes as a mode word: read-only drops the write bits.
uint32_t dosMode(uint32_t attr, bool dir) {
  uint32_t m = dir ? (core::mode::Dir | 0777) : 0666;
  if (attr & 0x01) m &= ~uint32_t(0222);
  return m;
}

std::string utf16ToUtf8(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    char32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    }
    core::appendRune(out, c);
  }
  return out;
}

// FILETIME: 100-nanosecond ticks since 1601. The stored value is unsigned and any of
// its 64 bits may be set, so it is split into seconds before the epoch moves.
core::Time fromFiletime(uint64_t ft) {
  constexpr int64_t kEpochSeconds = 11644473600;
  int64_t sec = static_cast<int64_t>(ft / 10000000) - kEpochSeconds;
  int64_t rem = static_cast<int64_t>(ft % 10000000);
  return core::Time::unix(sec, rem * 100);
}

}  // namespace

uint64_t dataSize4(std::span<const uint8_t> head) {
  Cursor c(head);
  c.skip(2);
  uint8_t type = c.u8();
  uint16_t flags = c.u16le();
  c.skip(2);
  if (!(flags & 0x8000) && type != kFile4 && type != kService4) return 0;
  uint64_t n = c.u32le();
  if ((type == kFile4 || type == kService4) && (flags & 0x0100)) {
    c.seek(32);
    n |= uint64_t(c.u32le()) << 32;
  }
  return n;
}

bool crcHolds4(std::span<const uint8_t> head) {
  if (head.size() < 7) return false;
  uint16_t want = static_cast<uint16_t>(head[0] | head[1] << 8);
  if ((crc32Of(head.subspan(2)) & 0xFFFF) == want) return true;
  // Writers of RAR 1.5 and 2.x left the comment that follows a file's name, and the
  // one inside the main header, out of the checksum.
  Cursor c(head);
  c.skip(2);
  uint8_t type = c.u8();
  uint16_t flags = c.u16le();
  size_t end = 0;
  if (type == kMain4) {
    end = 13;
  } else if (type == kFile4 && head.size() >= 32) {
    c.seek(26);
    end = 32 + c.u16le() + ((flags & 0x0100) ? 8 : 0);
  }
  if (end == 0 || end > head.size()) return false;
  return (crc32Of(head.subspan(2, end - 2)) & 0xFFFF) == want;
}

std::string decodeUnicodeName(std::span<const uint8_t> stored) {
  size_t zero = 0;
  while (zero < stored.size() && stored[zero] != 0) zero++;
  std::span<const uint8_t> plain = stored.first(zero);
  if (zero == stored.size()) {
    // The flag without an encoded part: the name is UTF-8 already.
    return std::string(plain.begin(), plain.end());
  }
  std::span<const uint8_t> enc = stored.subspan(zero + 1);
  std::vector<uint16_t> out;
  if (enc.empty()) return decodeName(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  size_t pos = 0;
  uint8_t high = enc[pos++];
  unsigned flags = 0, bits = 0;
  auto byte = [&]() -> uint8_t {
    if (pos >= enc.size()) throw Fault("rar: truncated Unicode name");
    return enc[pos++];
  };
  while (pos < enc.size() && out.size() < 0x10000) {
    if (bits == 0) {
      flags = byte();
      bits = 8;
    }
    bits -= 2;
    switch ((flags >> bits) & 3) {
      case 0: out.push_back(byte()); break;
      case 1: out.push_back(static_cast<uint16_t>(byte() | high << 8)); break;
      case 2: {
        uint8_t lo = byte();
        out.push_back(static_cast<uint16_t>(lo | byte() << 8));
        break;
      }
      default: {
        // A run copied from the plain name, with a correction added to each byte.
        uint8_t len = byte();
        if (len & 0x80) {
          uint8_t corr = byte();
          for (int n = (len & 0x7F) + 2; n > 0 && out.size() < plain.size(); n--)
            out.push_back(static_cast<uint16_t>(((plain[out.size()] + corr) & 0xFF) | high << 8));
        } else {
          for (int n = len + 2; n > 0 && out.size() < plain.size(); n--) out.push_back(plain[out.size()]);
        }
        break;
      }
    }
  }
  return utf16ToUtf8(out);
}

Member parseFile4(std::span<const uint8_t> head) {
  Cursor c(head);
  c.skip(3);
  uint16_t flags = c.u16le();
  c.skip(2);
  Member m;
  uint64_t pack = c.u32le(), unp = c.u32le();
  uint8_t host = c.u8();
  m.CRC = c.u32le();
  m.HasCRC = true;
  uint32_t ftime = c.u32le();
  m.Version = c.u8();
  uint8_t method = c.u8();
  uint16_t nameSize = c.u16le();
  uint32_t attr = c.u32le();
  if (flags & 0x0100) {
    pack |= uint64_t(c.u32le()) << 32;
    unp |= uint64_t(c.u32le()) << 32;
  }
  std::span<const uint8_t> name = c.bytes(nameSize);
  if (flags & 0x0200) {
    m.Name = decodeUnicodeName(name);
  } else {
    m.Name = decodeName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  }
  if (flags & 0x0400) {
    auto s = c.bytes(8);
    m.Salt.assign(s.begin(), s.end());
  }
  m.ModTime = dosTime(static_cast<uint16_t>(ftime >> 16), static_cast<uint16_t>(ftime));
  if ((flags & 0x1000) && c.remaining() >= 2) {
    uint16_t tf = c.u16le();
    // Four nibbles: modification, creation, access and archive times. Only the first
    // is used; the others are read past.
    for (int i = 0; i < 4; i++) {
      unsigned nib = (tf >> ((3 - i) * 4)) & 0xF;
      if (!(nib & 8)) continue;
      if (i > 0) c.skip(4);
      unsigned count = nib & 3;
      uint32_t rem = 0;
      for (unsigned k = 0; k < count; k++) rem |= uint32_t(c.u8()) << ((k + 3 - count) * 8);
      if (i == 0 && m.ModTime.set) {
        m.ModTime = core::Time::local(m.ModTime.sec + ((nib & 4) ? 1 : 0), int64_t(rem) * 100);
      }
    }
  }
  m.SplitBefore = flags & 0x0001;
  m.SplitAfter = flags & 0x0002;
  m.Solid = flags & 0x0010;
  m.Dir = (flags & 0x00E0) == 0x00E0;
  // As in RAR 5, a packed size past the signed range is kept at its top: it can only
  // run into the end of the archive.
  m.Packed = static_cast<int64_t>(std::min<uint64_t>(pack, INT64_MAX));
  // A size of all ones marks a member stored from a stream of unknown length.
  m.Size = (unp >> 63) || unp == 0xFFFFFFFFFFFFFFFFull ? -1 : static_cast<int64_t>(unp);
  m.Method = method >= 0x30 ? method - 0x30 : method;
  m.Dict = m.Dir ? 0 : uint64_t(64 * 1024) << ((flags >> 5) & 7);
  if (flags & 0x0004) {
    if (m.Version < 20)
      m.Enc = Cipher::Rar15;
    else if (m.Version < 29)
      m.Enc = Cipher::Rar20;
    else
      m.Enc = Cipher::Aes128;
  }
  switch (host) {
    case 3: {  // Unix
      UnixMode u = unixMode(attr);
      m.Mode = u.Mode;
      if (u.Type == core::EntryType::Dir) m.Dir = true;
      if (m.Dir) m.Mode |= core::mode::Dir;
      break;
    }
    default:
      if (attr & 0x10) m.Dir = true;
      m.Mode = dosMode(attr, m.Dir);
      break;
  }
  if (m.Dir) m.Size = 0;
  return m;
}

Head5 parseHead5(std::span<const uint8_t> data) {
  Cursor c(data);
  Head5 h;
  h.Type = c.uvarint();
  h.Flags = c.uvarint();
  if (h.Flags & 0x0001) h.ExtraSize = c.uvarint();
  if (h.Flags & 0x0002) h.DataSize = c.uvarint();
  if (h.ExtraSize > data.size()) throw Fault("rar: extra area larger than its header");
  h.Body = c.pos();
  return h;
}

Member parseFile5(std::span<const uint8_t> data, const Head5& h) {
  Cursor c(data);
  c.seek(h.Body);
  Member m;
  m.IsRar5 = true;
  uint64_t fileFlags = c.uvarint();
  uint64_t unp = c.uvarint();
  uint64_t attr = c.uvarint();
  if (fileFlags & 0x0002) m.ModTime = core::Time::unix(c.u32le());
  if (fileFlags & 0x0004) {
    m.HasCRC = true;
    m.CRC = c.u32le();
  }
  uint64_t comp = c.uvarint();
  uint64_t host = c.uvarint();
  uint64_t nameLen = c.uvarint();
  m.Name = c.str(nameLen);
  m.Dir = fileFlags & 0x0001;
  m.Size = (fileFlags & 0x0008) ? -1 : static_cast<int64_t>(std::min<uint64_t>(unp, INT64_MAX));
  m.Packed = static_cast<int64_t>(std::min<uint64_t>(h.DataSize, INT64_MAX));
  m.SplitBefore = h.Flags & 0x0008;
  m.SplitAfter = h.Flags & 0x0010;
  unsigned algo = comp & 0x3F;
  m.Version = algo == 0 ? 50 : algo == 1 ? 70 : 50 + static_cast<int>(algo);
  m.Solid = comp & 0x0040;
  m.Method = static_cast<int>((comp >> 7) & 7);
  unsigned dictLog = (comp >> 10) & 0x1F;
  if (algo == 0 && dictLog > 15) throw Fault("rar: dictionary size out of range");
  m.Dict = uint64_t(128 * 1024) << dictLog;
  if (algo == 1) m.Dict += (m.Dict / 32) * ((comp >> 15) & 0x1F);
  if (host == 1) {
    UnixMode u = unixMode(static_cast<uint32_t>(attr));
    m.Mode = u.Mode;
    if (m.Dir) m.Mode |= core::mode::Dir;
  } else {
    m.Mode = dosMode(static_cast<uint32_t>(attr), m.Dir);
  }

  // The extra area: records of size, type and data.
  uint64_t version = 0;
  bool hasVersion = false;
  Cursor x(data.subspan(data.size() - h.ExtraSize));
  while (!x.empty()) {
    uint64_t size = x.uvarint();
    Cursor r(x.bytes(size));
    uint64_t type = r.uvarint();
    switch (type) {
      case 0x01: {  // encryption
        if (r.uvarint() != 0) throw Fault("rar: unknown encryption version");
        uint64_t f = r.uvarint();
        m.Enc = Cipher::Aes256;
        m.KdfLog = r.u8();
        auto salt = r.bytes(16);
        m.Salt.assign(salt.begin(), salt.end());
        auto iv = r.bytes(16);
        std::copy(iv.begin(), iv.end(), m.IV.begin());
        if (f & 0x0001) {
          auto chk = r.bytes(12);
          if (checkValueIntact(chk)) {
            m.HasCheck = true;
            std::copy_n(chk.begin(), 8, m.Check.begin());
          }
        }
        m.Tweaked = f & 0x0002;
        break;
      }
      case 0x02:  // hash
        if (r.uvarint() == 0) {
          m.HasBlake = true;
          auto d = r.bytes(32);
          std::copy(d.begin(), d.end(), m.Blake.begin());
        }
        break;
      case 0x03: {  // times
        uint64_t f = r.uvarint();
        if (f & 0x0002) {
          if (f & 0x0001) {
            uint32_t sec = r.u32le();
            uint32_t ns = 0;
            if (f & 0x0010) {
              // The nanoseconds follow all three times.
              if (f & 0x0004) r.skip(4);
              if (f & 0x0008) r.skip(4);
              ns = r.u32le();
              if (ns >= 1000000000) ns = 0;
            }
            m.ModTime = core::Time::unix(sec, ns);
          } else {
            m.ModTime = fromFiletime(r.u64le());
          }
        }
        break;
      }
      case 0x04:  // file version: an older copy of a name stored again later
        r.uvarint();
        version = r.uvarint();
        hasVersion = true;
        break;
      case 0x05: {  // redirection
        m.Redir = static_cast<int>(std::min<uint64_t>(r.uvarint(), 255));
        r.uvarint();
        m.RedirTarget = r.str(r.uvarint());
        break;
      }
      default: break;
    }
  }
  if (m.Dir) m.Size = 0;
  // Older versions are named as RAR 1.5-4 names them, "NAME;N", so that every version
  // is a member of its own and the current one keeps the plain name.
  if (hasVersion && !m.Dir) m.Name += fmt::format(";{}", version);
  return m;
}

}  // namespace morwend::formats::rar
