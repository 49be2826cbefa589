/*
 * Opens an archive from a network address, a split volume set or a plain file, and works out the
 * format and codec layers that read it. Open gets the bytes through openSource and cuts off a
 * trailing recovery record. It then applies a caller's chain, or runs detect, which tries a
 * self-extractor payload, format magic, codec magic, an embedded archive and finally the name.
 * unwrap peels one codec layer per call and recurses; the decoded stream goes to a streamable
 * format, to a spool file for any other, or stands alone. Each decoder, spool file and source
 * joins the Opened's closers once it exists, so closing releases all of them.
 */
#include "core/open.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/file.h"
#include "core/registry.h"
#include "core/tempname.h"
#include "core/text.h"
#include "core/volumes.h"
#include "recovery/trailer.h"

namespace morwend::core {

// These hooks stay empty unless set elsewhere; with OpenRemote empty, network addresses fail in
// openSource with a plain message.
std::function<Result<std::unique_ptr<RemoteFile>>(const std::string&, const Options&)> OpenRemote;
std::function<std::vector<std::string>()> DefaultIdentities;
std::function<std::vector<std::string>()> DefaultRecipients;

// Default identities fill in only when the caller gave none and the hook is set; given ones are
// never replaced.
Options withDefaultIdentities(Options opts) {
  if (opts.Identities.empty() && DefaultIdentities) opts.Identities = DefaultIdentities();
  return opts;
}

namespace {

constexpr size_t kPeek = 64 * 1024;
// Caps only codecs found by content: a given chain passes through Further without this check.
constexpr size_t kMaxLayers = 4;

// A remote file seen as the core's random-access source.
class RemoteSource final : public ReaderAtCloser {
 public:
  explicit RemoteSource(std::shared_ptr<RemoteFile> f) : f_(std::move(f)) {}
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override { return f_->ReadAt(buf, off); }
  Error close() override { return f_->Close(); }

 private:
  std::shared_ptr<RemoteFile> f_;
};

// One compression layer: owns its decoder, keeps the compressed stream it reads
// alive, and buffers the decoded bytes so the leading ones can be looked at for
// detection and still be delivered to the reader.
class Layer final : public Reader {
 public:
  // Members are declared source, decoder, buffer, so buf_ is built over an initialised dec_ and
  // destroyed first, and the compressed source outlives the decoder reading it.
  Layer(std::shared_ptr<Reader> src, std::unique_ptr<ReadCloser> dec)
      : src_(std::move(src)), dec_(std::move(dec)), buf_(*dec_, kPeek) {}
  IoResult read(std::span<uint8_t> b) override { return buf_.read(b); }
  // Copies up to kPeek decoded bytes without consuming them, fewer when the stream is shorter.
  std::vector<uint8_t> peekHead() {
    auto p = buf_.peek(kPeek);
    return {p.data.begin(), p.data.end()};
  }
  Error close() { return dec_->close(); }

 private:
  std::shared_ptr<Reader> src_;
  std::unique_ptr<ReadCloser> dec_;
  BufferedReader buf_;
};

// The rest of a chain still to be applied below a codec layer.
struct Further {
  const core::Format* Format = nullptr;
  std::vector<const Codec*> Codecs;
};

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void readWith(Opened& o, const Format* f, Input in) {
  o.Chain.Format = f;
  o.input = std::make_shared<Input>(std::move(in));
}

Input makeInput(std::shared_ptr<ReaderAt> r, int64_t size, std::string name, std::string path, const Options& opts) {
  Input in;
  in.ReaderAt = std::move(r);
  in.Size = size;
  in.Name = std::move(name);
  in.Path = std::move(path);
  in.Opts = opts;
  return in;
}

Error unwrap(Opened& o, const Input& in, const Codec* codec, const std::string& name, const Further* further);

// Streams that are not read sequentially go to a spool file first.
Error spool(Opened& o, Layer& layer, const Format* f, const Input& outer, const std::string& outerName,
            std::string innerName) {
  // The spool file joins the closers before the copy, so a failed copy still has it closed and
  // unlinked.
  auto tmp = createTemp(tempDir(), "morwend-*.tmp");
  if (!tmp) return tmp.error();
  std::shared_ptr<File> file = std::move(*tmp);
  o.closers.push_back([file] {
    Error e = file->close();
    ::unlink(file->path().c_str());
    return e;
  });
  // The whole decoded stream is copied; its length becomes the spooled input's Size, and that
  // input has no Path.
  IoResult cp = copy(*file, layer, outer.Opts.Cancel);
  // The error is wrapped, so its cause, such as an unexpected end of data, still matches.
  if (cp.err) return wrapMsg(cp.err, fmt::format("{}: decompressing: {}", outerName, cp.err.message()));
  readWith(o, f, makeInput(file, cp.n, std::move(innerName), "", outer.Opts));
  return {};
}

Error unwrap(Opened& o, const Input& in, const Codec* codec, const std::string& name, const Further* further) {
  // For the outermost layer this is a section over the source; for inner layers it is the previous
  // Layer.
  std::shared_ptr<Reader> stream = in.Stream();
  Result<std::unique_ptr<ReadCloser>> dec =
      codec->NewReader ? codec->NewReader(*stream) : fail(newError("decoding is not supported"));
  if (!dec) return wrapMsg(dec.error(), fmt::format("{}: {}: {}", name, codec->Name, dec.error().message()));
  auto layer = std::make_shared<Layer>(stream, std::move(*dec));
  o.closers.push_back([layer] { return layer->close(); });
  o.layers.push_back(layer);
  o.Chain.Codecs.push_back(codec);

  std::string inner = stripCodecExt(name, *codec);
  // Peeked before any read, so these head bytes are still delivered to whoever reads the layer.
  std::vector<uint8_t> head = layer->peekHead();
  Input innerIn;
  innerIn.Size = -1;
  innerIn.Name = inner;
  innerIn.Opts = in.Opts;
  innerIn.stream = layer;

  // In a given chain the remaining codecs are applied in order with no content check, each call
  // dropping the front one.
  if (further && !further->Codecs.empty()) {
    Further rest{further->Format, {further->Codecs.begin() + 1, further->Codecs.end()}};
    return unwrap(o, innerIn, further->Codecs.front(), inner, &rest);
  }

  const Format* f = further ? further->Format : nullptr;
  if (!f) f = DetectFormat(head);
  if (!f) {
    // Another codec is tried only while fewer than kMaxLayers are in the chain; with four already,
    // a fifth layer stays compressed.
    if (const Codec* next = DetectCodec(head); next && o.Chain.Codecs.size() < kMaxLayers) {
      return unwrap(o, innerIn, next, inner, nullptr);
    }
    // The name counts only when it resolves to a bare format with no codecs left.
    if (Resolved r = ResolveName(inner); r.OK && r.Format && r.Codecs.empty()) f = r.Format;
  }
  // A one-file format found only by name must agree with the data.
  if (f && f->Read && !(f->Single && f->Magic && !f->Magic(head))) {
    // Streamable formats read the layer directly; others need random access, so the stream is
    // spooled.
    if (f->Streamable) {
      readWith(o, f, std::move(innerIn));
      return {};
    }
    return spool(o, *layer, f, in, name, std::move(inner));
  }
  // With no readable format, single keeps the inner name and the decoded stream becomes the input,
  // walked as one member.
  o.Chain.Format = nullptr;
  o.single = std::move(inner);
  o.input = std::make_shared<Input>(std::move(innerIn));
  return {};
}

Error applyChain(Opened& o, const Input& in, const Format* f, const std::vector<const Codec*>& codecs,
                 const std::string& name) {
  if (!codecs.empty()) {
    Further rest{f, {codecs.begin() + 1, codecs.end()}};
    return unwrap(o, in, codecs.front(), name, &rest);
  }
  if (f && f->Read) {
    readWith(o, f, in);
    return {};
  }
  // Reached with no codecs and a null format, or one without Read, such as an empty Chain.
  return newError(fmt::format("{}: format cannot be read", name));
}

struct Source {
  std::shared_ptr<ReaderAtCloser> r;
  int64_t size = 0;
  std::string name;
  std::string path;  // for the input: only a plain local file keeps it
};

Result<Source> openSource(const std::string& path, const Options& opts) {
  Source s;
  if (IsURL(path)) {
    if (!OpenRemote) return fail(newError("reading archives over the network isn't available in this build"));
    auto rf = OpenRemote(path, opts);
    if (!rf) return fail(rf.error());
    std::shared_ptr<RemoteFile> f = std::move(*rf);
    s.size = f->Size();
    s.name = f->Name();
    s.r = std::make_shared<RemoteSource>(std::move(f));
    return s;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // ENOTDIR covers a path running through a file as if it were a folder; both cases are reported
    // as a missing file that keeps the path.
    return fail(e == ENOENT || e == ENOTDIR ? missingFile(path) : osError("stat", path, e));
  }
  if (S_ISDIR(st.st_mode)) return fail(newError(path + " is a directory"));
  std::vector<std::string> vols = VolumePaths(path);
  // A set of at least two parts, or a lone part whose own name looks like a volume; the name then
  // comes from the set's base, such as "v.fake", and no Path is kept.
  if (vols.size() >= 2 || (vols.size() == 1 && isVolumeName(path))) {
    auto m = openVolumes(vols);
    if (!m) return fail(m.error());
    s.size = (*m)->size();
    s.name = baseName(VolumeBase(path).Base);
    s.r = std::move(*m);
    return s;
  }
  auto f = File::open(path);
  if (!f) return fail(f.error());
  auto sz = (*f)->size();
  if (!sz) {
    (void)(*f)->close();
    return fail(sz.error());
  }
  s.size = *sz;
  s.name = baseName(path);
  s.path = path;
  s.r = std::move(*f);
  return s;
}

Error detect(Opened& o, const Source& src, std::shared_ptr<ReaderAt> data, const Input& in) {
  const int64_t size = in.Size;
  // A payload found through the trailer is used only if its head matches a format; otherwise
  // detection goes on over the whole data.
  if (SFXPayloadResult p = SFXPayload(*data, size); p.OK) {
    // A short read leaves zeros at the end: the buffer keeps the payload's length.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(p.End - p.Start, kPeek)));
    (void)readFullAt(*data, buf, p.Start);
    if (const Format* f = DetectFormat(buf)) {
      auto view = std::make_shared<SectionReader>(data, p.Start, p.End - p.Start);
      readWith(o, f, makeInput(view, p.End - p.Start, in.Name, "", in.Opts));
      return {};
    }
  }

  // The head comes from the source as opened, before any recovery record was cut.
  std::vector<uint8_t> head(kPeek);
  // Shrunk to the bytes actually read, so a short file gives a short head.
  head.resize(static_cast<size_t>(readFullAt(*src.r, head, 0).n));

  if (const Format* f = DetectFormat(head)) {
    readWith(o, f, in);
    return {};
  }
  if (const Codec* c = DetectCodec(head)) return unwrap(o, in, c, in.Name, nullptr);

  // An embedded archive at offset 0 uses the input as it is; a later one gets a view from that
  // offset to the end.
  if (EmbeddedArchive e = detectSFX(*data, size, head); e.Format) {
    if (e.Offset > 0) {
      auto view = std::make_shared<SectionReader>(data, e.Offset, size - e.Offset);
      readWith(o, e.Format, makeInput(view, size - e.Offset, in.Name, "", in.Opts));
    } else {
      readWith(o, e.Format, in);
    }
    return {};
  }
  if (Resolved r = ResolveName(in.Name); r.OK) return applyChain(o, in, r.Format, r.Codecs, in.Name);
  return newError(fmt::format("{}: unrecognised archive format", in.Name));
}

}  // namespace

// TarTypes win and end in lowercase ".tar" ("BACKUP.TGZ" gives "BACKUP.tar"); otherwise the
// longest matching extension is cut, case-insensitively, unless it is the whole name: ".gz" gives
// ".gz.out".
std::string stripCodecExt(std::string_view name, const Codec& codec) {
  std::string lower = lowerAscii(name);
  for (const FileType& t : codec.TarTypes) {
    if (lower.ends_with(lowerAscii(t.Ext))) return std::string(name.substr(0, name.size() - t.Ext.size())) + ".tar";
  }
  size_t best = 0;
  for (const FileType& t : codec.Types) {
    if (t.Ext.size() > best && lower.ends_with(lowerAscii(t.Ext))) best = t.Ext.size();
  }
  if (best > 0 && best < name.size()) return std::string(name.substr(0, name.size() - best));
  return std::string(name) + ".out";
}

Result<Opened> Open(const std::string& path, const core::Chain* chain, const Options& options) {
  Options opts = withDefaultIdentities(options);

  auto src = openSource(path, opts);
  if (!src) return fail(src.error());

  Opened o;
  o.name = src->name;
  o.size = src->size;
  o.closers.push_back([r = src->r] { return r->close(); });

  std::shared_ptr<ReaderAt> data = src->r;
  int64_t size = src->size;
  std::string inPath = src->path;
  // With a record found, data becomes the first n bytes, the sizes shrink to n and the input keeps
  // no Path.
  if (recovery::DataLengthResult dl = recovery::DataLength(*src->r, size); dl.found) {
    data = std::make_shared<SectionReader>(src->r, 0, dl.n);
    size = dl.n;
    o.size = dl.n;
    inPath.clear();
  }
  Input in = makeInput(data, size, o.name, inPath, opts);

  Error err = chain ? applyChain(o, in, chain->Format, chain->Codecs, o.name) : detect(o, *src, data, in);
  if (err) {
    // Everything taken so far goes: decoders, spool file and the source.
    (void)o.Close();
    return fail(err);
  }
  // recoveryCut is set only when a record was cut from a plain local file and the chosen input
  // still reads that cut data directly, not through a payload view, codec layer or spool.
  if (inPath.empty() && !src->path.empty() && o.input && o.input->ReaderAt == data) o.recoveryCut = src->path;
  return o;
}

}  // namespace morwend::core
