#include "gui/integration.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/registry.h"
#include "core/text.h"
#include "platform/registry.h"

namespace morwend::gui {

namespace {

namespace fs = std::filesystem;

const char* const kExcluded[] = {
    ".docx", ".xlsx", ".pptx", ".odt", ".ods",  ".odp",   ".epub", ".jar", ".apk",  ".xpi",  ".exe",  ".msi", ".deb",
    ".rpm",  ".iso",  ".img",  ".dmg", ".vsix", ".nupkg", ".whl",  ".crx", ".appx", ".msix", ".ipa",  ".war", ".ear",
    ".cbz",  ".cbr",  ".uu",   ".uue", ".b64",  ".hqx",   ".xxe",  ".ync", ".yenc", ".mbox", ".warc", ".a",   ".ar"};

struct MenuEntry {
  const char* key;
  const char* label;
  const char* verb;
};
const MenuEntry kArchiveMenu[] = {{"10open", "Open with Morwend", "open"},
                                  {"20here", "Extract here", "extract-here"},
                                  {"30folder", "Extract to a folder", "extract-folder"},
                                  {"40test", "Test archive", "test"}};
const MenuEntry kFilesMenu[] = {{"10add", "Add to archive\u2026", "add"},
                                {"20morwend", "Compress to .morwend", "compress-morwend"},
                                {"30zip", "Compress to .zip", "compress-zip"},
                                {"40sevenz", "Compress to .7z", "compress-7z"},
                                {"50email", "Compress and email", "email"}};

const std::string kClasses = "Software\\Classes\\";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void cascade(platform::RegistryHive& h, const std::string& key, const std::string& icon, const std::string& menu) {
  h.setValue(key, "MUIVerb", "Morwend");
  h.setValue(key, "Icon", icon);
  h.setValue(key, "ExtendedSubCommandsKey", menu);
}

}  // namespace

std::vector<std::string> associated(const std::vector<core::TypeInfo>& types) {
  std::vector<std::string> out;
  std::set<std::string> seen(std::begin(kExcluded), std::end(kExcluded));
  for (const auto& t : types) {
    if (!t.CanRead) continue;
    std::string ext = lower(t.Ext);
    if (std::count(ext.begin(), ext.end(), '.') > 1) continue;
    if (seen.insert(ext).second) out.push_back(ext);
  }
  return out;
}

core::Error Register(const std::string& given) {
  std::error_code ec;
  std::string exe = fs::absolute(given, ec).lexically_normal().string();
  if (ec) return core::newError("can't make the program's path absolute: " + ec.message());
  // The path goes into command lines between double quotes: one inside would end it early
  // and let the rest of the path read as further arguments.
  if (exe.find('"') != std::string::npos)
    return core::newError(core::quote(exe) + " can't be registered: its path contains a double quote");
  std::string cmd = "\"" + exe + "\"", icon = exe + ",0", open = cmd + " \"%1\"";
  auto exts = associated(core::AllTypes());
  return platform::updateRegistry([&](platform::RegistryHive& h) -> core::Error {
    for (auto [id, desc] :
         {std::pair{"Morwend.Archive", "Archive (Morwend)"}, {"Morwend.morwend", "Morwend archive"}}) {
      h.setValue(kClasses + id, "", desc);
      h.setValue(kClasses + id + "\\DefaultIcon", "", icon);
      h.setValue(kClasses + id + "\\shell\\open\\command", "", open);
    }
    h.setValue(kClasses + ".morwend", "", "Morwend.morwend");
    h.setValue(kClasses + ".morwend", "Content Type", "application/x-morwend");
    for (auto [menu, entries] : {std::pair{"Morwend.ArchiveMenu", std::span<const MenuEntry>(kArchiveMenu)},
                                 std::pair{"Morwend.FilesMenu", std::span<const MenuEntry>(kFilesMenu)}}) {
      for (const auto& e : entries) {
        std::string key = kClasses + menu + "\\shell\\" + e.key;
        h.setValue(key, "MUIVerb", e.label);
        h.setValue(key + "\\command", "", cmd + " --shell " + e.verb + " \"%1\"");
      }
    }
    for (const auto& ext : exts) {
      h.setValue(kClasses + ext + "\\OpenWithProgids", "Morwend.Archive", "");
      cascade(h, kClasses + "SystemFileAssociations\\" + ext + "\\shell\\Morwend", icon, "Morwend.ArchiveMenu");
      h.setValue("Software\\Morwend\\Capabilities\\FileAssociations", ext, "Morwend.Archive");
    }
    h.setValue("Software\\Morwend\\Capabilities\\FileAssociations", ".morwend", "Morwend.morwend");
    cascade(h, kClasses + "*\\shell\\MorwendAdd", icon, "Morwend.FilesMenu");
    cascade(h, kClasses + "Directory\\shell\\MorwendAdd", icon, "Morwend.FilesMenu");
    h.setValue("Software\\Morwend\\Capabilities", "ApplicationName", "Morwend");
    h.setValue("Software\\Morwend\\Capabilities", "ApplicationDescription",
               "Opens and creates archives in over 130 formats.");
    h.setValue("Software\\Morwend\\Capabilities", "ApplicationIcon", icon);
    h.setValue("Software\\RegisteredApplications", "Morwend", "Software\\Morwend\\Capabilities");
    h.setValue(kClasses + "Applications\\" + fs::path(exe).filename().string() + "\\shell\\open\\command", "", open);
    return {};
  });
}

void Unregister() {
  auto exts = associated(core::AllTypes());
  (void)platform::updateRegistry([&](platform::RegistryHive& h) -> core::Error {
    for (const auto& ext : exts) {
      h.deleteValue(kClasses + ext + "\\OpenWithProgids", "Morwend.Archive");
      h.deleteTree(kClasses + "SystemFileAssociations\\" + ext + "\\shell\\Morwend");
    }
    if (h.value(kClasses + ".morwend", "") == "Morwend.morwend") h.deleteTree(kClasses + ".morwend");
    for (const char* k : {"Morwend.Archive", "Morwend.morwend", "Morwend.ArchiveMenu", "Morwend.FilesMenu",
                          "*\\shell\\MorwendAdd", "Directory\\shell\\MorwendAdd", "Applications\\morwend-gui"})
      h.deleteTree(kClasses + k);
    h.deleteValue("Software\\RegisteredApplications", "Morwend");
    h.deleteTree("Software\\Morwend");
    return {};
  });
}

IntegrationState IntegrationStatus() {
  IntegrationState s;
  auto h = platform::readRegistry();
  if (!h) return s;
  std::string key = kClasses + "Morwend.ArchiveMenu\\shell\\10open\\command";
  s.Menu = h->keyExists(key);
  if (auto v = h->value(key, ""); v && v->starts_with('"')) {
    if (auto end = v->find('"', 1); end != std::string::npos) s.Exe = v->substr(1, end - 1);
  }
  s.OwnDefault = h->value(kClasses + ".morwend", "") == "Morwend.morwend";
  return s;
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
