#include "formats/deb.h"

#include "core/detect.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "formats/ar.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/tar.h"

namespace morwend::formats {

using core::Error;

namespace {

bool debMagic(std::span<const uint8_t> d) {
  static const MagicFunc arch = prefix("!<arch>\n");
  static const MagicFunc first = at(8, "debian-binary");
  return d.size() > 23 && arch(d) && first(d);
}

core::Entry memberEntry(std::string name, const ArMember& m) {
  core::Entry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::File;
  e.Size = m.Size;
  e.Packed = -1;
  e.Mode = 0644;
  e.ModTime = core::Time::unix(m.ModTime);
  e.Open = m.Open;
  return e;
}

// One of the package's tarballs, unwrapped from whatever codec its leading bytes show,
// walked by the tar format with every name made safe and placed in the package tree.
Error readTarball(const ArMember& m, bool control, const core::Options& opts, const core::WalkFunc& fn) {
  const core::Format* tar = core::FormatByID("tar");
  if (!tar || !tar->Read) return core::newError("deb: the tar format is not available");
  auto data = m.Open();
  if (!data) return data.error();
  core::BufferedReader buf(**data, 4096);
  auto head = buf.peek(512);
  if (head.err && !same(head.err, core::ErrEOF)) return head.err;

  core::Reader* src = &buf;
  std::unique_ptr<core::ReadCloser> decoded;
  if (const core::Codec* c = core::DetectCodec(head.data)) {
    auto r = c->NewReader(buf);
    if (!r) return wrap(r.error(), m.Name);
    decoded = std::move(*r);
    src = decoded.get();
  }
  // The input borrows src: the tar walk ends before either goes away.
  std::shared_ptr<core::Reader> borrowed(std::shared_ptr<void>(), src);
  Error err = tar->Read(core::StreamInput(borrowed, m.Name, opts), [&](const core::Entry& e) -> Error {
    std::string safe = core::SanitizeName(e.Name);
    if (safe.empty()) return {};
    core::Entry out = e;
    out.Name = control ? "DEBIAN/" + safe : safe;
    return fn(out);
  });
  // The tar walk stops at its end blocks; the codec checks its stream only at the end.
  if (!err && decoded) err = core::drain(*decoded, opts.Cancel);
  if (decoded) (void)decoded->close();
  return err;
}

// A gzip or xz stream of a tar built in memory.
core::Result<std::vector<uint8_t>> compressedTar(std::span<const core::SrcEntry> items, const char* codecID,
                                                 int level) {
  const core::Codec* c = core::CodecByID(codecID);
  if (!c || !c->NewWriter)
    return core::fail(core::newError(std::string("deb: the ") + codecID + " codec is not available"));
  core::VectorWriter out;
  core::Options o;
  o.Level = level;
  auto w = c->NewWriter(out, o);
  if (!w) return core::fail(w.error());
  if (Error e = writeTarRoot(**w, items)) return core::fail(e);
  if (Error e = (*w)->close()) return core::fail(e);
  return std::move(out.data);
}

}  // namespace

Error readDeb(const core::Input& in, const core::WalkFunc& fn) {
  auto src = in.Stream();
  if (!src) return core::newError("deb: no data");
  NameDecoder names;
  return arWalk(*src, [&](const ArMember& m) -> Error {
    if (m.Name == "debian-binary") return fn(memberEntry("DEBIAN/debian-binary", m));
    if (m.Name.starts_with("control.tar")) return readTarball(m, true, in.Opts, fn);
    if (m.Name.starts_with("data.tar")) return readTarball(m, false, in.Opts, fn);
    return fn(memberEntry("DEBIAN/" + names.name(m.Name), m));
  });
}

Error writeDeb(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options&) {
  const core::SrcEntry* control = nullptr;
  for (const auto& it : items) {
    if (it.Name == "DEBIAN/control" || it.Name.ends_with("/DEBIAN/control")) {
      control = &it;
      break;
    }
  }
  if (!control) return core::newError("deb: input must be a package tree containing DEBIAN/control");
  std::string root = control->Name.substr(0, control->Name.size() - std::string_view("DEBIAN/control").size());

  std::vector<core::SrcEntry> ctl, data;
  for (const auto& it : items) {
    if (!it.Name.starts_with(root)) continue;
    std::string rel = it.Name.substr(root.size());
    // The folder DEBIAN itself (with or without its slash) is the control tarball's "./".
    if (rel.empty() || rel == "DEBIAN" || rel == "DEBIAN/") continue;
    core::SrcEntry copy = it;
    if (rel.starts_with("DEBIAN/")) {
      copy.Name = "./" + rel.substr(7);
      ctl.push_back(std::move(copy));
    } else {
      copy.Name = "./" + rel;
      data.push_back(std::move(copy));
    }
  }

  auto controlTar = compressedTar(ctl, "gzip", 9);
  if (!controlTar) return controlTar.error();
  auto dataTar = compressedTar(data, "xz", -1);
  if (!dataTar) return dataTar.error();

  core::Time now = core::Time::now();
  auto member = [&](std::string name, std::vector<uint8_t> bytes) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Size = static_cast<int64_t>(bytes.size());
    e.Mode = 0644;
    e.ModTime = now;
    e.Open = bytesOpener(std::move(bytes));
    return e;
  };
  std::vector<core::SrcEntry> members;
  members.push_back(member("debian-binary", {'2', '.', '0', '\n'}));
  members.push_back(member("control.tar.gz", std::move(*controlTar)));
  members.push_back(member("data.tar.xz", std::move(*dataTar)));
  return writeAr(dst, members, false);
}

const core::Format& debFormat() {
  static const core::Format deb = [] {
    core::Format f;
    f.ID = "deb";
    f.Name = "Debian package";
    f.Category = "Package";
    f.Types = {ft(".deb", "Debian/Ubuntu package"), ft(".udeb", "Debian installer micro-package"),
               ft(".ipk", "OpenWrt/opkg package")};
    f.Magic = debMagic;
    f.Priority = 45;
    f.Read = readDeb;
    f.Streamable = true;
    f.Write = writeDeb;
    return f;
  }();
  return deb;
}

}  // namespace morwend::formats
