#include "formats/lha.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "core/extract.h"
#include "core/open.h"
#include "formats/helpers.h"
#include "formats/lh.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using testing::fixturePath;
using testing::Member;

std::string lhaDir() { return fixturePath("formats", "lha"); }

uint32_t crc32Of(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Every member's data of an archive opened through the core, in archive order, and
// the first error met while listing or reading.
struct Walked {
  std::vector<core::Entry> entries;
  std::string data;
  std::string err;
  std::string format;
};

Walked walkArchive(const std::string& path) {
  Walked w;
  auto o = core::Open(path);
  if (!o) {
    w.err = o.error().message();
    return w;
  }
  w.format = o->Chain.Format ? o->Chain.Format->ID : "";
  core::Error err = o->Walk([&](const core::Entry& e) -> core::Error {
    core::Entry copy = e;
    copy.Open = nullptr;
    w.entries.push_back(copy);
    if (e.Open && w.err.empty()) {
      std::string data, rerr;
      testing::readMemberData(e, data, rerr);
      w.data += data;
      if (!rerr.empty()) w.err = e.Name + ": " + rerr;
    }
    return {};
  });
  if (err && w.err.empty()) w.err = err.message();
  (void)o->Close();
  return w;
}

struct TableCase {
  std::string archive;
  uint32_t crc = 0;
  size_t length = 0;
};

// The `test_archive NAME CRC LENGTH` lines of the fixture set's table, with its
// `name="crc length"` shorthands resolved.
std::vector<TableCase> readTable() {
  std::ifstream in(lhaDir() + "/expected-crc.sh");
  std::map<std::string, std::string> vars;
  std::vector<TableCase> out;
  std::string line;
  std::regex var(R"(^(\w+)="([0-9a-f]+ \d+)\"$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, var)) {
      vars[m[1]] = m[2];
      continue;
    }
    if (!line.starts_with("test_archive ")) continue;
    std::istringstream ls(line.substr(13));
    std::string name, a, b;
    ls >> name >> a;
    if (a.starts_with("$")) {
      std::istringstream vs(vars.at(a.substr(1)));
      vs >> a >> b;
    } else {
      ls >> b;
    }
    out.push_back({name, static_cast<uint32_t>(std::stoul(a, nullptr, 16)), std::stoul(b)});
  }
  return out;
}

// Every archive of the set lists and decodes to the CRC and length its table gives,
// except the PMarc methods, which fail to open with the method error.
class LhaFixtures : public testing::WithFormats {};

TEST_F(LhaFixtures, EveryArchiveDecodesToItsTableEntry) {
  auto table = readTable();
  ASSERT_GT(table.size(), 130u);
  int ran = 0;
  for (const auto& c : table) {
    std::string path = lhaDir() + "/" + c.archive;
    if (!fs::exists(path)) continue;  // the self-extractors and a few large streams stay out
    SCOPED_TRACE(c.archive);
    ran++;
    Walked w = walkArchive(path);
    EXPECT_EQ(w.format, "lha");
    if (c.archive.find("pmarc") != std::string::npos && c.archive.find("pm0") == std::string::npos) {
      EXPECT_TRUE(w.err.find("unsupported LHA method -pm") != std::string::npos) << w.err;
      continue;
    }
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(w.data.size(), c.length);
    EXPECT_EQ(fmt::format("{:08x}", crc32Of(w.data)), fmt::format("{:08x}", c.crc));
  }
  EXPECT_GT(ran, 120);
}

}  // namespace
}  // namespace morwend::formats
