#include "core/registry.h"

#include <gtest/gtest.h>

namespace morwend::core {
namespace {

// Fake records shaped like the real ones.
Format fakeFormat(std::string id, std::string name, int prio, std::vector<FileType> types, bool writes = true) {
  Format f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.Category = "Archive";
  f.Types = std::move(types);
  f.Priority = prio;
  f.Read = [](const Input&, const WalkFunc&) { return Error(); };
  if (writes) f.Write = [](Writer&, std::span<const SrcEntry>, const Options&) { return Error(); };
  return f;
}

Codec fakeCodec(std::string id, std::string name, int prio, std::vector<FileType> types,
                std::vector<FileType> tarTypes = {}, bool common = true) {
  Codec c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Types = std::move(types);
  c.TarTypes = std::move(tarTypes);
  c.Priority = prio;
  c.TarCommon = common;
  c.NewReader = [](Reader&) -> Result<std::unique_ptr<ReadCloser>> { return fail(newError("fake")); };
  return c;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    zip = fakeFormat("zip", "ZIP", 60, {{".zip", "ZIP archive"}, {".jar", "Java archive"}});
    tar = fakeFormat("tar", "TAR", 10, {{".tar", "Tape archive"}});
    iso = fakeFormat("iso", "ISO", 30, {{".iso", "Disc image"}});
    rar = fakeFormat("rar", "RAR", 60, {{".rar", "RAR archive", true}}, false);
    zip2 = fakeFormat("zip2", "ZIP2", 60, {{".zip", "Other ZIP"}});
    gz = fakeCodec("gzip", "gzip", 50, {{".gz", "gzip file"}}, {{".tgz", "Gzipped tarball"}});
    xz = fakeCodec("xz", "xz", 50, {{".xz", "xz file"}}, {{".txz", "xz tarball"}});
    lzma = fakeCodec("lzma", "LZMA", 5, {{".lzma", "LZMA file"}}, {{".tlz", "LZMA tarball"}}, false);
    b64 = fakeCodec("base64", "Base64", 0, {{".b64", "Base64 text"}}, {}, false);
    gz.NewWriter = [](Writer&, const Options&) -> Result<std::unique_ptr<WriteCloser>> {
      return fail(newError("fake"));
    };
  }
  void registerAll(bool withTar = true) {
    RegisterFormat(&zip);
    if (withTar) RegisterFormat(&tar);
    RegisterFormat(&iso);
    RegisterFormat(&rar);
    RegisterFormat(&zip2);
    RegisterCodec(&gz);
    RegisterCodec(&xz);
    RegisterCodec(&lzma);
    RegisterCodec(&b64);
  }
  void TearDown() override { resetRegistriesForTest(); }
  Format zip, tar, iso, rar, zip2;
  Codec gz, xz, lzma, b64;
};

TEST_F(Registry, PriorityOrderKeepsRegistrationOrderOnTies) {
  registerAll();
  std::vector<std::string> ids;
  for (const Format* f : Formats()) ids.push_back(f->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"zip", "rar", "zip2", "iso", "tar"}));
  ids.clear();
  for (const Codec* c : Codecs()) ids.push_back(c->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gzip", "xz", "lzma", "base64"}));
  EXPECT_EQ(FormatByID("zip"), &zip);
  EXPECT_EQ(FormatByID("ZIP"), nullptr);
  // Callers may reorder their copy without touching the registry.
  auto copy = Formats();
  copy.clear();
  EXPECT_EQ(Formats().size(), 5u);

  // Priorities are 64-bit: one beyond 32 bits still comes first.
  resetRegistriesForTest();
  iso.Priority = int64_t(1) << 32;
  lzma.Priority = int64_t(1) << 32;
  registerAll();
  EXPECT_EQ(Formats().front(), &iso);
  EXPECT_EQ(Codecs().front(), &lzma);
}

TEST_F(Registry, ResolveName) {
  registerAll();
  struct Case {
    const char* name;
    const Format* format;
    std::vector<const Codec*> codecs;
    bool ok;
  } cases[] = {
      {"backup.tar.gz", &tar, {&gz}, true},
      {"backup.tgz", &tar, {&gz}, true},
      {"ARCHIVE.TAR.GZ", &tar, {&gz}, true},
      {"notes.txt.gz", nullptr, {&gz}, true},
      {"a.tar.xz.gz", &tar, {&gz, &xz}, true},
      {"x.zip", &zip, {}, true},  // first claimant wins a shared extension
      {"x.zip.xz", &zip, {&xz}, true},
      {"x.b64.lzma.xz.gz.gz", nullptr, {&gz, &gz, &xz, &lzma}, true},  // only four layers
      {"x.tlz", &tar, {&lzma}, true},
      {".zip", nullptr, {}, false},
      {".tar", nullptr, {}, false},
      {"readme", nullptr, {}, false},
      {".gz", nullptr, {}, false},
  };
  for (const auto& c : cases) {
    Resolved r = ResolveName(c.name);
    EXPECT_EQ(r.Format, c.format) << c.name;
    EXPECT_EQ(r.Codecs, c.codecs) << c.name;
    EXPECT_EQ(r.OK, c.ok) << c.name;
  }
}

TEST_F(Registry, FormatSearchRunsBeforeCodecSearchInEachPass) {
  // A codec claiming a longer extension still loses to a format extension ending the name.
  Codec longer = fakeCodec("weird", "Weird", 1, {{"x.tar", "weird"}});
  registerAll();
  RegisterCodec(&longer);
  Resolved r = ResolveName("box.tar");
  EXPECT_EQ(r.Format, &tar);
  EXPECT_TRUE(r.Codecs.empty());
}

TEST_F(Registry, WithoutTarTarballExtensionsGiveOnlyTheCodec) {
  registerAll(false);
  Resolved r = ResolveName("x.tgz");
  EXPECT_EQ(r.Format, nullptr);
  EXPECT_EQ(r.Codecs, std::vector<const Codec*>{&gz});
  EXPECT_TRUE(r.OK);
  for (const TypeInfo& t : AllTypes()) EXPECT_NE(t.Category, "Compressed tarball") << t.Ext;
}

TEST_F(Registry, AllTypesTable) {
  registerAll();
  std::vector<std::string> rows;
  for (const TypeInfo& t : AllTypes()) {
    rows.push_back(t.Category + "|" + t.Ext + "|" + t.Desc + "|" + t.Engine + "|" + (t.CanRead ? "r" : "-") +
                   (t.CanWrite ? "w" : "-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Archive|.iso|Disc image|ISO|rw",
                      "Archive|.jar|Java archive|ZIP|rw",
                      "Archive|.rar|RAR archive|RAR|r-",
                      "Archive|.tar|Tape archive|TAR|rw",
                      "Archive|.zip|ZIP archive|ZIP|rw",
                      "Compressed stream|.b64|Base64 text|Base64|r-",
                      "Compressed stream|.gz|gzip file|gzip|rw",
                      "Compressed stream|.lzma|LZMA file|LZMA|r-",
                      "Compressed stream|.xz|xz file|xz|r-",
                      "Compressed tarball|.tar.gz|Tarball compressed with gzip|TAR + gzip|rw",
                      "Compressed tarball|.tar.xz|Tarball compressed with xz|TAR + xz|r-",
                      "Compressed tarball|.tgz|Gzipped tarball|TAR + gzip|rw",
                      "Compressed tarball|.tlz|LZMA tarball|TAR + LZMA|r-",
                      "Compressed tarball|.txz|xz tarball|TAR + xz|r-",
                  }));
}

TEST_F(Registry, TrimExtAndReadOnlyExt) {
  registerAll();
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"photos.tar.gz", "photos"},
               {"Photos.TGZ", "Photos"},
               {"photos.zip.001", "photos.zip.001"},
               {".zip", ".zip"},
               {"a.b.zip", "a.b"},
               {"notes.txt.gz", "notes.txt"},
               {"readme", "readme"},
               {"x.tar.xz.gz", "x.tar.xz"}};
  for (const auto& c : cases) EXPECT_EQ(TrimExt(c.in), c.want) << c.in;

  ReadOnlyType ro = ReadOnlyExt("SONG.RAR");
  EXPECT_TRUE(ro.OK);
  EXPECT_EQ(ro.Desc, "RAR archive");
  EXPECT_TRUE(ReadOnlyExt(".rar").OK);  // no length rule here
  EXPECT_FALSE(ReadOnlyExt("a.zip").OK);
}

TEST(Model, ChainLabelsAndSmallForms) {
  Format tar;
  tar.Name = "TAR";
  Codec gz, xz;
  gz.Name = "gzip";
  xz.Name = "xz";
  EXPECT_EQ((Chain{&tar, {&xz, &gz}}).String(), "TAR + gzip + xz");
  EXPECT_EQ((Chain{nullptr, {&gz}}).String(), "gzip");
  EXPECT_EQ(Chain{}.String(), "unknown");

  EXPECT_STREQ(String(EntryType::Dir), "dir");
  EXPECT_STREQ(String(EntryType::Hardlink), "hardlink");
  EXPECT_STREQ(String(static_cast<EntryType>(7)), "file");
  EXPECT_STREQ(String(static_cast<EntryType>(-1)), "file");

  EXPECT_TRUE(Empty(nullptr));
  Extra e;
  EXPECT_TRUE(e.Empty());
  e.Attrs = 0x20;
  EXPECT_FALSE(Empty(&e));
}

TEST(Model, SortEntriesIsStableInByteOrder) {
  std::vector<SrcEntry> v(5);
  const char* names[] = {"b", "\xc3\xa9", "a", "B", "a"};
  for (int i = 0; i < 5; i++) {
    v[i].Name = names[i];
    v[i].Size = i;
  }
  SortEntries(v);
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& e : v) got.emplace_back(e.Name, e.Size);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int64_t>>{{"B", 3}, {"a", 2}, {"a", 4}, {"b", 0}, {"\xc3\xa9", 1}}));
}

}  // namespace
}  // namespace morwend::core
