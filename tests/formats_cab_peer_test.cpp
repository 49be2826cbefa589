// Cabinets against cabextract, gcab and bsdtar: the real and hostile cabinets of the
// fixture set read as cabextract reads them, gcab's cabinets read, and ours accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/cab.h"
#include "formats/helpers.h"
#include "formats/legacy_testutil.h"
#include "formats/lzx_testenc.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::Error;
using testing::runTool;
using testing::sh;

struct Read {
  Error listErr;
  std::map<std::string, std::string> data;  // members read whole
  std::map<std::string, std::string> err;   // members that failed, with the message
};

// Opens a cabinet through the core and reads every member, going on past failures.
Read readAllMembers(const std::string& path) {
  Read out;
  auto o = core::Open(path);
  if (!o) {
    out.listErr = o.error();
    return out;
  }
  out.listErr = o->Walk([&](const core::Entry& e) -> Error {
    std::string data, err;
    testing::readMemberData(e, data, err);
    if (err.empty())
      out.data[e.Name] = data;
    else
      out.err[e.Name] = err;
    return {};
  });
  (void)o->Close();
  return out;
}

std::map<std::string, std::string> filesUnder(const fs::path& dir) {
  std::map<std::string, std::string> m;
  if (!fs::exists(dir)) return m;
  for (const auto& p : fs::recursive_directory_iterator(dir))
    if (p.is_regular_file()) m[fs::relative(p.path(), dir).string()] = core::testing::slurp(p.path());
  return m;
}

class CabPeer : public testing::WithFormats {
 protected:
  core::testing::TempDir d_;
};

// Every fixture: a member cabextract extracts cleanly comes out with the same bytes;
// where cabextract reports an error for a member or refuses the cabinet, so do we
// (in the listing or in that member's data). None may crash or hang: the sanitizers
// and the test's time limit watch that.
TEST_F(CabPeer, FixturesReadAsCabextractReadsThem) {
  MORWEND_NEED_TOOL(cabextract, "cabextract");
  std::string dir = testing::fixturePath("formats", "cab");
  int compared = 0;
  for (const auto& p : fs::directory_iterator(dir)) {
    if (p.path().extension() != ".cab") continue;
    std::string name = p.path().stem().string();
    SCOPED_TRACE(name);
    Read ours = readAllMembers(p.path().string());
    // cabextract also hunts for a cabinet inside other data; we read the one at the start.
    if (name.starts_with("search_")) continue;
    // A cabinet without files is valid here (we write one too); cabextract refuses it.
    if (name == "bad_nofiles") {
      EXPECT_FALSE(ours.listErr);
      EXPECT_TRUE(ours.data.empty() && ours.err.empty());
      continue;
    }
    fs::path out = d_ / name;
    fs::create_directories(out);
    auto r = runTool({cabextract, "-q", "-d", out.string(), p.path().string()});
    // cabextract names each failing member at the start of an error line.
    std::set<std::string> failed;
    bool refused = r.err.find("no valid cabinets found") != std::string::npos;
    std::istringstream lines(r.err + r.out);
    for (std::string line; std::getline(lines, line);) {
      if (size_t c = line.find(": "); c != std::string::npos && line.find("error") != std::string::npos)
        failed.insert(line.substr(0, c));
      if (size_t q = line.find("file \""); q != std::string::npos)
        failed.insert(line.substr(q + 6, line.find('"', q + 6) - q - 6));
    }
    if (r.ok()) {
      EXPECT_FALSE(ours.listErr) << ours.listErr.message();
      auto want = filesUnder(out);
      // Quantum folders are listed but not decoded.
      for (const auto& [member, msg] : ours.err) {
        EXPECT_EQ(msg, "cab: Quantum compression is not supported") << member;
        want.erase(member);
      }
      EXPECT_EQ(ours.data, want);
      compared++;
      continue;
    }
    // Refused or failing somewhere: we must fail there too, and agree on the rest.
    EXPECT_TRUE(ours.listErr || !ours.err.empty()) << r.err;
    if (refused) continue;
    for (const auto& [member, bytes] : filesUnder(out)) {
      if (failed.count(member)) {
        EXPECT_FALSE(ours.data.count(member)) << member << " reads, cabextract: " << r.err;
      } else if (ours.data.count(member)) {
        EXPECT_EQ(ours.data[member], bytes) << member;
      }
    }
  }
  EXPECT_GE(compared, 10);
}

TEST_F(CabPeer, ReadsWhatGcabWrites) {
  MORWEND_NEED_TOOL(gcab, "gcab");
  fs::create_directories(d_ / "in/sub");
  std::string big;
  for (int i = 0; i < 30000; i++) big += std::to_string(i * 7919 % 1000) + (i % 13 ? " " : "\n");
  core::testing::put(d_ / "in/a.txt", "alpha\n");
  core::testing::put(d_ / "in/sub/big.txt", big);
  core::testing::put(d_ / "in/empty", "");
  for (std::string z : {"", "-z"}) {
    SCOPED_TRACE("gcab " + z);
    sh(gcab + " -c " + z + " ../g.cab a.txt sub/big.txt empty", d_ / "in");
    Read ours = readAllMembers(d_ / "g.cab");
    ASSERT_FALSE(ours.listErr) << ours.listErr.message();
    EXPECT_TRUE(ours.err.empty());
    std::map<std::string, std::string> want = {{"a.txt", "alpha\n"}, {"sub/big.txt", big}, {"empty", ""}};
    EXPECT_EQ(ours.data, want);
  }
}

TEST_F(CabPeer, OursAcceptedByCabextractGcabAndBsdtar) {
  MORWEND_NEED_TOOL(cabextract, "cabextract");
  MORWEND_NEED_TOOL(gcab, "gcab");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  std::string text;
  for (int i = 0; text.size() < 100000; i++) text += "line " + std::to_string(i % 977) + " of the cabinet test\n";
  auto nz = core::testing::noise(40000, 7);
  std::string noise(nz.begin(), nz.end());
  std::vector<core::SrcEntry> items = {testing::fileItem("a.txt", "alpha\n"), testing::fileItem("dir/text.txt", text),
                                       testing::fileItem("dir/noise.bin", noise),
                                       testing::fileItem("exact", std::string(32768, 'x')),
                                       testing::fileItem("empty", "")};
  std::map<std::string, std::string> want;
  for (const auto& e : items) {
    auto r = e.Open();
    auto d = core::readAll(**r);
    want[e.Name] = std::string(d->begin(), d->end());
  }
  struct Case {
    std::string label;
    core::Options opts;
  };
  core::Options stored, zipped;
  stored.Method = "Store";
  for (const auto& c : {Case{"stored", stored}, Case{"mszip", zipped}}) {
    SCOPED_TRACE(c.label);
    std::string cab = d_ / (c.label + ".cab");
    {
      auto out = core::File::create(cab);
      ASSERT_TRUE(out);
      ASSERT_FALSE(writeCab(**out, items, c.opts));
      ASSERT_FALSE((*out)->close());
    }
    auto t = runTool({cabextract, "-t", cab});
    EXPECT_TRUE(t.ok()) << t.out << t.err;
    EXPECT_NE(t.out.find("All done, no errors"), std::string::npos) << t.out;
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"cabextract", {cabextract, "-q", "-d", "x", cab}},
             {"gcab", {gcab, "-x", "-C", "x", cab}},
             {"bsdtar", {bsdtar, "-x", "-C", "x", "-f", cab}}}) {
      SCOPED_TRACE(tool);
      fs::remove_all(d_ / "x");
      fs::create_directories(d_ / "x");
      auto r = runTool(args, d_.path());
      EXPECT_TRUE(r.ok()) << r.out << r.err;
      EXPECT_EQ(filesUnder(d_ / "x"), want);
    }
  }
}

// LZX cabinets (no tool here writes them) from the test encoder, over several window
// sizes: cabextract and we must both read the same bytes.
TEST_F(CabPeer, LzxCabinetsReadLikeCabextract) {
  MORWEND_NEED_TOOL(cabextract, "cabextract");
  std::string data;
  auto nz = core::testing::noise(30000, 11);
  for (int i = 0; data.size() < 200000; i++) {
    data += "record " + std::to_string(i * 7 % 1013) + " value " + std::to_string(i % 17) + "\n";
    if (i % 500 == 0) data.append(nz.begin() + (i % 7) * 1000, nz.begin() + (i % 7) * 1000 + 3000);
  }
  for (unsigned w : {15u, 17u, 21u}) {
    SCOPED_TRACE(w);
    auto cab =
        testing::lzxCabinet("data.bin", std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), w);
    std::string path = d_ / "lzx.cab";
    core::testing::put(path, std::string_view(reinterpret_cast<const char*>(cab.data()), cab.size()));
    fs::remove_all(d_ / "x");
    fs::create_directories(d_ / "x");
    auto r = runTool({cabextract, "-q", "-d", d_ / "x", path});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(core::testing::slurp(d_ / "x/data.bin") == data);
    Read ours = readAllMembers(path);
    ASSERT_FALSE(ours.listErr);
    EXPECT_TRUE(ours.err.empty()) << (ours.err.empty() ? "" : ours.err.begin()->second);
    EXPECT_TRUE(ours.data["data.bin"] == data);
    EXPECT_LT(cab.size(), data.size() / 2);
  }
}

// The empty cabinet: only gcab reads it (the others refuse a cabinet without files).
TEST_F(CabPeer, EmptyCabinetListsWithGcab) {
  MORWEND_NEED_TOOL(gcab, "gcab");
  std::string cab = d_ / "empty.cab";
  {
    auto out = core::File::create(cab);
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeCab(**out, {}, {}));
    ASSERT_FALSE((*out)->close());
  }
  EXPECT_EQ(fs::file_size(cab), 44u);
  auto r = runTool({gcab, "-t", cab});
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace morwend::formats
