#include "formats/formats.h"

#include "formats/ar.h"
#include "formats/arc.h"
#include "formats/arj.h"
#include "formats/cab.h"
#include "formats/charset.h"
#include "formats/cpio.h"
#include "formats/encodings.h"
#include "formats/glue.h"
#include "formats/iso.h"
#include "formats/lha.h"
#include "formats/lzx.h"
#include "formats/rar.h"
#include "formats/sevenz.h"
#include "formats/tar.h"
#include "formats/warc.h"
#include "formats/xar.h"
#include "formats/zip.h"
#include "formats/zoo.h"
#include "formats/zpaq.h"

namespace morwend::formats {

namespace {

// The registry order decides detection among equal priorities and which format wins
// a file-name extension, so it is fixed here for every format file.
constexpr std::string_view kOrder[] = {
    "ar",  "deb",  "arc",      "arj", "cab", "cpio", "uu", "xx",  "yenc", "binhex", "macbinary", "applesingle", "iso",
    "lha", "shar", "squashfs", "cfb", "rar", "rpm",  "7z", "tar", "warc", "xar",    "zip",       "zoo",         "zpaq",
};

}  // namespace

std::span<const std::string_view> registryOrder() { return kOrder; }

void initTables() {
  // In this order, each table before the first format that reads it.
  initCharsets();  // the name charsets and the common Han set
  // The uuencode begin-line pattern and the Mac epoch.
  initEncodings();
  // The shell-archive line patterns.
  initGlue();
  // The LHA method set and the CRC-16/ARC table are constant data (lha.cpp). The ZIP
  // method names are a constant switch (zipMethodName) and need no building.
}

void registerAll() {
  initTables();
  // One call per format file, in this order (each appends its records with
  // core::RegisterFormat):
  registerAr();         // "ar", "deb"
  registerArc();        // "arc"
  registerArj();        // "arj"
  registerCab();        // "cab"
  registerCpio();       // "cpio"
  registerEncodings();  // "uu", "xx", "yenc", "binhex", "macbinary", "applesingle"
  registerIso();        // "iso"
  registerLha();        // "lha"
  registerLzx();        // no record: builds the LZX position tables
  registerGlue();       // "shar", "squashfs", "cfb"
  registerRar();        // "rar"
  registerRpm();        // "rpm"
  register7z();         // "7z"
  registerTar();        // "tar"
  registerWarc();       // "warc"
  registerXar();        // "xar"
  registerZip();        // "zip"
  registerZoo();        // "zoo"
  registerZpaq();       // "zpaq"
}

}  // namespace morwend::formats
