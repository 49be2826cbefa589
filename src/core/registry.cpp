#include "core/registry.h"

#include <algorithm>

#include "core/text.h"

namespace morwend::core {
namespace {

std::vector<const Format*>& formatList() {
  static std::vector<const Format*> v;
  return v;
}
std::vector<const Codec*>& codecList() {
  static std::vector<const Codec*> v;
  return v;
}

// A candidate extension matches when the lower-cased name ends with it (lower-cased)
// and it is strictly shorter than the name.
bool extMatches(std::string_view lowerName, std::string_view ext) {
  return ext.size() < lowerName.size() && lowerName.ends_with(lowerAscii(ext));
}

struct FormatMatch {
  const Format* format = nullptr;
  size_t len = 0;
};

FormatMatch matchFormatExt(std::string_view lowerName) {
  FormatMatch best;
  for (const Format* f : formatList()) {
    for (const FileType& t : f->Types) {
      if (t.Ext.size() > best.len && extMatches(lowerName, t.Ext)) best = {f, t.Ext.size()};
    }
  }
  return best;
}

struct CodecMatch {
  const Codec* codec = nullptr;
  bool tar = false;
  size_t len = 0;
};

CodecMatch matchCodecExt(std::string_view lowerName) {
  CodecMatch best;
  for (const Codec* c : codecList()) {
    for (const FileType& t : c->TarTypes) {
      if (t.Ext.size() > best.len && extMatches(lowerName, t.Ext)) best = {c, true, t.Ext.size()};
    }
    for (const FileType& t : c->Types) {
      if (t.Ext.size() > best.len && extMatches(lowerName, t.Ext)) best = {c, false, t.Ext.size()};
    }
  }
  return best;
}

}  // namespace

void RegisterFormat(const Format* f) { formatList().push_back(f); }
void RegisterCodec(const Codec* c) { codecList().push_back(c); }

std::vector<const Format*> Formats() {
  auto v = formatList();
  std::stable_sort(v.begin(), v.end(), [](const Format* a, const Format* b) { return a->Priority > b->Priority; });
  return v;
}

std::vector<const Codec*> Codecs() {
  auto v = codecList();
  std::stable_sort(v.begin(), v.end(), [](const Codec* a, const Codec* b) { return a->Priority > b->Priority; });
  return v;
}

const Format* FormatByID(std::string_view id) {
  for (const Format* f : formatList()) {
    if (f->ID == id) return f;
  }
  return nullptr;
}

const Codec* CodecByID(std::string_view id) {
  for (const Codec* c : codecList()) {
    if (c->ID == id) return c;
  }
  return nullptr;
}

Resolved ResolveName(std::string_view name) {
  std::string part = lowerAscii(name);
  Resolved r;
  for (int pass = 0; pass < 4; pass++) {
    if (FormatMatch fm = matchFormatExt(part); fm.format) {
      r.Format = fm.format;
      r.OK = true;
      return r;
    }
    CodecMatch cm = matchCodecExt(part);
    if (!cm.codec) break;
    // The last extension of the name is the outermost codec.
    r.Codecs.push_back(cm.codec);
    if (cm.tar) {
      r.Format = FormatByID("tar");
      r.OK = true;
      return r;
    }
    part.resize(part.size() - cm.len);
  }
  r.OK = !r.Codecs.empty();
  return r;
}

ReadOnlyType ReadOnlyExt(std::string_view name) {
  std::string lower = lowerAscii(name);
  for (const Format* f : formatList()) {
    for (const FileType& t : f->Types) {
      if (t.ReadOnly && std::string_view(lower).ends_with(t.Ext)) return {t.Desc, true};
    }
  }
  return {};
}

std::vector<TypeInfo> AllTypes() {
  const Format* tar = FormatByID("tar");
  std::vector<TypeInfo> rows;
  auto add = [&](TypeInfo row) {
    for (const TypeInfo& r : rows) {
      if (r.Ext == row.Ext) return;
    }
    rows.push_back(std::move(row));
  };
  for (const Format* f : formatList()) {
    for (const FileType& t : f->Types) {
      add({t.Ext, t.Desc, f->Name, f->Category, bool(f->Read), bool(f->Write) && !t.ReadOnly});
    }
  }
  for (const Codec* c : codecList()) {
    for (const FileType& t : c->Types) {
      add({t.Ext, t.Desc, c->Name, "Compressed stream", bool(c->NewReader), bool(c->NewWriter)});
    }
    if (!tar) continue;
    for (const FileType& t : c->TarTypes) {
      add({t.Ext, t.Desc, "TAR + " + c->Name, "Compressed tarball", true, bool(c->NewWriter)});
    }
    if (c->TarCommon) {
      for (const FileType& t : c->Types) {
        add({".tar" + t.Ext, "Tarball compressed with " + c->Name, "TAR + " + c->Name, "Compressed tarball", true,
             bool(c->NewWriter)});
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TypeInfo& a, const TypeInfo& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return a.Ext < b.Ext;
  });
  return rows;
}

std::string TrimExt(std::string_view name) {
  std::string lower = lowerAscii(name);
  size_t best = 0;
  for (const TypeInfo& row : AllTypes()) {
    if (row.Ext.size() > best && extMatches(lower, row.Ext)) best = row.Ext.size();
  }
  return std::string(name.substr(0, name.size() - best));
}

void resetRegistriesForTest() {
  formatList().clear();
  codecList().clear();
}

std::vector<const Format*> registeredFormatsForTest() { return formatList(); }

}  // namespace morwend::core
