#include "gui/integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>

#include "core/registry.h"
#include "core/text.h"
#include "gui/webfiles.h"
#include "platform/desktop.h"

namespace morwend::gui {

namespace {

namespace fs = std::filesystem;

const char* const kExcluded[] = {
    ".docx", ".xlsx", ".pptx", ".odt", ".ods",  ".odp",   ".epub", ".jar", ".apk",  ".xpi",  ".exe",  ".msi", ".deb",
    ".rpm",  ".iso",  ".img",  ".dmg", ".vsix", ".nupkg", ".whl",  ".crx", ".appx", ".msix", ".ipa",  ".war", ".ear",
    ".cbz",  ".cbr",  ".uu",   ".uue", ".b64",  ".hqx",   ".xxe",  ".ync", ".yenc", ".mbox", ".warc", ".a",   ".ar"};

// Documents, comic books, packages and other programs' files that are containers
// underneath: Morwend is offered for them under Open with, but never made their default.
// .bin is mostly firmware and disc images: only files with MacBinary's header have its type.
const char* const kOfferOnly[] = {".3mf", ".as",  ".bin", ".cb7",  ".cbt",  ".cdr", ".doc", ".kmz",
                                  ".msg", ".ova", ".ppt", ".snap", ".udeb", ".xls", ".xps"};

const char kDesktopId[] = "morwend.desktop";
const char kOwnType[] = "application/x-morwend";

struct MenuEntry {
  const char* label;
  const char* verb;
};
const MenuEntry kArchiveMenu[] = {{"Open with Morwend", "open"},
                                  {"Extract here", "extract-here"},
                                  {"Extract to a folder", "extract-folder"},
                                  {"Test archive", "test"}};
const MenuEntry kFilesMenu[] = {{"Add to archive\u2026", "add"},
                                {"Compress to .morwend", "compress-morwend"},
                                {"Compress to .zip", "compress-zip"},
                                {"Compress to .7z", "compress-7z"},
                                {"Compress and email", "email"}};

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The type the program's MIME package gives an extension that the system's database
// has no usable type for, by the name that format goes by, and the format's own
// signatures where it has them (not one it shares with another format).
//
// One test of a signature: the bytes at the offset, masked where a mask is given, equal
// the value; when tests sit under it, one of them must hold as well. A type's magic is a
// list of such tests, any of which gives the type.
struct Match {
  int offset;
  std::string value;  // with the database's escapes
  const char* type = "string";
  std::string mask{};
  std::vector<Match> any{};
};
using Magic = std::vector<Match>;
struct PackageType {
  const char* ext;
  const char* type;
  Magic magic;
  // The extension is common on files that aren't archives of the format (firmware and
  // disc images are .bin too): the package gives it no glob, so only a file that has
  // the signature gets the type, whatever the system knows of the type already.
  bool magicOnly = false;
};

std::string hexByte(unsigned v) {
  const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[v >> 4 & 15] + digits[v & 15];
}

// The byte at the offset is at least low (1 to 255): a masked test for each aligned run
// of values that makes up low to 255.
Magic byteAtLeast(int offset, unsigned low, const Magic& under = {}) {
  Magic out;
  for (unsigned v = low; v <= 255;) {
    unsigned run = 1;
    while (v % (run * 2) == 0 && v + run * 2 <= 256) run *= 2;
    out.push_back({offset, hexByte(v), "byte", hexByte(255 & ~(run - 1)), under});
    v += run;
  }
  return out;
}

// What the MacBinary reader accepts, as far as bytes at fixed places tell: zeros at 0,
// 74 and 82, a name of at most 63 bytes and forks below 2 GiB; then MacBinary III's
// "mBIN", or a version of 129 or more as the writer's or the one needed to read it (II
// and III; the header's CRC, which the reader checks too, is out of reach here), or
// MacBinary I's nothing at all from 99 to the header's end with a name that starts
// with a printable byte (the reader also checks the file's length against the forks').
Magic macBinaryMagic() {
  std::string zeros;
  for (int i = 99; i < 128; i++) zeros += "\\x00";
  Magic kinds{{102, "mBIN"}};
  for (int at : {122, 123})
    for (auto& m : byteAtLeast(at, 129)) kinds.push_back(m);
  kinds.push_back({99, zeros, "string", "", byteAtLeast(2, 0x20)});
  Match m{1, "0", "byte", "0xc0", kinds};
  for (int at : {87, 83}) m = {at, "0", "byte", "0x80", {m}};
  for (int at : {82, 74, 0}) m = {at, "0", "byte", "", {m}};
  return {m};
}

const PackageType kPackageTypes[] = {
    {".aab", "application/zip", {}},
    {".aar", "application/zip", {}},
    {".egg", "application/zip", {}},
    {".arc", "application/x-arc", {}},
    {".ark", "application/x-arc", {}},
    {".base64", "application/x-base64", {}},
    {".bin", "application/x-macbinary", macBinaryMagic(), true},
    {".macbin", "application/x-macbinary", {}},
    {".br", "application/x-brotli", {}},
    {".ipk", "application/x-ipk", {}},
    {".lib", "application/x-static-library", {}},
    {".lzs", "application/x-larc", {{2, "-lzs-"}, {2, "-lz4-"}, {2, "-lz5-"}}},
    {".msg", "application/vnd.ms-outlook", {}},
    {".msm", "application/x-ms-merge-module", {}},
    {".msp", "application/x-ms-installer-patch", {}},
    {".msu", "application/vnd.ms-cab-compressed", {}},
    {".r00", "application/vnd.rar", {}},
    {".s2", "application/x-s2-compressed", {{0, "\\xff\\x06\\x00\\x00S2sTwO"}}},
    {".safariextz", "application/x-xar", {}},
    {".xip", "application/x-xar", {}},
    {".snappy", "application/x-snappy-framed", {{0, "\\xff\\x06\\x00\\x00sNaPpY"}}},
    {".sz", "application/x-snappy-framed", {{0, "\\xff\\x06\\x00\\x00sNaPpY"}}},
    {".srpm", "application/x-source-rpm", {}},
    {".tlz4", "application/x-lz4-compressed-tar", {}},
    {".tz", "application/x-tarz", {}},
    {".udeb", "application/x-udeb", {}},
    {".zpaq", "application/x-zpaq", {{0, "7kSt"}, {0, "zPQ"}}},
};

// One extension with the MIME types its files have once the program's package is in.
struct ArchiveType {
  std::string ext;
  std::vector<std::string> mimes;
};

// A type the package declares: globs for the extensions that need it, and, for a type
// the system doesn't know at all or one that an extension reaches by magic alone, its
// comment and magic.
struct Declared {
  std::string type, comment;
  std::vector<std::string> exts;
  bool outweigh = false;  // the system has a glob of its own for one of them
  Magic magic;
};

struct MimePlan {
  std::vector<ArchiveType> types;
  std::vector<Declared> declared;
};

// Decided from the system's databases alone (the data folders, not the data home the
// package goes to), so a second registration declares what the first did. A type the
// system gives an excluded extension too is no use: naming it would offer the program
// for that extension as well (.udeb shares the Debian package type with .deb).
MimePlan mimePlan() {
  auto dirs = platform::dataDirs();
  auto globs = platform::globMimeTypes(dirs);
  auto known = platform::knownMimeTypes(dirs);
  std::set<std::string> excludedTypes;
  for (const char* ext : kExcluded)
    if (auto it = globs.find(ext); it != globs.end()) excludedTypes.insert(it->second.begin(), it->second.end());
  auto usable = [&](const std::string& m) {
    return m != "application/octet-stream" && m != kOwnType && !excludedTypes.count(m);
  };
  auto rows = core::AllTypes();
  auto rowOf = [&](const std::string& ext) -> const core::TypeInfo* {
    for (const auto& r : rows)
      if (lower(r.Ext) == ext) return &r;
    return nullptr;
  };
  MimePlan plan;
  auto declare = [&](const std::string& ext, const std::string& type, const Magic& magic, bool magicOnly) {
    auto it = std::find_if(plan.declared.begin(), plan.declared.end(), [&](auto& d) { return d.type == type; });
    if (it == plan.declared.end()) {
      Declared d{type, {}, {}, false, {}};
      if (!known.count(type)) {
        const core::TypeInfo* row = rowOf(ext);
        d.comment = row ? row->Desc : ext.substr(1) + " file";
        d.magic = magic;
      }
      plan.declared.push_back(std::move(d));
      it = plan.declared.end() - 1;
    }
    if (magicOnly) {
      // The signature is the extension's only road to the type, known to the system or not.
      if (it->magic.empty()) it->magic = magic;
      return;
    }
    it->exts.push_back(ext);
    it->outweigh = it->outweigh || globs.count(ext);
  };
  for (const auto& ext : associated(rows)) {
    ArchiveType t{ext, {}};
    if (ext == ".morwend") t.mimes.push_back(kOwnType);
    if (auto it = globs.find(ext); it != globs.end())
      for (const auto& m : it->second)
        if (usable(m)) t.mimes.push_back(m);
    if (t.mimes.empty() && ext != ".morwend") {
      // Another name of the same format that the system knows (.gzip as .gz), else the
      // type the format goes by, else one of the program's own.
      std::string type;
      Magic magic;
      bool magicOnly = false;
      const core::TypeInfo* row = rowOf(ext);
      for (const auto& r : rows) {
        auto it = globs.find(lower(r.Ext));
        if (!row || r.Engine != row->Engine || r.Desc != row->Desc || it == globs.end()) continue;
        for (const auto& m : it->second)
          if (type.empty() && usable(m)) type = m;
      }
      for (const auto& k : kPackageTypes)
        if (type.empty() && ext == k.ext && usable(k.type)) {
          type = k.type;
          magic = k.magic;
          magicOnly = k.magicOnly;
        }
      if (type.empty()) {
        type = "application/x-morwend-" + ext.substr(1);
        std::replace(type.begin(), type.end(), '.', '-');
      }
      declare(ext, type, magic, magicOnly);
      t.mimes.push_back(type);
    }
    plan.types.push_back(std::move(t));
  }
  return plan;
}

std::vector<ArchiveType> archiveTypes() { return mimePlan().types; }

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A test and the tests under it, as nested match elements.
std::string magicXml(const Match& m, size_t indent) {
  std::string pad(indent, ' ');
  std::string x = pad + "<match type=\"" + m.type + "\" offset=\"" + std::to_string(m.offset) + "\" value=\"" +
                  xmlText(m.value) + "\"" + (m.mask.empty() ? "" : " mask=\"" + m.mask + "\"");
  if (m.any.empty()) return x + "/>\n";
  x += ">\n";
  for (const auto& under : m.any) x += magicXml(under, indent + 2);
  return x + pad + "</match>\n";
}

// The package: the own type with its magic, and a type for each extension read here
// that the system's database lacks.
std::string mimePackage() {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"application/x-morwend\">\n"
      "    <comment>Morwend archive</comment>\n"
      "    <generic-icon name=\"package-x-generic\"/>\n"
      "    <magic priority=\"60\">\n"
      "      <match type=\"string\" offset=\"0\" value=\"MORWEND\\x1a\"/>\n"
      "    </magic>\n"
      "    <glob pattern=\"*.morwend\"/>\n"
      "  </mime-type>\n";
  for (const auto& d : mimePlan().declared) {
    x += "  <mime-type type=\"" + xmlText(d.type) + "\">\n";
    if (!d.comment.empty()) {
      x += "    <comment>" + xmlText(d.comment) + "</comment>\n";
      x += "    <generic-icon name=\"package-x-generic\"/>\n";
    }
    if (!d.magic.empty()) {
      x += "    <magic priority=\"50\">\n";
      for (const auto& m : d.magic) x += magicXml(m, 6);
      x += "    </magic>\n";
    }
    // Above the system's own glob for the extension, where it has one.
    for (const auto& ext : d.exts)
      x += "    <glob pattern=\"*" + xmlText(ext) + "\"" + (d.outweigh ? " weight=\"60\"" : "") + "/>\n";
    x += "  </mime-type>\n";
  }
  return x + "</mime-info>\n";
}

bool offerOnly(const std::string& ext) {
  return std::find(std::begin(kOfferOnly), std::end(kOfferOnly), ext) != std::end(kOfferOnly);
}

// The types the desktop entry and the archive menus name, each once, the own type first.
// For the defaults, a type that an offered-only extension has is left out even where
// another extension has it too: a MacBinary file named .bin has the type of .macbin.
std::vector<std::string> mimeList(const std::vector<ArchiveType>& types, bool forDefaults) {
  std::set<std::string> offered;
  if (forDefaults)
    for (const auto& t : types)
      if (offerOnly(t.ext)) offered.insert(t.mimes.begin(), t.mimes.end());
  std::vector<std::string> out{kOwnType};
  for (const auto& t : types)
    for (const auto& m : t.mimes)
      if (!offered.count(m) && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ";";
  return out;
}

// A path for sh: in single quotes.
std::string shQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct IntegrationFile {
  std::string path;  // below the data home
  std::string content;
  unsigned mode = 0644;
};

std::string nautilusScript(const char* label) { return std::string("nautilus/scripts/Morwend/") + label; }
std::string nemoAction(const char* verb) { return std::string("nemo/actions/morwend-") + verb + ".nemo_action"; }

const char kDesktopEntry[] = "applications/morwend.desktop";
const char kMimePackage[] = "mime/packages/morwend.xml";
const char kIcon[] = "icons/hicolor/scalable/apps/morwend.svg";
const char kArchiveServiceMenu[] = "kio/servicemenus/morwend-archive.desktop";
const char kFilesServiceMenu[] = "kio/servicemenus/morwend-files.desktop";

// The desktop entry's note that registering made the folder's mimeinfo.cache, which was
// not there before: removing the integration removes it then, and only then.
const char kMadeCacheKey[] = "X-Morwend-Made-Cache=true";

bool entrySaysMadeCache(const std::string& data) {
  std::ifstream entry(data + "/" + kDesktopEntry);
  for (std::string line; std::getline(entry, line);)
    if (line == kMadeCacheKey) return true;
  return false;
}

// Every file the integration consists of; the contents only when exe is given.
std::vector<IntegrationFile> integrationFiles(const std::string& exe, bool madeCache = false) {
  std::vector<IntegrationFile> files;
  bool content = !exe.empty();
  std::string mimes, dexe = platform::desktopExecArg(exe), nexe = platform::shellExecArg(exe);
  if (content) mimes = joined(mimeList(archiveTypes(), false));
  auto actions = [&](std::span<const MenuEntry> menu) {
    std::string out;
    for (const auto& e : menu)
      out += std::string("\n[Desktop Action ") + e.verb + "]\nName=" + e.label + "\nExec=" + dexe + " --shell " +
             e.verb + " %F\n";
    return out;
  };
  auto verbs = [](std::span<const MenuEntry> menu) {
    std::string out;
    for (const auto& e : menu) out += std::string(e.verb) + ";";
    return out;
  };

  files.push_back({kDesktopEntry, content ? "[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Morwend\n"
                                            "GenericName=Archive manager\n"
                                            "Comment=Opens and creates archives in over 130 formats.\n"
                                            "Icon=morwend\n"
                                            "Exec=" +
                                                dexe +
                                                " %F\n"
                                                "Terminal=false\n"
                                                "Categories=Utility;Archiving;Compression;\n"
                                                "MimeType=" +
                                                mimes + "\n" + (madeCache ? std::string(kMadeCacheKey) + "\n" : "")
                                          : ""});
  files.push_back({kMimePackage, content ? mimePackage() : ""});
  const WebFile* icon = findWebFile("icon.svg");
  files.push_back({kIcon, icon ? std::string(icon->data.begin(), icon->data.end()) : std::string()});
  // Dolphin: one submenu per menu; files in the user's folder must be executable.
  auto serviceMenu = [&](const std::string& types, std::span<const MenuEntry> menu) {
    return content ? "[Desktop Entry]\n"
                     "Type=Service\n"
                     "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                     "MimeType=" + types + "\n"
                     "X-KDE-Submenu=Morwend\n"
                     "Icon=morwend\n"
                     "Actions=" + verbs(menu) + "\n" + actions(menu)
                   : std::string();
  };
  files.push_back({kArchiveServiceMenu, serviceMenu(mimes, kArchiveMenu), 0755});
  files.push_back({kFilesServiceMenu, serviceMenu("all/all;", kFilesMenu), 0755});
  // Nautilus: scripts named by their labels in a "Morwend" submenu, started with the
  // selected paths as arguments. Nautilus shows scripts on every selection.
  for (auto menu : {std::span<const MenuEntry>(kArchiveMenu), std::span<const MenuEntry>(kFilesMenu)})
    for (const auto& e : menu)
      files.push_back({nautilusScript(e.label),
                       content ? "#!/bin/sh\nexec " + shQuote(exe) + " --shell " + e.verb + " \"$@\"\n" : "", 0755});
  // Nemo: actions whose %F becomes the selected paths, each in single quotes.
  auto nemo = [&](const MenuEntry& e, const std::string& condition) {
    return content ? std::string("[Nemo Action]\nName=") + e.label +
                         "\nComment=Morwend\n"
                         "Exec=" + nexe + " --shell " + e.verb + " %F\n"
                         "Icon-Name=morwend\n"
                         "Selection=notnone\n" + condition + "\nQuote=single\n"
                   : std::string();
  };
  for (const auto& e : kArchiveMenu) files.push_back({nemoAction(e.verb), nemo(e, "Mimetypes=" + mimes)});
  for (const auto& e : kFilesMenu) files.push_back({nemoAction(e.verb), nemo(e, "Extensions=any;")});
  return files;
}

bool hasFiles(const std::string& dir, const std::string& suffix) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().ends_with(suffix)) return true;
  return false;
}

// Registering notes the folders it made (missing before) in the program's own data
// folder; removing the integration takes out those, when empty, and no others: the
// folders a user had stay, empty or not.
const char kMadeFolders[] = "morwend/desktop-folders";
const char kMadeFoldersHead[] = "# Folders that registering Morwend made, removed when empty on unregistering";

// The folders that writing the file makes: its missing ancestors.
std::vector<std::string> missingFolders(const std::string& file) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::path dir = fs::path(file).lexically_normal().parent_path();
       dir.has_relative_path() && !fs::exists(dir, ec) && !ec; dir = dir.parent_path())
    out.push_back(dir.string());
  return out;
}

std::set<std::string> subfolders(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.insert(it->path().lexically_normal().string());
  return out;
}

// The record's folders: none when there is no record (an older version registered).
std::set<std::string> madeFolders(const std::string& data) {
  std::set<std::string> out;
  std::ifstream in(data + "/" + kMadeFolders, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("/")) out.insert(platform::keyfileText(line));
  return out;
}

// The record written whole; its own folder, when it makes it, is private like the rest
// of the program's data folder (the vault's key lives there).
core::Error writeMadeFolders(const std::string& data, const std::set<std::string>& folders) {
  std::string path = data + "/" + kMadeFolders, dir = fs::path(path).parent_path().string();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(data, ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::osError("mkdir", dir);
  }
  std::string text = std::string(kMadeFoldersHead) + "\n";
  for (const auto& f : folders) text += platform::keyfileString(f) + "\n";
  return platform::replaceFile(path, text, 0600);
}

// Removes the recorded folders that are empty, deepest first, so that a parent empties
// once its children went.
void removeMadeFolders(const std::set<std::string>& folders) {
  std::vector<std::string> order(folders.begin(), folders.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(order.begin(), order.end(), [&](auto& a, auto& b) { return depth(a) > depth(b); });
  for (const auto& dir : order) (void)::rmdir(dir.c_str());
}

// What update-mime-database makes in a folder of the MIME database.
const char* const kMimeGenerated[] = {"aliases", "generic-icons", "globs",     "globs2",  "icons",       "magic",
                                      "mime.cache", "subclasses", "treemagic", "types",  "version", "XMLnamespaces"};

void refreshMime(const std::string& data) {
  std::string mime = data + "/mime";
  std::error_code ec;
  fs::remove(mime + "/application/x-morwend.xml", ec);
  if (hasFiles(mime + "/packages", ".xml")) {
    platform::runIfPresent({"update-mime-database", mime});
    return;
  }
  // No package left: the database made from none goes, with the file of each type that
  // it wrote into the media folders (which says it was made).
  for (const char* f : kMimeGenerated) fs::remove(mime + "/" + f, ec);
  std::vector<fs::path> media;
  for (fs::directory_iterator it(mime, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && it->path().filename() != "packages") media.push_back(it->path());
  for (const auto& dir : media) {
    std::vector<fs::path> made;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      std::string head(512, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (it->path().extension() == ".xml" &&
          head.find("Created automatically by update-mime-database") != std::string::npos)
        made.push_back(it->path());
    }
    for (const auto& f : made) fs::remove(f, ec);
  }
}

// The folder as it was before registering: the cache goes when registering made it, and
// one that was there before is brought up to date without the entry.
void refreshApplications(const std::string& data, bool madeCache) {
  std::string apps = data + "/applications", cache = apps + "/mimeinfo.cache";
  std::error_code ec;
  if (madeCache)
    fs::remove(cache, ec);
  else if (fs::exists(cache, ec))
    platform::runIfPresent({"update-desktop-database", apps});
}

}  // namespace

std::vector<std::string> associated(const std::vector<core::TypeInfo>& types) {
  std::vector<std::string> out;
  std::set<std::string> seen(std::begin(kExcluded), std::end(kExcluded));
  for (const auto& t : types) {
    if (!t.CanRead) continue;
    std::string ext = lower(t.Ext);
    if (seen.insert(ext).second) out.push_back(ext);
  }
  return out;
}

core::Error Register(const std::string& given) {
  std::error_code ec;
  std::string exe = fs::absolute(given, ec).lexically_normal().string();
  if (ec || given.empty()) return core::newError("can't make the program's path absolute: " + ec.message());
  // GLib checks that an entry's program exists before it expands the Exec's %% into %,
  // so such a path would hide the whole entry.
  if (exe.find('%') != std::string::npos)
    return core::newError(core::quote(exe) +
                          " can't be registered: desktop entries can't name a program whose path holds %");
  std::string data = platform::dataHome();
  bool madeCache = !fs::exists(data + "/applications/mimeinfo.cache", ec) || entrySaysMadeCache(data);
  auto files = integrationFiles(exe, madeCache);
  // Noted before anything is made, so that an interrupted registration's folders are
  // known too; what an earlier registration made stays noted.
  auto made = madeFolders(data);
  for (const auto& f : files)
    for (auto& dir : missingFolders(data + "/" + f.path)) made.insert(dir);
  for (auto& dir : missingFolders(data + "/" + kMadeFolders)) made.insert(dir);
  if (auto err = writeMadeFolders(data, made)) return err;
  auto mimeBefore = subfolders(data + "/mime");

  core::Error failed;
  for (const auto& f : files)
    if ((failed = platform::replaceFile(data + "/" + f.path, f.content, f.mode))) break;
  if (!failed) {
    platform::runIfPresent({"update-desktop-database", data + "/applications"});
    platform::runIfPresent({"update-mime-database", data + "/mime"});
    // The database's media folders (mime/application, ...).
    for (auto& dir : subfolders(data + "/mime"))
      if (!mimeBefore.count(dir)) made.insert(dir);
  }
  // Only what is there now: a folder noted but never made isn't ours if it comes later.
  std::erase_if(made, [&](const std::string& dir) { return !fs::is_directory(dir, ec); });
  auto err = writeMadeFolders(data, made);
  return failed ? failed : err;
}

void Unregister() {
  std::string data = platform::dataHome();
  std::error_code ec;
  bool madeCache = entrySaysMadeCache(data);
  auto made = madeFolders(data);
  for (const auto& f : integrationFiles("")) fs::remove(data + "/" + f.path, ec);
  (void)platform::removeDefaultApp(platform::configHome() + "/mimeapps.list", kDesktopId);
  refreshApplications(data, madeCache);
  refreshMime(data);
  fs::remove(data + "/" + kMadeFolders, ec);
  removeMadeFolders(made);
}

IntegrationState IntegrationStatus() {
  IntegrationState s;
  std::string data = platform::dataHome();
  s.Menu = true;
  for (const auto& f : integrationFiles("")) s.Menu = s.Menu && fs::is_regular_file(data + "/" + f.path);
  std::ifstream entry(data + "/" + kDesktopEntry);
  for (std::string line; std::getline(entry, line);)
    if (line.starts_with("Exec=")) {
      s.Exe = platform::firstExecArg(line.substr(5));
      break;
    }
  auto defaults = platform::defaultApps(platform::configHome() + "/mimeapps.list");
  auto ours = [&](const std::string& type) {
    auto it = defaults.find(type);
    return it != defaults.end() && it->second == kDesktopId;
  };
  s.OwnDefault = ours(kOwnType);
  for (const auto& t : archiveTypes())
    if (std::any_of(t.mimes.begin(), t.mimes.end(), ours)) s.Defaults.push_back(t.ext);
  return s;
}

core::Error SetDefaults() {
  if (!IntegrationStatus().Menu) return core::newError("install Morwend in the file managers first");
  return platform::setDefaultApp(platform::configHome() + "/mimeapps.list", kDesktopId,
                                 mimeList(archiveTypes(), true));
}

bool isWindows11() { return false; }

core::Result<std::string> guiExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return core::fail(core::osError("readlink", "/proc/self/exe"));
  std::string self(buf, static_cast<size_t>(n));
  if (lower(fs::path(self).filename().string()).find("gui") != std::string::npos) return self;
  std::string beside = (fs::path(self).parent_path() / "morwend-gui").string();
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  return core::fail(core::newError("morwend-gui isn't next to this program"));
}

}  // namespace morwend::gui
