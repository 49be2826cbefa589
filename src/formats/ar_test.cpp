#include "formats/ar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/detect.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/helpers.h"

namespace morwend::formats {
namespace {

using core::Error;

struct Got {
  std::string Name;
  int64_t Size;
  uint32_t Mode;
  int64_t Time;
  std::string Data;
};

// One member header with its data and pad.
std::string member(std::string_view name, std::string_view data, std::string_view mode = "100644",
                   std::string_view size = {}) {
  std::string sz = size.empty() ? std::to_string(data.size()) : std::string(size);
  std::string h = fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, 1700000000, 0, 0, mode, sz);
  h += data;
  if (data.size() % 2) h += '\n';
  return h;
}

struct Listing {
  std::vector<Got> got;
  Error err;
};

Listing list(const std::string& bytes) {
  Listing l;
  auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
  core::Input in = core::StreamInput(src, "x.a", {});
  l.err = readAr(in, [&](const core::Entry& e) -> Error {
    Got g{e.Name, e.Size, e.Mode, e.ModTime.sec, {}};
    auto r = e.Open();
    if (!r) return r.error();
    auto d = core::readAll(**r);
    if (!d) return d.error();
    g.Data.assign(d->begin(), d->end());
    l.got.push_back(g);
    return {};
  });
  return l;
}

TEST(Ar, ReadsNameFormsAndSkipsTables) {
  std::string table = "a_very_long_member_name.o/\nshort/\n";
  std::string bsdName("sixteen-byte-nam\0\0\0\0", 20);
  std::string bytes = "!<arch>\n" + member("/", "symbols!") + member("//", table) +
                      member("/0", "first") +             // from the table, up to "/\n"
                      member("/27", "second") +           // the second table name
                      member("/999", "kept") +            // beyond the table: stays as stored
                      member("#1/20", bsdName + "bsd") +  // BSD: name in the data
                      member("__.SYMDEF SORTED", "x") +   // BSD symbol table
                      member("plain.o/", "odd", "") +     // GNU trailing slash; empty mode
                      member("last", "e");
  auto l = list(bytes);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 6u);
  EXPECT_EQ(l.got[0].Name, "a_very_long_member_name.o");
  EXPECT_EQ(l.got[0].Data, "first");
  EXPECT_EQ(l.got[1].Name, "short");
  EXPECT_EQ(l.got[2].Name, "/999");
  EXPECT_EQ(l.got[3].Name, "sixteen-byte-nam");
  EXPECT_EQ(l.got[3].Size, 3);
  EXPECT_EQ(l.got[3].Data, "bsd");
  EXPECT_EQ(l.got[4].Name, "plain.o");
  EXPECT_EQ(l.got[4].Mode, 0644u);
  EXPECT_EQ(l.got[0].Mode, 0644u);
  EXPECT_EQ(l.got[4].Data, "odd");
  EXPECT_EQ(l.got[5].Data, "e");
  EXPECT_EQ(l.got[5].Time, 1700000000);
}

TEST(Ar, SymbolTableOnlyListsNothing) {
  auto l = list("!<arch>\n" + member("/", "syms") + member("/SYM64/", "more"));
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.got.empty());
}

TEST(Ar, Failures) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"!<arch>", "ar: bad magic"},
      {"!<arch>\r\n", "ar: bad magic"},
      {"!<arch>\n" + member("a", "x").replace(58, 2, "xx"), "ar: corrupt member header"},
      {"!<arch>\n" + member("a", "x", "644", "12z"), "ar: bad size"},
      {"!<arch>\n" + member("a", "x", "644", "-3"), "ar: bad size"},
      {"!<arch>\n" + member("#1/-4", "abcd"), "ar: corrupt member header"},
      {"!<arch>\n" + member("#1/40", "abcd"), "unexpected EOF"},          // name longer than the member
      {"!<arch>\n" + member("a", "x").substr(0, 30), "unexpected EOF"},   // partial header
      {"!<arch>\n" + member("a", "xyz", "644", "10"), "unexpected EOF"},  // data cut short
  };
  for (const auto& c : cases) {
    auto l = list(c.bytes);
    EXPECT_EQ(l.err.message(), c.want) << c.bytes;
  }
}

TEST(Ar, WalkStopsWithTheCallbacksError) {
  std::string bytes = "!<arch>\n" + member("a", "1") + member("b", "2");
  auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
  int calls = 0;
  Error err = readAr(core::StreamInput(src, "x.a", {}), [&](const core::Entry&) {
    calls++;
    return core::ErrStopWalk;
  });
  EXPECT_TRUE(same(err, core::ErrStopWalk));
  EXPECT_EQ(calls, 1);
}

core::SrcEntry file(std::string name, std::string data, uint32_t mode = 0) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = mode;
  e.ModTime = core::Time::unix(1600000000, 700000000);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

TEST(Ar, WriterNamesTableAndPadding) {
  core::SrcEntry dir;
  dir.Name = "x/";
  dir.Type = core::EntryType::Dir;
  std::vector<core::SrcEntry> items = {dir,
                                       file("x/a.o", "odd"),
                                       file("y/a.o", "even", 0755),
                                       file("sixteen_bytes.oo", "t"),
                                       file("with space", "s"),
                                       file("z/", "")};
  for (bool gnu : {true, false}) {
    core::VectorWriter out;
    ASSERT_FALSE(writeAr(out, items, gnu));
    std::string bytes(out.data.begin(), out.data.end());
    // The table holds the two names that do not fit, each ending in "/\n".
    EXPECT_NE(bytes.find("sixteen_bytes.oo/\nwith space/\n"), std::string::npos);
    EXPECT_NE(bytes.find(gnu ? "a.o/            1600000000  0     0     100644  3         `\n"
                             : "a.o             1600000000  0     0     100644  3         `\n"),
              std::string::npos);
    EXPECT_NE(bytes.find("100755  4 "), std::string::npos);
    auto l = list(bytes);
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 5u);
    std::vector<std::string> names, data;
    for (auto& g : l.got) names.push_back(g.Name), data.push_back(g.Data);
    EXPECT_EQ(names, (std::vector<std::string>{"a.o", "a.o", "sixteen_bytes.oo", "with space", "z"}));
    EXPECT_EQ(data, (std::vector<std::string>{"odd", "even", "t", "s", ""}));
  }
}

TEST(Ar, WriterRefusesChangedSize) {
  auto grown = file("g.o", "abcdef");
  grown.Size = 4;
  core::VectorWriter out;
  EXPECT_EQ(writeAr(out, std::vector{grown}, true).message(), "g.o: file changed size while archiving");
  auto shrunk = file("s.o", "ab");
  shrunk.Size = 4;
  EXPECT_EQ(writeAr(out, std::vector{shrunk}, true).message(), "s.o: file changed size while archiving");
}

TEST(Ar, RegistryRowsAndMagic) {
  core::resetRegistriesForTest();
  registerAr();
  const core::Format* ar = core::FormatByID("ar");
  const core::Format* deb = core::FormatByID("deb");
  ASSERT_TRUE(ar && deb);
  EXPECT_EQ(ar->Priority, 40);
  EXPECT_EQ(deb->Priority, 45);
  EXPECT_TRUE(ar->Streamable && deb->Streamable);
  auto b = [](std::string_view s) { return core::bytesOf(s); };
  EXPECT_FALSE(ar->Magic(b("!<arch>")));
  EXPECT_TRUE(ar->Magic(b("!<arch>\n")));
  std::string pkg = "!<arch>\ndebian-binary   1700000000";
  EXPECT_TRUE(deb->Magic(b(pkg)));
  EXPECT_FALSE(deb->Magic(b(pkg.substr(0, 23))));
  EXPECT_FALSE(deb->Magic(b("!<arch>\nlibfoo.o/       1700000000")));
  EXPECT_EQ(core::DetectFormat(b(pkg)), deb);
  core::resetRegistriesForTest();
}

}  // namespace
}  // namespace morwend::formats
