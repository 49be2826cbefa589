/*
 * Registers the RAR format and reads a RAR archive as a walk: readRar opens it from a path or a
 * stream, turns each member from rar::Archive::next() into a core::Entry and calls the walk
 * callback with it. An entry's Open reads through the same archive object, so it is usable only
 * during that callback. Errors from the walk and from readers pass through mapRarErr, so
 * encryption shows as ErrEncrypted or errWrongPassword.
 */
#include "formats/rar.h"

#include <algorithm>

#include "core/errors.h"
#include "core/registry.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/rararchive.h"

namespace morwend::formats {

using core::Error;

namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool rarMagic(std::span<const uint8_t> b) {
  static constexpr uint8_t mark[6] = {'R', 'a', 'r', '!', 0x1A, 0x07};
  // Accepts the RAR 1.5-and-later marker or the older four-byte one.
  if (b.size() >= 6 && std::equal(std::begin(mark), std::end(mark), b.begin())) return true;
  return b.size() >= 4 && b[0] == 'R' && b[1] == 'E' && b[2] == '~' && b[3] == '^';
}

core::Format makeRar() {
  core::Format f;
  f.ID = "rar";
  f.Name = "RAR";
  f.Category = "Archive";
  f.Types = {ft(".rar", "RAR archive (v1.5–v5)"), ft(".cbr", "Comic book RAR"),
             ft(".r00", "RAR multi-volume part (old naming)")};
  f.Magic = rarMagic;
  f.Priority = 60;
  f.Read = readRar;
  f.Streamable = true;
  return f;
}

const core::Format& rarFormat() {
  static const core::Format f = makeRar();
  return f;
}

}  // namespace

void registerRar() { core::RegisterFormat(&rarFormat()); }

Error mapRarErr(const Error& err, const core::Input& in) {
  // Encrypted content with no password given is ErrEncrypted; with one given, that password was
  // wrong.
  if (core::is(err, rar::errHeadersEncrypted) || core::is(err, rar::errFilesEncrypted))
    return in.Opts.Password.empty() ? core::ErrEncrypted : errWrongPassword;
  if (core::is(err, rar::errBadPassword)) return errWrongPassword;
  return err;
}

core::IoResult rarErrReader::read(std::span<uint8_t> buf) {
  core::IoResult res = r->read(buf);
  // ErrEOF is left unchanged so readers still see a normal end.
  if (res.err && !core::same(res.err, core::ErrEOF)) res.err = mapRarErr(res.err, in);
  return res;
}

Error readRar(const core::Input& in, const core::WalkFunc& fn) {
  std::unique_ptr<rar::VolumeSource> src;
  if (!in.Path.empty()) {
    auto s = rar::openVolumePath(in.Path);
    if (!s) return mapRarErr(s.error(), in);
    src = std::move(*s);
  } else {
    src = rar::streamSource(in.Stream());
  }
  rar::Archive a(std::move(src), in.Opts.Password);
  if (Error e = a.start()) return mapRarErr(e, in);
  NameDecoder names;  // RAR 5 names are meant to be UTF-8 but come as bytes
  for (;;) {
    auto m = a.next();
    if (!m) {
      // ErrEOF from next() is the normal end of the members; any other error stops the walk.
      if (!core::same(m.error(), core::ErrEOF)) return mapRarErr(m.error(), in);
      if (a.endCut()) warnReader(in.Opts, core::newError("rar: the archive is cut short after its last whole member"));
      return {};
    }
    const rar::Member& r = **m;
    core::Entry e;
    e.Name = names.name(slashes(r.Name));
    e.Size = r.Size;
    e.Packed = r.Packed;
    e.Mode = r.Mode;
    e.ModTime = r.ModTime;
    e.Method = r.encrypted() ? "RAR (encrypted)" : "RAR";
    if (r.Dir) {
      e.Type = core::EntryType::Dir;
    } else if (r.Redir >= 1 && r.Redir <= 3) {
      e.Type = core::EntryType::Symlink;
      e.Link = names.link(slashes(r.RedirTarget));
      e.Size = 0;
    } else if (r.Redir == 4 || r.Redir == 5) {
      e.Type = core::EntryType::Hardlink;
      e.Link = names.link(slashes(r.RedirTarget));
      e.Size = 0;
    } else if (r.Mode & core::mode::Symlink) {
      e.Type = core::EntryType::Symlink;
    }
    // Captures the archive and input by reference; a.open() reads whichever member next() last
    // returned.
    e.Open = [&a, &in]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      auto rd = a.open();
      if (!rd) return core::fail(mapRarErr(rd.error(), in));
      return std::unique_ptr<core::ReadCloser>(std::make_unique<rarErrReader>(std::move(*rd), in));
    };
    if (e.Type == core::EntryType::Symlink && e.Link.empty()) e.Link = linkFromContent(e.Open);
    if (Error err = fn(e)) return err;
  }
}

}  // namespace morwend::formats
