// What the writers leave out or store under another name reaches the options' Warn,
// one warning per item, and nothing goes to standard error.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "core/file.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/legacy_testutil.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

core::SrcEntry linkItem(std::string name, std::string target, core::EntryType type) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Link = std::move(target);
  return e;
}

class WriteWarnings : public testing::WithFormats {};

TEST_F(WriteWarnings, EveryItemLeftOutOrRenamedIsNamed) {
  const std::string longName = std::string(120, 'n') + ".txt";
  const std::vector<core::SrcEntry> items = {
      testing::dirItem("t/"),
      testing::fileItem("t/a.txt", "hello"),
      testing::dirItem("t/empty/"),
      linkItem("t/soft", "a.txt", core::EntryType::Symlink),
      linkItem("t/hard", "t/a.txt", core::EntryType::Hardlink),
      testing::dirItem("t/sub/"),
      testing::fileItem("t/sub/b.txt", "world"),
      testing::fileItem(longName, "long"),
  };
  auto leftOut = [](const std::string& id, const std::string& archives, bool folders) {
    std::vector<std::string> w = {id + ": t/soft left out: " + archives + " can't hold symbolic links",
                                  id + ": t/hard left out: " + archives + " can't hold hard links"};
    if (!folders) w.push_back(id + ": t/empty/ left out: " + archives + " can't hold empty folders");
    return w;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"ar", plus(leftOut("ar", "ar archives", false),
                  {"ar: t/a.txt stored as a.txt: ar archives hold names without folders",
                   "ar: t/sub/b.txt stored as b.txt: ar archives hold names without folders"})},
      {"arc", plus(leftOut("arc", "ARC archives", false),
                   {"arc: t/a.txt stored as A.TXT: ARC holds 8.3 names without folders",
                    "arc: t/sub/b.txt stored as B.TXT: ARC holds 8.3 names without folders",
                    "arc: " + longName + " stored as NNNNNNNN.TXT: ARC holds 8.3 names without folders"})},
      {"arj", leftOut("arj", "ARJ archives", true)},
      {"cab", leftOut("cab", "cabinets", false)},
      {"iso", plus(leftOut("iso", "ISO 9660 images", true), {"iso: " + longName + " stored as " + std::string(99, 'n') +
                                                             ".txt: Joliet names hold at most 103 characters"})},
      {"zoo", leftOut("zoo", "Zoo archives", false)},
      {"zpaq", leftOut("zpaq", "ZPAQ archives", true)},
      {"warc", leftOut("warc", "WARC files", false)},
      {"uu", plus(leftOut("uu", "uuencoded files", false),
                  {"uu: t/a.txt stored as a.txt: uuencoded files hold names without folders",
                   "uu: t/sub/b.txt stored as b.txt: uuencoded files hold names without folders"})},
      {"xx", plus(leftOut("xx", "xxencoded files", false),
                  {"xx: t/a.txt stored as a.txt: xxencoded files hold names without folders",
                   "xx: t/sub/b.txt stored as b.txt: xxencoded files hold names without folders"})},
      {"yenc", leftOut("yenc", "yEnc files", false)},
      {"shar", {"shar: t/hard left out: shell archives can't hold hard links"}},
  };
  core::testing::TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const core::Format* f = core::FormatByID(c.id);
    ASSERT_TRUE(f && f->Write);
    std::vector<std::string> told;
    core::Options o;
    o.Warn = [&](const core::Error& e) { told.push_back(e.message()); };
    auto out = core::File::create(d / ("out." + c.id));
    ASSERT_TRUE(out);
    ::testing::internal::CaptureStderr();
    core::Error err = f->Write(**out, items, o);
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE((*out)->close());
    EXPECT_THAT(told, ::testing::UnorderedElementsAreArray(c.want));
    EXPECT_EQ(printed, "");
  }
}

// Clashing Joliet names are told with the name each was stored as.
TEST_F(WriteWarnings, IsoNamesTheJolietRenames) {
  const std::vector<core::SrcEntry> items = {testing::fileItem("d/report.txt", "1"),
                                             testing::fileItem("d/Report.TXT", "2")};
  std::vector<std::string> told;
  core::Options o;
  o.Warn = [&](const core::Error& e) { told.push_back(e.message()); };
  core::VectorWriter out;
  ASSERT_FALSE(core::FormatByID("iso")->Write(out, items, o));
  EXPECT_EQ(told,
            std::vector<std::string>{
                "iso: d/Report.TXT stored as Report~1.TXT: another name in its folder differs only in letter case"});
}

}  // namespace
}  // namespace morwend::formats
