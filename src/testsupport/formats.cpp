#include "testsupport/formats.h"

#include <algorithm>
#include <cstring>

#include "core/cursor.h"
#include "core/registry.h"

namespace morwend::testsupport {
namespace {

using core::Error;
using core::Input;
using core::WalkFunc;

bool hasPrefix(std::span<const uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// All of the input's data: random access when there is some, else the stream.
core::Result<std::vector<uint8_t>> slurp(const Input& in) {
  if (in.ReaderAt) {
    std::vector<uint8_t> buf(static_cast<size_t>(in.Size));
    core::IoResult r = core::readFullAt(*in.ReaderAt, buf, 0);
    if (r.err && !buf.empty()) return core::fail(r.err);
    return buf;
  }
  return core::readAll(*in.Stream());
}

core::Entry member(std::string name, std::vector<uint8_t> data, std::string method) {
  core::Entry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Packed = e.Size;
  e.Mode = 0644;
  e.Method = std::move(method);
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  e.Open = [shared]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::unique_ptr<core::ReadCloser>(std::make_unique<core::BytesReader>(*shared));
  };
  return e;
}

Error readMembers(std::span<const uint8_t> data, size_t magicLen, const WalkFunc& fn) {
  core::Cursor c(data);
  c.skip(magicLen);
  while (!c.empty()) {
    std::string name = c.str(c.u16le());
    auto body = c.bytes(c.u32le());
    if (Error e = fn(member(std::move(name), {body.begin(), body.end()}, "stored"))) return e;
  }
  return {};
}

Error readFake(const Input& in, const WalkFunc& fn) {
  auto data = slurp(in);
  if (!data) return data.error();
  return readMembers(*data, 8, fn);
}

Error readFakeSeek(const Input& in, const WalkFunc& fn) {
  if (!in.ReaderAt) return core::newError("fakeseek: needs random access");
  return readFake(in, fn);
}

core::Format::KeyInfoResult keyInfo(const Input& in) {
  core::Format::KeyInfoResult k;
  (void)readFake(in, [&](const core::Entry& e) {
    if (e.Name == "locked") k = {true, 2};
    return Error();
  });
  return k;
}

Error readPayload(const Input& in, const WalkFunc& fn) {
  auto data = slurp(in);
  if (!data) return data.error();
  return fn(member("payload", std::move(*data), "stub"));
}

// Octal numbers of a ustar header field, NUL or blank terminated.
int64_t octal(std::span<const uint8_t> f) {
  int64_t v = 0;
  for (uint8_t b : f) {
    if (b < '0' || b > '7') break;
    v = v * 8 + (b - '0');
  }
  return v;
}

Error readTar(const Input& in, const WalkFunc& fn) {
  auto s = in.Stream();
  std::vector<uint8_t> hdr(512);
  for (;;) {
    core::IoResult r = core::readFull(*s, hdr);
    if (r.err) return same(r.err, core::ErrEOF) ? Error() : r.err;
    if (std::all_of(hdr.begin(), hdr.end(), [](uint8_t b) { return b == 0; })) return {};
    if (std::memcmp(hdr.data() + 257, "ustar", 5) != 0) throw core::Fault("tar: bad header");
    std::string name(reinterpret_cast<const char*>(hdr.data()),
                     strnlen(reinterpret_cast<const char*>(hdr.data()), 100));
    int64_t size = octal(std::span<const uint8_t>(hdr).subspan(124, 12));
    std::vector<uint8_t> body(static_cast<size_t>(size));
    if (core::IoResult b = core::readFull(*s, body); b.err) return b.err;
    core::Entry e = member(std::move(name), std::move(body), "tar");
    if (hdr[156] == '5') e.Type = core::EntryType::Dir;
    if (Error err = fn(e)) return err;
    std::vector<uint8_t> pad(static_cast<size_t>((512 - size % 512) % 512));
    if (core::IoResult p = core::readFull(*s, pad); p.err && !pad.empty()) return p.err;
  }
}

}  // namespace

const core::Format& fakeFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "fake";
    f.Name = "FAKE";
    f.Category = "Test";
    f.Types = {{".fake", "Fake archive"}};
    f.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, "MWFAKE01"); };
    f.Priority = 50;
    f.Read = readFake;
    f.Streamable = true;
    return f;
  }();
  return f;
}

const core::Format& fakeSeekFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "fakeseek";
    f.Name = "FAKESEEK";
    f.Category = "Test";
    f.Types = {{".fks", "Fake random-access archive"}};
    f.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, "MWFAKES1"); };
    f.Priority = 50;
    f.Read = readFakeSeek;
    f.KeyInfo = keyInfo;
    return f;
  }();
  return f;
}

const core::Format& fakeOneFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "fakeone";
    f.Name = "ONE";
    f.Category = "Test";
    f.Types = {{".one", "Fake one-file encoding"}};
    f.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, "ONE:"); };
    f.Priority = 2;
    f.Read = [](const Input& in, const WalkFunc& fn) {
      auto data = slurp(in);
      if (!data) return data.error();
      data->erase(data->begin(), data->begin() + std::min<size_t>(4, data->size()));
      return fn(member("one", std::move(*data), "one"));
    };
    f.Streamable = true;
    f.Single = true;
    return f;
  }();
  return f;
}

const core::Format& sevenZipFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "7z";
    f.Name = "7z";
    f.Category = "Archive";
    f.Types = {{".7z", "7z archive"}};
    f.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, "7z\xBC\xAF\x27\x1C"); };
    f.Priority = 60;
    f.Read = readPayload;
    return f;
  }();
  return f;
}

const core::Format& rarFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "rar";
    f.Name = "RAR";
    f.Category = "Archive";
    f.Types = {{".rar", "RAR archive"}};
    f.Magic = [](std::span<const uint8_t> b) { return hasPrefix(b, std::string_view("Rar!\x1A\x07", 6)); };
    f.Priority = 60;
    f.Read = readPayload;
    return f;
  }();
  return f;
}

const core::Format& zipFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "zip";
    f.Name = "ZIP";
    f.Category = "Archive";
    f.Types = {{".zip", "ZIP archive"}};
    f.Magic = [](std::span<const uint8_t> b) {
      return hasPrefix(b, "PK\x03\x04") || hasPrefix(b, "PK\x05\x06") || hasPrefix(b, "PK\x07\x08");
    };
    f.Priority = 60;
    f.Read = readPayload;
    return f;
  }();
  return f;
}

const core::Format& tarFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "tar";
    f.Name = "TAR";
    f.Category = "Archive";
    f.Types = {{".tar", "Tarball"}};
    f.Magic = [](std::span<const uint8_t> b) {
      return b.size() >= 262 && std::memcmp(b.data() + 257, "ustar", 5) == 0;
    };
    f.Priority = 10;
    f.Read = readTar;
    f.Streamable = true;
    return f;
  }();
  return f;
}

void registerFormats() {
  for (const core::Format* f : {&fakeFormat(), &fakeSeekFormat(), &fakeOneFormat(), &rarFormat(), &sevenZipFormat(),
                                &tarFormat(), &zipFormat()}) {
    core::RegisterFormat(f);
  }
}

std::vector<uint8_t> fakeArchive(const Members& members, bool seek) {
  std::string_view magic = seek ? "MWFAKES1" : "MWFAKE01";
  std::vector<uint8_t> out(magic.begin(), magic.end());
  for (const auto& [name, data] : members) {
    core::putLE(out, name.size(), 2);
    out.insert(out.end(), name.begin(), name.end());
    core::putLE(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

core::WalkFunc collect(std::vector<Seen>& out) {
  return [&out](const core::Entry& e) -> Error {
    Seen s{e.Name, e.Size, e.Method, {}};
    if (e.Open) {
      auto r = e.Open();
      if (!r) return r.error();
      auto data = core::readAll(**r);
      (void)(*r)->close();
      if (!data) return data.error();
      s.Data.assign(data->begin(), data->end());
    }
    out.push_back(std::move(s));
    return {};
  };
}

}  // namespace morwend::testsupport
