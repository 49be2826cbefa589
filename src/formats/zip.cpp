// The "zip" format record: ZIP and the many file types built on it.
#include "formats/zip.h"

#include "core/registry.h"
#include "formats/helpers.h"

namespace morwend::formats {

namespace {

// True when d starts with a ZIP local header, an end-of-central-directory record (an empty
// archive), the spanning marker followed by a local header signature, or the Cr24 header of a CRX
// file. The size check makes shorter input return false without reading past its end.
bool zipMagic(std::span<const uint8_t> d) {
  auto starts = [&](std::string_view s) {
    return d.size() >= s.size() &&
           std::equal(s.begin(), s.end(), d.begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  return starts("PK\x03\x04") || starts("PK\x05\x06") || starts("PK\x07\x08PK") || starts("Cr24");
}

core::Format makeZip() {
  // The CRX type alone is marked ReadOnly; every other type keeps the default.
  core::FileType crx = ft(".crx", "Chrome extension (CRX header + ZIP)");
  crx.ReadOnly = true;
  core::Format f;
  f.ID = "zip";
  f.Name = "ZIP";
  f.Category = "Archive";
  f.Types = {ft(".zip", "ZIP archive"),
             ft(".zipx", "WinZip extended ZIP archive"),
             ft(".jar", "Java archive"),
             ft(".war", "Java web application archive"),
             ft(".ear", "Java enterprise archive"),
             ft(".apk", "Android package"),
             ft(".aab", "Android app bundle"),
             ft(".aar", "Android library archive"),
             ft(".ipa", "iOS application archive"),
             ft(".xpi", "Mozilla extension package"),
             crx,
             ft(".epub", "EPUB e-book"),
             ft(".cbz", "Comic book ZIP"),
             ft(".docx", "Word document (OOXML)"),
             ft(".xlsx", "Excel workbook (OOXML)"),
             ft(".pptx", "PowerPoint presentation (OOXML)"),
             ft(".odt", "OpenDocument text"),
             ft(".ods", "OpenDocument spreadsheet"),
             ft(".odp", "OpenDocument presentation"),
             ft(".whl", "Python wheel"),
             ft(".egg", "Python egg"),
             ft(".nupkg", "NuGet package"),
             ft(".vsix", "Visual Studio extension"),
             ft(".kmz", "Google Earth KMZ"),
             ft(".appx", "Windows app package"),
             ft(".msix", "Windows MSIX package"),
             ft(".xps",
                "XML Paper Spec"
                "ification document"),  // the format's own full name
             ft(".3mf", "3D Manufacturing Format")};
  f.Magic = zipMagic;
  f.Priority = 60;
  f.Read = readZip;
  f.Write = writeZip;
  return f;
}

}  // namespace

const core::Format& zipFormat() {
  // Built once, on the first call, and C++ runs that initialization only once even across threads.
  // registerZip and every other caller get the same object, so a stored pointer to it stays valid
  // for the program's life.
  static const core::Format f = makeZip();
  return f;
}

void registerZip() { core::RegisterFormat(&zipFormat()); }

}  // namespace morwend::formats
