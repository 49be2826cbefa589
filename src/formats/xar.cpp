#include "formats/xar.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "codecs/codecs.h"
#include "core/base64.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/text.h"
#include "formats/charset.h"
#include "formats/helpers.h"

namespace morwend::formats {

using core::Error;

namespace {

constexpr int64_t kHeaderSize = 28;
constexpr int64_t kMaxPackedToc = int64_t{1} << 28;
// Beyond the floor the inflated TOC may be this many times its packed size: real TOCs
// inflate five- to tenfold (a long list of near-identical entries somewhat more), zlib up
// to a thousandfold.
constexpr int64_t kTocRatio = 64;
constexpr int64_t kChecksumSlot = 20;  // SHA-1 of the compressed TOC, at heap offset 0

const Error errTocTooLarge = core::sentinel("xar: TOC too large");
const Error errChecksum = core::sentinel("xar: checksum mismatch");

uint64_t be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

void putBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One running digest of the OpenSSL message digests.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::vector<uint8_t> digest() {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

const EVP_MD* xarHash(std::string_view style) {
  std::string s = core::lowerAscii(style);
  if (s == "md5") return EVP_md5();
  if (s == "sha1") return EVP_sha1();
  if (s == "sha256") return EVP_sha256();
  if (s == "sha512") return EVP_sha512();
  return nullptr;
}

std::optional<int64_t> number(std::string_view s) {
  s = trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint32_t octal32(std::string_view s) {
  s = trimSpace(s);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The decoded bytes of one member, hashed as they pass when the TOC names a known hash.
// It owns every layer below it: the heap section, a read buffer and the decompressor.
class MemberReader final : public core::Reader {
 public:
  MemberReader(std::unique_ptr<core::Reader> section, std::unique_ptr<core::BufferedReader> buffer,
               std::unique_ptr<core::ReadCloser> decoder, std::shared_ptr<Hasher> hash)
      : section_(std::move(section)),
        buffer_(std::move(buffer)),
        decoder_(std::move(decoder)),
        hash_(std::move(hash)) {}
  ~MemberReader() override {
    if (decoder_) (void)decoder_->close();
  }
  core::IoResult read(std::span<uint8_t> buf) override {
    core::Reader& top = decoder_ ? static_cast<core::Reader&>(*decoder_) : *section_;
    auto res = top.read(buf);
    if (hash_ && res.n > 0) hash_->update(buf.first(static_cast<size_t>(res.n)));
    return res;
  }

 private:
  // Declared in the order they are built, so each outlives the layer above it.
  std::unique_ptr<core::Reader> section_;
  std::unique_ptr<core::BufferedReader> buffer_;
  std::unique_ptr<core::ReadCloser> decoder_;
  std::shared_ptr<Hasher> hash_;
};

struct MemberData {
  int64_t length = 0, offset = 0, size = 0;
  std::string encoding, sumStyle, sum;
};

core::Result<std::unique_ptr<core::ReadCloser>> openMember(const std::shared_ptr<core::ReaderAt>& src, int64_t fileSize,
                                                           int64_t heap, const MemberData& d) {
  if (d.offset < 0 || d.length < 0 || heap > fileSize || d.offset > fileSize - heap ||
      d.length > fileSize - heap - d.offset)
    return core::fail(core::newError("xar: member data out of range"));
  auto section = std::make_unique<core::SectionReader>(src, heap + d.offset, d.length);
  std::unique_ptr<core::BufferedReader> buffer;
  std::unique_ptr<core::ReadCloser> decoder;
  const std::string& enc = d.encoding;
  codecs::ReaderResult r;
  if (enc == "application/x-xz" || enc == "application/x-lzma") {
    buffer = std::make_unique<core::BufferedReader>(*section, 4096);
    r = enc == "application/x-xz" ? codecs::newXzReader(*buffer) : codecs::newLzmaReader(*buffer);
  } else if (enc == "application/zlib" || enc == "application/x-gzip") {
    r = codecs::newZlibReader(*section);
  } else if (enc == "application/x-bzip2") {
    r = codecs::newBzip2Reader(*section);
  } else if (enc.empty() || enc == "application/octet-stream") {
    r = std::unique_ptr<core::ReadCloser>();
  } else {
    return core::fail(core::newError(fmt::format("xar: unsupported encoding {}", enc)));
  }
  if (!r) return core::fail(r.error());
  decoder = std::move(*r);
  std::shared_ptr<Hasher> hash;
  if (const EVP_MD* md = xarHash(d.sumStyle)) hash = std::make_shared<Hasher>(md);
  auto reader = std::make_unique<MemberReader>(std::move(section), std::move(buffer), std::move(decoder), hash);
  if (!hash) return verifyClose(std::move(reader), nullptr);
  std::string want = core::lowerAscii(trimSpace(d.sum));
  return verifyClose(std::move(reader),
                     [hash, want]() -> Error { return hex(hash->digest()) == want ? Error() : errChecksum; });
}

}  // namespace

std::string xarName(std::string_view text, std::string_view enctype) {
  if (enctype != "base64") return std::string(text);
  auto raw = core::base64Decode(trimSpace(text), false);
  if (!raw) return std::string(text);
  return decodeName(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

Error readXarLimited(const core::Input& in, const core::WalkFunc& fn, int64_t tocLimit, int64_t tocFloor) {
  std::array<uint8_t, kHeaderSize> hdr{};
  auto got = core::readFullAt(*in.ReaderAt, hdr, 0);
  if (got.err) return got.err;
  int64_t headerSize = static_cast<int64_t>(be(std::span(hdr).subspan(4, 2)));
  int64_t packed = static_cast<int64_t>(be(std::span(hdr).subspan(8, 8)));
  if (packed > kMaxPackedToc) return errTocTooLarge;

  core::SectionReader tocSection(in.ReaderAt, headerSize, std::max<int64_t>(packed, 0));
  auto inflater = codecs::newZlibReader(tocSection);
  if (!inflater) return core::wrap(inflater.error(), "xar TOC");
  int64_t limit = std::min(tocLimit, std::max(tocFloor, std::max<int64_t>(packed, 0) * kTocRatio));
  auto xml = core::readAll(**inflater, limit);
  (void)(*inflater)->close();
  if (!xml) return core::wrap(xml.error(), "xar TOC");

  pugi::xml_document doc;
  auto parsed = doc.load_buffer_inplace(xml->data(), xml->size());
  if (!parsed) return core::wrap(core::newError(parsed.description()), "xar TOC");
  pugi::xml_node toc = doc.child("xar").child("toc");
  if (!toc) return core::wrap(core::newError("no toc element"), "xar TOC");

  int64_t heap = headerSize + packed;
  int64_t fileSize = in.Size;
  // Nesting is as deep as the TOC says: walk it on a stack of our own, one frame per
  // open folder, holding where its next sibling is and how long its parent's path was.
  struct Frame {
    pugi::xml_node next;
    size_t parentLen;
  };
  std::vector<Frame> stack{{toc.child("file"), 0}};
  // The path of each file element by its id, for the hard links that name it.
  std::map<std::string, std::string> fileIds;
  struct PendingLink {
    core::Entry e;
    std::string id;
  };
  std::vector<PendingLink> pending;
  std::string path;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.next) {
      stack.pop_back();
      continue;
    }
    pugi::xml_node f = top.next;
    top.next = f.next_sibling("file");
    path.resize(top.parentLen);
    pugi::xml_node nameEl = f.child("name");
    std::string name = xarName(nameEl.text().get(), nameEl.attribute("enctype").value());
    if (!path.empty()) path += '/';
    path += name;

    core::Entry e;
    e.Name = path;
    e.Size = 0;
    e.Packed = -1;
    e.Mode = unixMode(octal32(f.child("mode").text().get())).Mode;
    if (auto t = core::Time::parse(trimSpace(f.child("mtime").text().get()))) e.ModTime = *t;
    pugi::xml_node typeEl = f.child("type");
    std::string_view type = typeEl.text().get();
    std::string_view linkId = typeEl.attribute("link").value();
    if (type == "hardlink" && !f.child("data") && !linkId.empty() && linkId != "original") {
      // A further name of a file stored elsewhere in the archive, named by its id: a
      // hard link to it, resolved once the walk has seen that element.
      e.Type = core::EntryType::Hardlink;
      if (auto it = fileIds.find(std::string(linkId)); it != fileIds.end()) {
        e.Link = it->second;
      } else {
        pending.push_back({std::move(e), std::string(linkId)});
        stack.push_back({f.child("file"), path.size()});
        continue;
      }
    } else if (type == "directory") {
      e.Type = core::EntryType::Dir;
    } else if (type == "symlink") {
      e.Type = core::EntryType::Symlink;
      e.Link = f.child("link").text().get();
    } else if (pugi::xml_node data = f.child("data")) {
      MemberData d;
      d.length = number(data.child("length").text().get()).value_or(0);
      d.offset = number(data.child("offset").text().get()).value_or(0);
      d.size = number(data.child("size").text().get()).value_or(0);
      d.encoding = data.child("encoding").attribute("style").value();
      pugi::xml_node sum = data.child("extracted-checksum");
      d.sumStyle = sum.attribute("style").value();
      d.sum = sum.text().get();
      e.Size = d.size;
      e.Packed = d.length;
      e.Open = [src = in.ReaderAt, fileSize, heap, d] { return openMember(src, fileSize, heap, d); };
    } else {
      e.Open = bytesOpener({});
    }
    if (e.Type == core::EntryType::File) fileIds.emplace(f.attribute("id").value(), path);
    if (Error err = fn(e)) return err;
    stack.push_back({f.child("file"), path.size()});
  }
  // Links to an element further on; one whose file never came is an empty file.
  for (auto& [e, id] : pending) {
    if (auto it = fileIds.find(id); it != fileIds.end()) {
      e.Link = it->second;
    } else {
      e.Type = core::EntryType::File;
      e.Open = bytesOpener({});
    }
    if (Error err = fn(e)) return err;
  }
  return {};
}

Error readXar(const core::Input& in, const core::WalkFunc& fn) { return readXarLimited(in, fn, kXarTocLimit); }

namespace {

// A writer that digests what passes through it.
class HashingWriter final : public core::Writer {
 public:
  HashingWriter(core::Writer& w, const EVP_MD* md) : w_(w), hash(md) {}
  core::IoResult write(std::span<const uint8_t> b) override {
    auto res = w_.write(b);
    if (res.n > 0) hash.update(b.first(static_cast<size_t>(res.n)));
    return res;
  }
  core::Writer& w_;
  Hasher hash;
};

struct XarData {
  int64_t length = 0, offset = 0, size = 0;
  std::string extracted, archived;
};

struct Node {
  int64_t id = 0;
  std::string name, type, link, mode, mtime;
  std::optional<XarData> data;
  std::map<std::string, Node*> byName;
  std::vector<std::unique_ptr<Node>> children;  // in order of creation
};

std::string escape(std::string_view s, bool attr) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attr ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

// The TOC text, one element per line, indented one space per level. The tree is as
// deep as the names given, so it is written from a stack rather than by recursion.
class TocText {
 public:
  void open(int depth, std::string_view tag, std::string_view attrs = {}) {
    line(depth, fmt::format("<{}{}>", tag, attrs));
  }
  void close(int depth, std::string_view tag) { line(depth, fmt::format("</{}>", tag)); }
  void leaf(int depth, std::string_view tag, std::string_view text, std::string_view attrs = {}) {
    line(depth, fmt::format("<{}{}>{}</{}>", tag, attrs, escape(text, false), tag));
  }
  std::string text;

 private:
  void line(int depth, const std::string& s) {
    text += '\n';
    text.append(static_cast<size_t>(depth), ' ');
    text += s;
  }
};

std::string styleAttr(std::string_view style) { return fmt::format(" style=\"{}\"", escape(style, true)); }

void writeFileOpen(TocText& t, int d, const Node& n) {
  t.open(d, "file", fmt::format(" id=\"{}\"", n.id));
  t.leaf(d + 1, "name", n.name);
  t.leaf(d + 1, "type", n.type);
  if (n.type == "symlink") t.leaf(d + 1, "link", n.link, " type=\"file\"");
  if (!n.mode.empty()) t.leaf(d + 1, "mode", n.mode);
  if (!n.mtime.empty()) t.leaf(d + 1, "mtime", n.mtime);
  if (n.data) {
    const XarData& x = *n.data;
    t.open(d + 1, "data");
    t.leaf(d + 2, "length", std::to_string(x.length));
    t.leaf(d + 2, "offset", std::to_string(x.offset));
    t.leaf(d + 2, "size", std::to_string(x.size));
    t.leaf(d + 2, "encoding", "", styleAttr("application/x-gzip"));
    t.leaf(d + 2, "extracted-checksum", x.extracted, styleAttr("sha1"));
    t.leaf(d + 2, "archived-checksum", x.archived, styleAttr("sha1"));
    t.close(d + 1, "data");
  }
}

std::string tocXml(const Node& root, const core::Time& now) {
  TocText t;
  t.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  t.open(0, "xar");
  t.open(1, "toc");
  t.open(2, "checksum", styleAttr("sha1"));
  t.leaf(3, "offset", "0");
  t.leaf(3, "size", std::to_string(kChecksumSlot));
  t.close(2, "checksum");
  core::Time c = now.utc();
  c.nsec = 0;
  t.leaf(2, "creation-time", c.rfc3339());
  struct Frame {
    const Node* node;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    int depth = static_cast<int>(stack.size()) + 1;  // of the children
    if (top.next == top.node->children.size()) {
      if (stack.size() > 1) t.close(depth - 1, "file");
      stack.pop_back();
      continue;
    }
    const Node& child = *top.node->children[top.next++];
    writeFileOpen(t, depth, child);
    stack.push_back({&child, 0});
  }
  t.close(1, "toc");
  t.close(0, "xar");
  return t.text;
}

// The member's data through SHA-1 and zlib into the heap; gives its "data" element.
core::Result<XarData> packMember(core::CountingWriter& heap, const core::SrcEntry& e, const core::Options& opts) {
  auto src = openSrc(e);
  if (!src) return core::fail(src.error());
  XarData x;
  x.offset = heap.count;
  HashingWriter archived(heap, EVP_sha1());
  core::Options zo;
  zo.Level = opts.Level;
  auto z = codecs::newZlibWriter(archived, zo);
  if (!z) {
    (void)(*src)->close();
    return core::fail(z.error());
  }
  HashingWriter extracted(**z, EVP_sha1());
  auto copied = core::copy(extracted, **src);
  (void)(*src)->close();
  Error err = copied.err;
  if (Error ce = (*z)->close(); !err) err = ce;
  if (err) return core::fail(err);
  x.size = copied.n;
  x.length = heap.count - x.offset;
  x.extracted = hex(extracted.hash.digest());
  x.archived = hex(archived.hash.digest());
  return x;
}

}  // namespace

Error writeXar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts) {
  auto tmp = tempFile();
  if (!tmp) return tmp.error();
  core::ScopeGuard cleanup(tmp->Cleanup);
  core::CountingWriter heap(tmp->File.get());
  std::vector<uint8_t> slot(kChecksumSlot, 0);
  if (Error e = core::writeAll(heap, slot)) return e;

  Node root;
  int64_t nextID = 1;
  for (const auto& e : items) {
    std::vector<std::string_view> parts;
    std::string_view rest = e.Name;
    while (!rest.empty()) {
      size_t k = rest.find('/');
      std::string_view part = rest.substr(0, k);
      if (!part.empty()) parts.push_back(part);
      rest = k == std::string_view::npos ? std::string_view() : rest.substr(k + 1);
    }
    if (parts.empty()) continue;
    Node* at = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string key(parts[i]);
      auto found = at->byName.find(key);
      if (found != at->byName.end()) {
        at = found->second;
        continue;
      }
      auto n = std::make_unique<Node>();
      n->id = nextID++;
      n->name = key;
      if (i + 1 < parts.size()) {
        n->type = "directory";
        n->mode = "0755";
      } else {
        n->type = e.Type == core::EntryType::Dir       ? "directory"
                  : e.Type == core::EntryType::Symlink ? "symlink"
                                                       : "file";
        n->link = e.Link;
        n->mode = fmt::format("{:04o}", e.Mode & core::mode::Perm);
        if (e.ModTime.set) {
          core::Time t = e.ModTime.utc();
          t.nsec = 0;
          n->mtime = t.rfc3339();
        }
      }
      Node* raw = n.get();
      at->byName.emplace(key, raw);
      at->children.push_back(std::move(n));
      at = raw;
    }
    if (e.Type == core::EntryType::File) {
      auto x = packMember(heap, e, opts);
      if (!x) return x.error();
      at->data = std::move(*x);
    }
  }

  std::string xml = tocXml(root, core::Time::now());
  core::VectorWriter packedToc;
  {
    core::Options zo;
    zo.Level = 9;
    auto z = codecs::newZlibWriter(packedToc, zo);
    if (!z) return z.error();
    if (Error e = core::writeAll(**z, xml)) return e;
    if (Error e = (*z)->close()) return e;
  }
  Hasher tocSum(EVP_sha1());
  tocSum.update(packedToc.data);

  std::vector<uint8_t> head = {'x', 'a', 'r', '!'};
  putBE(head, kHeaderSize, 2);
  putBE(head, 1, 2);
  putBE(head, packedToc.data.size(), 8);
  putBE(head, xml.size(), 8);
  putBE(head, 1, 4);
  if (Error e = core::writeAll(dst, head)) return e;
  if (Error e = core::writeAll(dst, packedToc.data)) return e;
  if (Error e = core::writeAll(dst, tocSum.digest())) return e;
  core::SectionReader rest(tmp->File, kChecksumSlot, heap.count - kChecksumSlot);
  return core::copy(dst, rest).err;
}

void registerXar() {
  static const core::Format xar = [] {
    core::Format f;
    f.ID = "xar";
    f.Name = "XAR";
    f.Category = "Archive";
    f.Types = {ft(".xar", "eXtensible ARchive"), ft(".pkg", "macOS flat installer package (XAR)"),
               ft(".xip", "Apple signed archive (XAR)"), ft(".safariextz", "Safari extension (XAR)")};
    f.Magic = prefix("xar!");
    f.Priority = 40;
    f.Read = readXar;
    f.Write = writeXar;
    return f;
  }();
  core::RegisterFormat(&xar);
}

}  // namespace morwend::formats
