// Journaling ZPAQ archives that zpaq 7.15 writes (several transactions, a deletion,
// every method, encryption, a damaged block) list and extract exactly as zpaq x does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/errors.h"
#include "core/file.h"
#include "core/io.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/zpaq.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Got {
  std::map<std::string, std::string> files;  // name -> data, or "!" + error
  std::map<std::string, bool> dirs;
  core::Error err;
};

Got ours(const std::string& path, const std::string& password = "") {
  Got g;
  auto bytes = core::readFile(path);
  EXPECT_TRUE(bytes);
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(*bytes);
  in.Size = static_cast<int64_t>(bytes->size());
  in.Opts.Password = password;
  g.err = readZpaq(in, [&](const core::Entry& e) -> core::Error {
    if (e.Type == core::EntryType::Dir) {
      g.dirs[e.Name.substr(0, e.Name.size() - 1)] = true;
      return {};
    }
    auto r = e.Open();
    auto d = core::readAll(**r);
    g.files[e.Name] = d ? std::string(d->begin(), d->end()) : "!" + d.error().message();
    return {};
  });
  return g;
}

// What zpaq x put under root, named relative to it.
Got theirs(const std::string& root) {
  Got g;
  for (auto& p : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(p.path(), root).string();
    if (p.is_directory()) {
      g.dirs[rel] = true;
    } else {
      g.files[rel] = core::testing::slurp(p.path().string());
    }
  }
  return g;
}

class ZpaqArchivePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testing::haveTool("zpaq")) GTEST_SKIP() << "zpaq not installed";
  }
};

std::string textOf(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; i++) s += "row " + std::to_string((i * 7919 + seed) % 1000) + " of the sample text\n";
  return s;
}

TEST_F(ZpaqArchivePeer, VersionsDeletionAndMethodsMatchExtraction) {
  for (const std::string m : {"-m0", "-m1", "-m2", "-m3", "-m4", "-m5"}) {
    SCOPED_TRACE(m);
    TempDir d;
    fs::create_directories(d / "src/sub");
    core::testing::put(d / "src/a.txt", textOf(300, 1));
    auto noise = core::testing::noise(5000, 9);
    core::testing::put(d / "src/b.bin", std::string(noise.begin(), noise.end()));
    core::testing::put(d / "src/sub/c.txt", textOf(100, 2));
    core::testing::put(d / "src/empty", "");
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq src " + m), 0);
    core::testing::put(d / "src/a.txt", textOf(300, 1) + "appended\n");
    fs::remove(d / "src/b.bin");
    core::testing::put(d / "src/sub/d.txt", textOf(50, 3) + textOf(100, 2));
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq src " + m), 0);
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq x t.zpaq -to out"), 0);
    auto want = theirs(d / "out");
    auto got = ours(d / "t.zpaq");
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.dirs, want.dirs);
    EXPECT_FALSE(got.files.contains("src/b.bin"));
  }
}

TEST_F(ZpaqArchivePeer, EncryptedArchives) {
  TempDir d;
  core::testing::put(d / "a.txt", textOf(200, 4));
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq a e.zpaq a.txt -m1 -key s3cret"), 0);
  ASSERT_EQ(sh("cd " + d.path() + " && zpaq x e.zpaq -key s3cret -to out"), 0);
  auto got = ours(d / "e.zpaq", "s3cret");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.files, theirs(d / "out").files);
  EXPECT_TRUE(core::same(ours(d / "e.zpaq").err, core::ErrEncrypted));
  EXPECT_TRUE(core::same(ours(d / "e.zpaq", "wrong").err, errWrongPassword));
}

// One damaged d block fails exactly the members zpaq cannot extract.
TEST_F(ZpaqArchivePeer, DamageStaysInItsBlock) {
  TempDir d;
  for (int i = 0; i < 3; i++) {
    core::testing::put(d / ("f" + std::to_string(i)), "MARK" + std::to_string(i) + textOf(50, i));
    ASSERT_EQ(sh("cd " + d.path() + " && zpaq a t.zpaq f" + std::to_string(i) + " -m0"), 0);
  }
  auto bytes = core::testing::slurp(d / "t.zpaq");
  auto at = bytes.find("MARK1");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 20] ^= 0x20;
  core::testing::put(d / "t.zpaq", bytes);
  sh("cd " + d.path() + " && zpaq x t.zpaq -to out");
  auto want = theirs(d / "out");
  auto got = ours(d / "t.zpaq");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.files.size(), 3u);
  for (auto& [name, data] : got.files) {
    SCOPED_TRACE(name);
    if (data.starts_with("!")) {
      EXPECT_NE(want.files[name], core::testing::slurp(d / name));
      EXPECT_EQ(data, "!zpaq: fragment 2 checksum error");
    } else {
      EXPECT_EQ(data, want.files[name]);
      EXPECT_EQ(data, core::testing::slurp(d / name));
    }
  }
  EXPECT_TRUE(got.files["f1"].starts_with("!"));
}

}  // namespace
}  // namespace morwend::formats
