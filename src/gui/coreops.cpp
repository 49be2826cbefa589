#include "gui/coreops.h"

#include <filesystem>

#include "core/registry.h"
#include "core/text.h"
#include "core/utf8.h"

namespace morwend::gui {

namespace {

// One name segment made safe to create on any file system the user may copy to:
// reserved characters and controls become "_", trailing spaces and dots go, and the
// device names get a leading "_".
std::string windowsSafe(std::string_view seg) {
  std::string out;
  size_t i = 0;
  while (i < seg.size()) {
    char32_t c = core::nextRune(seg, i);
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
      out += '_';
    else
      core::appendRune(out, c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  std::string stem = core::lowerAscii(out.substr(0, out.find('.')));
  static const char* const devices[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                        "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                        "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (const char* d : devices)
    if (stem == d) return "_" + out;
  return out;
}

}  // namespace

std::string sanitizeName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string seg = s.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    for (char& c : seg)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    kept.push_back(windowsSafe(seg));
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

core::Error editable(const core::Opened& a, const std::string& path) {
  const core::Format* f = a.Chain.Format;
  if (!f || f->Single) return core::newError("a compressed file holds one file; it can't have files added or removed");
  if (!f->Write) return core::newError("Morwend can't write " + f->Name + " archives, so it can't change them");
  for (const core::Codec* c : a.Chain.Codecs)
    if (!c->NewWriter)
      return core::newError("Morwend can't write " + c->Name + " compression, so it can't change this archive");
  auto r = core::ResolveName(std::filesystem::path(path).filename().string());
  if (!r.OK || r.Format != f || r.Codecs.size() != a.Chain.Codecs.size())
    return core::newError(
        "this archive's name doesn't match its contents (a self-extracting or renamed archive), so Morwend can't "
        "rewrite it");
  for (size_t i = 0; i < r.Codecs.size(); i++)
    if (r.Codecs[i] != a.Chain.Codecs[i])
      return core::newError("this archive's name doesn't match its compression, so Morwend can't rewrite it");
  return {};
}

core::Result<std::vector<core::Version>> versionsOf(core::Opened& a) {
  if (a.Chain.Format && a.Chain.Format->Versions && a.Chain.Codecs.empty() && a.input)
    return a.Chain.Format->Versions(*a.input);
  core::Version v;
  v.Num = 1;
  return std::vector<core::Version>{v};
}

CoreOps defaultCoreOps() {
  CoreOps o;
  o.SanitizeName = sanitizeName;
  o.Extract = [](core::Opened&, const std::string&, const ExtractOptions&) {
    return Extracted{{}, {}, ErrNoExtraction};
  };
  o.ExtractSmart = [](core::Opened&, const std::string&, const std::string&, const ExtractOptions&) {
    return Extracted{{}, {}, ErrNoExtraction};
  };
  o.Editable = editable;
  o.Versions = versionsOf;
  o.RecoveryPercent = [](const std::string&) { return 0.0; };
  o.CheckRecovery = [](const std::string&, std::stop_token) { return core::Result<RecoveryReport>(RecoveryReport{}); };
  return o;
}

}  // namespace morwend::gui
