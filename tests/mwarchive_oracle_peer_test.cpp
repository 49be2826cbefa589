// The container's header, stanzas, blocks and chunking against tests/oracle/mwarchive_oracle.py,
// a reading written from the layout alone with Python's own scrypt, HMAC and AES-GCM, and
// against keys made by ssh-keygen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/errors.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/peertool.h"
#include "keys/ssh.h"
#include "keys/text.h"
#include "mwarchive/block.h"
#include "mwarchive/chunk.h"
#include "mwarchive/format.h"
#include "mwarchive/header.h"
#include "mwarchive/testkeys.h"

namespace morwend::mwarchive {
namespace {

using core::testing::haveTool;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using formats::testing::runTool;

std::string oracle() { return std::string(MORWEND_SOURCE_DIR) + "/tests/oracle/mwarchive_oracle.py"; }

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

bool havePython() {
  static const bool ok = runTool({"python3", "-c", "import cryptography"}).ok();
  return ok;
}

nlohmann::json oracleRead(const std::string& file, const std::string& password = {}) {
  std::vector<std::string> argv = {"python3", oracle(), "read", file};
  if (!password.empty()) argv.push_back(password);
  auto r = runTool(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

Bytes text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i * i % 977) + " of the oracle's test text\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Sealed blocks after a header written with a known password and two kinds of key: the oracle
// recomputes the stanza opening, both keys, the MAC and every block's opening from the bytes.
TEST(MwarchiveOracle, EncryptedHeaderAndBlocks) {
  if (!havePython()) GTEST_FAIL() << "python3 with python3-cryptography is needed (scripts/setup installs it)";
  auto ed = testing::ed25519Pair();
  auto hybrid = testing::hybridPair();
  core::Options o;
  o.Password = "oracle pässword";
  o.Recipients = {ed.pub, hybrid.pub};
  auto k = newHeader(o);
  ASSERT_TRUE(k) << k.error().message();

  std::vector<Bytes> plain = {text(70000), Bytes(5000, 0), text(3)};
  plain[1][17] = 1;
  Bytes file = k->header;
  std::vector<uint8_t> codecs;
  for (size_t i = 0; i < plain.size(); i++) {
    auto c = mwCompress(plain[i], i == 2 ? codecStored : codecMwf, 2);
    ASSERT_TRUE(c);
    codecs.push_back(c->codec);
    auto rec = blockRecord(*c, plain[i], k->crypt.get(), i);
    ASSERT_TRUE(rec);
    file.insert(file.end(), rec->begin(), rec->end());
  }
  EXPECT_EQ(codecs, (std::vector<uint8_t>{1, 1, 0}));
  TempDir t;
  put(t / "a.morwend", str(file));

  auto j = oracleRead(t / "a.morwend", o.Password);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_FALSE(j.contains("error")) << j.dump();
  auto dk = deriveKeys(k->fileKey);
  EXPECT_EQ(j["file_key"], hex(k->fileKey));
  EXPECT_EQ(j["data_key"], hex(dk->dataKey));
  EXPECT_EQ(j["header_key"], hex(dk->headerKey));
  EXPECT_EQ(j["mac_ok"], true);
  EXPECT_EQ(j["header_len"], k->header.size());
  EXPECT_EQ(j["flags"], 1);
  ASSERT_EQ(j["stanzas"].size(), 3u);
  EXPECT_EQ(j["stanzas"][0]["type"], 1);
  EXPECT_EQ(j["stanzas"][0]["cost"], 16);
  EXPECT_EQ(j["stanzas"][0]["id"], "0000000000000000");
  EXPECT_EQ(j["stanzas"][1]["type"], 3);
  EXPECT_EQ(j["stanzas"][1]["id"], hex((*keys::ParseRecipient(ed.pub))->ID()));
  EXPECT_EQ(j["stanzas"][2]["type"], 2);
  EXPECT_EQ(j["stanzas"][2]["body_len"], keys::HybridBodySize);
  ASSERT_EQ(j["blocks"].size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++) {
    const auto& b = j["blocks"][i];
    EXPECT_EQ(b["codec"], codecs[i]) << i;
    EXPECT_EQ(b["opened"], true) << i;
    EXPECT_EQ(b["decoded"], true) << i;
    EXPECT_EQ(b["crc_ok"], true) << i;
    EXPECT_EQ(b["plain"], plain[i].size()) << i;
    EXPECT_EQ(b["sha256"], hex(keys::sha256(plain[i]))) << i;
  }
  // The file key appears nowhere in the file.
  EXPECT_EQ(std::search(file.begin(), file.end(), k->fileKey.begin(), k->fileKey.end()), file.end());

  // A wrong password opens nothing for the oracle either.
  auto wrong = oracleRead(t / "a.morwend", "oracle password");
  EXPECT_FALSE(wrong.contains("file_key")) << wrong.dump();
}

TEST(MwarchiveOracle, ClearHeaderAndBlocks) {
  if (!havePython()) GTEST_FAIL() << "python3 with python3-cryptography is needed (scripts/setup installs it)";
  core::Options o;
  o.Backup = true;
  auto k = newHeader(o);
  Bytes plain = text(200000);
  auto c = mwCompress(plain, codecMwf, 3);
  Bytes file = k->header;
  auto rec = blockRecord(*c, plain, nullptr, 0);
  file.insert(file.end(), rec->begin(), rec->end());
  TempDir t;
  put(t / "c.morwend", str(file));
  auto j = oracleRead(t / "c.morwend");
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["flags"], 2);
  EXPECT_EQ(j["header_len"], 10);
  ASSERT_EQ(j["blocks"].size(), 1u);
  EXPECT_EQ(j["blocks"][0]["codec"], 1);
  EXPECT_EQ(j["blocks"][0]["crc_ok"], true);
  EXPECT_EQ(j["blocks"][0]["sha256"], hex(keys::sha256(plain)));
}

// The oracle's gear table and cut rule against ours on a fixed file with noise, text, a run of
// one value and a repeated stretch.
TEST(MwarchiveOracle, CutPointsAndIdentities) {
  if (!havePython()) GTEST_FAIL() << "python3 is needed (run scripts/setup)";
  auto g = runTool({"python3", oracle(), "gear"});
  ASSERT_TRUE(g.ok()) << g.err;
  std::istringstream gl(g.out);
  std::string line;
  for (int i = 0; i < 256; i++) {
    ASSERT_TRUE(std::getline(gl, line));
    EXPECT_EQ(std::stoull(line, nullptr, 16), gear[i]) << i;
  }

  Bytes data;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 700000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data.push_back(static_cast<uint8_t>(x));
  }
  Bytes t1 = text(500000);
  data.insert(data.end(), t1.begin(), t1.end());
  data.insert(data.end(), 300000, 0x20);
  data.insert(data.end(), data.begin() + 100000, data.begin() + 400000);
  data.insert(data.end(), 5000, 7);

  TempDir t;
  put(t / "f", str(data));
  auto r = runTool({"python3", oracle(), "cut", t / "f"});
  ASSERT_TRUE(r.ok()) << r.err;
  std::vector<std::pair<uint32_t, std::string>> want;
  std::istringstream in(r.out);
  uint32_t n;
  std::string h;
  while (in >> n >> h) want.emplace_back(n, h);

  chunkSink s;
  s.blockSize = 1 << 20;
  s.submit = [](Bytes) { return core::Error(); };
  core::BytesReader br(data);
  auto got = addStream(s, br);
  ASSERT_TRUE(got);
  // Our own list has duplicates only once; rebuild the stream's chunk sequence from the runs.
  std::vector<std::pair<uint32_t, std::string>> ours;
  for (const auto& run : got->runs)
    for (uint32_t i = 0; i < run.count; i++) ours.emplace_back(s.chunks[run.start + i], hex(s.hashes[run.start + i]));
  EXPECT_EQ(ours, want);
  EXPECT_GT(want.size(), 20u);
  EXPECT_LT(s.chunks.size(), want.size());  // the repeated stretch was deduplicated
}

// Keys from ssh-keygen as recipients and identities; the oracle sees their stanzas' kinds.
TEST(MwarchiveOracle, SSHKeygenKeys) {
  if (!haveTool("ssh-keygen")) GTEST_FAIL() << "ssh-keygen is not installed (scripts/setup installs openssh-client)";
  TempDir t;
  for (const char* kind : {"ed:-t ed25519", "rsa:-t rsa -b 2048"}) {
    std::string s = kind;
    std::string name = s.substr(0, s.find(':'));
    std::istringstream words(s.substr(s.find(':') + 1));
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "me@host", "-f", t / name};
    for (std::string w; words >> w;) argv.push_back(w);
    auto r = runTool(argv);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  core::Options o;
  o.Recipients = {slurp(t / "ed.pub"), slurp(t / "rsa.pub")};
  auto k = newHeader(o);
  ASSERT_TRUE(k) << k.error().message();
  auto read = [&](std::string pw, std::vector<std::string> ids) {
    core::BytesReader r(k->header);
    core::Options ro;
    ro.Password = std::move(pw);
    ro.Identities = std::move(ids);
    return readHeader(r, static_cast<int64_t>(k->header.size()), ro);
  };
  for (const char* id : {"ed", "rsa"}) {
    auto got = read("", {slurp(t / id)});
    ASSERT_TRUE(got) << id << ": " << got.error().message();
    EXPECT_EQ(got->keys.fileKey, k->fileKey);
  }
  auto got = read("a password", {slurp(t / "rsa"), slurp(t / "ed")});
  EXPECT_TRUE(got);
  got = read("a password", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::same(got.error(), core::ErrNoKey));

  if (!havePython()) return;
  put(t / "k.morwend", str(k->header));
  auto j = oracleRead(t / "k.morwend");
  ASSERT_FALSE(j.contains("error")) << j.dump();
  ASSERT_EQ(j["stanzas"].size(), 2u);
  EXPECT_EQ(j["stanzas"][0]["type"], 3);
  EXPECT_EQ(j["stanzas"][1]["type"], 4);
}

// ---- whole archives written by the oracle from the layout, read through the core ----

struct OracleFile {
  std::string name;
  Bytes data;
  int type = 0;
  int64_t mtime = 0;
  uint32_t attrs = 0;
};

nlohmann::json specOf(int version, const std::string& password, bool backup,
                      const std::vector<std::vector<OracleFile>>& sessions) {
  nlohmann::json j;
  j["version"] = version;
  j["password"] = password.empty() ? nlohmann::json() : nlohmann::json(password);
  j["backup"] = backup;
  j["block"] = 50000;
  for (size_t i = 0; i < sessions.size(); i++) {
    nlohmann::json s;
    s["flags"] = backup || i == 0 ? 0 : 1;
    s["note"] = "session " + std::to_string(i + 1);
    s["time"] = int64_t(1700000000) * 1000000000 + int64_t(i);
    s["files"] = nlohmann::json::array();
    for (const auto& f : sessions[i])
      s["files"].push_back(
          {{"name", f.name}, {"data", hex(f.data)}, {"type", f.type}, {"mtime", f.mtime}, {"attrs", f.attrs}});
    j["sessions"].push_back(s);
  }
  return j;
}

class OracleArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!havePython()) GTEST_FAIL() << "python3 with cryptography is not installed (run scripts/setup)";
    core::resetRegistriesForTest();
    registerAll();
  }
  void TearDown() override { core::resetRegistriesForTest(); }

  std::string write(const nlohmann::json& spec, const std::string& name) {
    put(dir / (name + ".json"), spec.dump());
    auto r = runTool({"python3", oracle(), "write", dir / (name + ".json"), dir / name});
    EXPECT_TRUE(r.ok()) << r.err;
    return dir / name;
  }

  // Extracts the version through the core and compares the tree with the files by diff -r.
  void extractAndCompare(const std::string& archive, const std::string& password, int64_t version,
                         const std::vector<OracleFile>& files, const std::string& tag) {
    std::string want = dir / (tag + "-want"), got = dir / (tag + "-got");
    std::filesystem::create_directories(want);
    for (const auto& f : files) {
      if (f.type == 1)
        std::filesystem::create_directories(want + "/" + f.name);
      else
        put(want + "/" + f.name, str(f.data));
    }
    core::Options o;
    o.Password = password;
    o.Version = version;
    auto a = core::Open(archive, o);
    ASSERT_TRUE(a) << a.error().message();
    auto res = core::Extract(*a, got, {});
    ASSERT_FALSE(res.Err) << res.Err.message();
    (void)a->Close();
    auto d = runTool({"diff", "-r", want, got});
    EXPECT_TRUE(d.ok()) << tag << ": " << d.out << d.err;
  }

  TempDir dir;
};

TEST_F(OracleArchives, VersionThreeSessionsPlainAndEncrypted) {
  Bytes big = text(300000), other = core::testing::noise(120000, 4);
  Bytes mixed(other.begin(), other.begin() + 40000);
  mixed.insert(mixed.end(), big.begin(), big.end());  // old chunks after new ones: a run points back
  std::vector<std::vector<OracleFile>> sessions = {
      {{"big.txt", big, 0, 1700000000000000000}, {"sub", {}, 1}, {"sub/n.bin", other, 0, 0, 0x21}},
      {{"big.txt", big}, {"mixed.bin", mixed}, {"empty", {}}},
      {{"mixed.bin", mixed}, {"last.txt", text(999)}},
  };
  for (std::string pw : {"", "oracle pw"}) {
    for (bool backup : {true, false}) {
      std::string tag = std::string(pw.empty() ? "plain" : "enc") + (backup ? "-backup" : "");
      std::string f = write(specOf(3, pw, backup, sessions), tag + ".morwend");
      core::Input in;
      auto file = core::File::open(f);
      ASSERT_TRUE(file);
      in.ReaderAt = std::shared_ptr<core::ReaderAt>(std::move(*file));
      in.Size = static_cast<int64_t>(std::filesystem::file_size(f));
      in.Opts.Password = pw;
      auto vs = morwendFormat().Versions(in);
      ASSERT_TRUE(vs) << vs.error().message();
      ASSERT_EQ(vs->size(), backup ? 3u : 1u) << tag;
      const auto& v = vs->back();
      EXPECT_EQ(v.Num, 3);
      EXPECT_EQ(v.Note, "session 3");
      EXPECT_EQ(v.Files, 2);
      EXPECT_EQ(v.Size, static_cast<int64_t>(mixed.size() + 999));
      EXPECT_EQ(v.Backup, backup);
      if (backup) {
        for (int k = 1; k <= 3; k++) extractAndCompare(f, pw, k, sessions[size_t(k) - 1], tag + std::to_string(k));
        // Extras and times made by the oracle.
        core::Options o;
        o.Password = pw;
        o.Version = 1;
        auto a = core::Open(f, o);
        ASSERT_TRUE(a) << a.error().message();
        int seen = 0;
        EXPECT_FALSE(a->Walk([&](const core::Entry& e) -> core::Error {
          if (e.Name == "sub/n.bin") {
            seen++;
            EXPECT_TRUE(e.Extra && e.Extra->Attrs == 0x21u);
          }
          if (e.Name == "big.txt") {
            seen++;
            EXPECT_EQ(e.ModTime.unixNano(), 1700000000000000000);
          }
          return {};
        }));
        EXPECT_EQ(seen, 2);
      } else {
        extractAndCompare(f, pw, 0, sessions[2], tag);
      }
    }
  }
}

TEST_F(OracleArchives, VersionTwoPlainAndEncrypted) {
  std::vector<OracleFile> files = {
      {"a.txt", text(70000)}, {"d", {}, 1}, {"d/b.bin", core::testing::noise(9000, 2)}, {"z", {}}};
  for (std::string pw : {"", "legacy pw"}) {
    std::string tag = pw.empty() ? "v2plain" : "v2enc";
    std::string f = write(specOf(2, pw, false, {files}), tag + ".morwend");
    extractAndCompare(f, pw, 0, files, tag);
    if (!pw.empty()) {
      core::Options o;
      o.Password = "not it";
      auto a = core::Open(f, o);
      core::Error err = a ? a->Walk([](const core::Entry&) { return core::Error{}; }) : a.error();
      EXPECT_EQ(err.message(), "wrong password");
    }
  }
}

}  // namespace
}  // namespace morwend::mwarchive
