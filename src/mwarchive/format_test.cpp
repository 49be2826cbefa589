#include "mwarchive/format.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <map>

#include "core/create.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "mwarchive/header.h"

namespace morwend::mwarchive {
namespace {

TEST(Format, Record) {
  const core::Format& f = morwendFormat();
  EXPECT_EQ(f.ID, "morwend");
  EXPECT_EQ(f.Priority, 70);
  ASSERT_EQ(f.Types.size(), 1u);
  EXPECT_EQ(f.Types[0].Ext, ".morwend");
  Bytes m(magic.begin(), magic.end());
  EXPECT_TRUE(f.Magic(m));
  EXPECT_FALSE(f.Magic(std::span(m).first(7)));
  m[7] = 0x1B;
  EXPECT_FALSE(f.Magic(m));
  std::vector<std::string> labels = {"MWF", "MWC Ultra + recompressed"};
  EXPECT_EQ(f.LevelOf(labels), 9);
  EXPECT_TRUE(f.Recipients && f.Recovery && f.Extras);
  EXPECT_FALSE(f.Streamable || f.Single || f.NeedsSeekWrite);

  // The key summary reads the input's random-access data.
  Bytes fk(32, 1);
  keys::Stanza a, b;
  a.Type = keys::StanzaPassword;
  b.Type = keys::StanzaHybrid;
  std::vector<keys::Stanza> st{a, b, b};
  auto h = sealHeader(flagEncrypted, st, fk);
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(*h);
  in.Size = static_cast<int64_t>(h->size());
  auto k = f.KeyInfo(in);
  EXPECT_TRUE(k.Password);
  EXPECT_EQ(k.Keys, 2);
  EXPECT_FALSE(f.KeyInfo(core::Input{}).Password);
  EXPECT_TRUE(f.Read && f.Versions);
}

TEST(Format, RegisterAllAppendsTheRecord) {
  core::resetRegistriesForTest();
  registerAll();
  EXPECT_EQ(core::FormatByID("morwend"), &morwendFormat());
  auto r = core::ResolveName("backup.morwend");
  EXPECT_EQ(r.Format, &morwendFormat());
  core::resetRegistriesForTest();
}

// Creating a tree reads the items' extras beside the write; they still reach the index, and
// an item without any has none.
TEST(Format, CreatedArchiveHoldsTheTreesExtras) {
  core::testing::TempDir tmp;
  const std::string root = tmp / "t";
  std::filesystem::create_directories(root + "/sub");
  core::testing::put(root + "/a.txt", "alpha");
  core::testing::put(root + "/b.txt", "beta");
  auto set = [](const std::string& path, const char* name, std::string_view value) {
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
  };
  if (!set(root + "/a.txt", "user.morwend.attrs", "35")) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_TRUE(set(root + "/a.txt", "user.morwend.stream.note", "hello"));
  ASSERT_TRUE(set(root + "/sub", "user.morwend.attrs", "2"));

  core::resetRegistriesForTest();
  registerAll();
  core::CreateOptions co;
  co.Options.Level = 1;
  co.Streams = true;
  const std::string archive = tmp / "x.morwend";
  ASSERT_FALSE(core::Create(archive, std::vector<std::string>{root + "/"}, co));
  auto opened = core::Open(archive);
  ASSERT_TRUE(opened) << opened.error().message();
  std::map<std::string, std::shared_ptr<const core::Extra>> got;
  ASSERT_FALSE(opened->Walk([&](const core::Entry& e) {
    got[e.Name] = e.Extra;
    return core::Error{};
  }));
  (void)opened->Close();
  core::resetRegistriesForTest();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got["a.txt"]);
  EXPECT_EQ(got["a.txt"]->Attrs, 35u);
  ASSERT_EQ(got["a.txt"]->Streams.size(), 1u);
  EXPECT_EQ(got["a.txt"]->Streams[0].Name, "note");
  EXPECT_EQ(std::string(got["a.txt"]->Streams[0].Data.begin(), got["a.txt"]->Streams[0].Data.end()), "hello");
  ASSERT_TRUE(got["sub"]);
  EXPECT_EQ(got["sub"]->Attrs, 2u);
  EXPECT_FALSE(got["b.txt"]);
}

}  // namespace
}  // namespace morwend::mwarchive
