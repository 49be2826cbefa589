// Symbolic links whose targets are longer than a link may hold, in every format that
// stores them: the member lists (never with a cut target), its extraction is refused
// with a warning that names it, and every other member reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;

core::SrcEntry fileItem(std::string name, std::string data) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = 0644;
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

core::SrcEntry linkItem(std::string name, std::string target) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::Symlink;
  e.Size = static_cast<int64_t>(target.size());
  e.Mode = 0777;
  e.Link = std::move(target);
  return e;
}

// A target of n bytes that stays inside the destination: "d/" over and over.
std::string longTarget(size_t n) {
  std::string t;
  while (t.size() + 2 <= n) t += "d/";
  t.resize(n, 'x');
  return t;
}

class LinkTargets : public testing::WithFormats {};

TEST_F(LinkTargets, LongerThanALinkHoldsListAndAreRefusedByName) {
  struct Case {
    const char* format;
    const char* ext;
    bool linkListed;  // the target is in a header, not member content: listed whole
  } cases[] = {
      {"zip", ".zip", false},
      {"7z", ".7z", false},
      {"cpio", ".cpio", false},
      {"tar", ".tar", true},
  };
  for (const auto& c : cases) {
    for (size_t len : {size_t(4096), size_t(4097), size_t(70000)}) {
      SCOPED_TRACE(fmt::format("{}, a target of {} bytes", c.format, len));
      core::testing::TempDir tmp;
      std::string path = tmp / (std::string("a") + c.ext);
      std::string target = longTarget(len);
      std::vector<core::SrcEntry> items = {fileItem("first.txt", "one\n"), linkItem("long", target),
                                           linkItem("short", "first.txt"), fileItem("last.txt", "two\n")};
      {
        auto f = core::File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f) << f.error().message();
        const core::Format* fm = core::FormatByID(c.format);
        ASSERT_NE(fm, nullptr);
        core::Error err = fm->Write(**f, items, {});
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE((*f)->close());
      }
      auto o = core::Open(path);
      ASSERT_TRUE(o) << o.error().message();
      std::map<std::string, core::Entry> listed;
      ASSERT_FALSE(o->Walk([&](const core::Entry& e) -> core::Error {
        listed[e.Name] = e;
        return {};
      }));
      ASSERT_EQ(listed.size(), 4u);
      const core::Entry& l = listed["long"];
      EXPECT_EQ(l.Type, core::EntryType::Symlink);
      if (c.linkListed) {
        EXPECT_EQ(l.Link, target);
      } else if (len <= 4096) {
        EXPECT_EQ(l.Link, target);
      } else {
        // Never a cut target: none, with the target's length.
        EXPECT_EQ(l.Link, "");
        EXPECT_EQ(l.Size, static_cast<int64_t>(len));
      }
      EXPECT_EQ(listed["short"].Link, "first.txt");

      std::vector<std::string> warned;
      core::ExtractOptions eo;
      eo.Warn = [&](const std::string& name, const core::Error& err) { warned.push_back(name + ": " + err.message()); };
      std::string dest = tmp / "out";
      core::ExtractResult r;
      ::testing::internal::CaptureStderr();
      r = core::Extract(*o, dest, eo);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(r.Err) << r.Err.message();
      (void)o->Close();
      // Every other member is there; the long link is not, and the warning names it.
      EXPECT_EQ(core::testing::slurp(dest + "/first.txt"), "one\n");
      EXPECT_EQ(core::testing::slurp(dest + "/last.txt"), "two\n");
      EXPECT_EQ(fs::read_symlink(dest + "/short").string(), "first.txt");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/long")));
      EXPECT_EQ(r.Stats.Refused, 1);
      EXPECT_EQ(r.Stats.Skipped, 0);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned[0].starts_with("long: ")) << warned[0];
      if (len > 4096) {
        EXPECT_EQ(warned[0], fmt::format("long: symbolic link target of {} bytes is longer than 4096 bytes", len));
      }
    }
  }
}

}  // namespace
}  // namespace morwend::formats
