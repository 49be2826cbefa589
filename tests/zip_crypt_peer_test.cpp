// Encrypted ZIP against real tools: traditional members from zip, WinZip AES members
// from 7zz (AE-2) and bsdtar (AE-1) read by us; our AES-256 archives tested and read by
// 7zz, bsdtar, zipdetails and zipinfo.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/password.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/zip.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using testing::runTool;

struct Got {
  std::string name, method, data, err;
};

class ZipCrypt : public testing::WithFormats {
 protected:
  // Every file member's data (or the error that ended it) with the given password.
  std::vector<Got> read(const std::string& path, const std::string& password) {
    core::Options o;
    o.Password = password;
    auto op = core::Open(path, o);
    if (!op) return {{"", "", "", op.error().message()}};
    std::vector<Got> out;
    Error err = op->Walk([&](const core::Entry& e) -> Error {
      Got g{e.Name, e.Method, "", ""};
      if (e.Type == core::EntryType::File) {
        testing::readMemberData(e, g.data, g.err);
      }
      out.push_back(std::move(g));
      return {};
    });
    (void)op->Close();
    if (err) out.push_back({"", "", "", err.message()});
    return out;
  }
  std::string sh(const std::string& cmd) { return testing::sh(cmd, d.path()); }
  std::string text() {
    std::string t;
    for (int i = 0; i < 3000; i++) t += "line " + std::to_string(i * 17 % 1009) + " of the secret text\n";
    return t;
  }
  TempDir d;
};

TEST_F(ZipCrypt, ReadsWhatPeersEncrypt) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(sz, "7zz");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  put(d / "a.txt", text());
  auto rnd = core::testing::noise(20000, 5);
  put(d / "r.bin", std::string(rnd.begin(), rnd.end()));
  struct {
    std::string archive, cmd;
  } cases[] = {
      {"trad.zip", "zip -q -P pw trad.zip a.txt r.bin"},
      // From a pipe: sizes go to a data descriptor, so the check byte is the time's.
      {"pipe.zip", "cat a.txt | zip -q -P pw pipe.zip -"},
      {"aes128.zip", "7zz a -bd -tzip -ppw -mem=AES128 aes128.zip a.txt r.bin >/dev/null"},
      {"aes192.zip", "7zz a -bd -tzip -ppw -mem=AES192 aes192.zip a.txt r.bin >/dev/null"},
      {"aes256.zip", "7zz a -bd -tzip -ppw -mem=AES256 -mm=Store aes256.zip a.txt r.bin >/dev/null"},
      {"ae1.zip", "bsdtar --format zip --options zip:encryption=aes256 --passphrase pw -cf ae1.zip a.txt r.bin"},
  };
  for (const auto& c : cases) {
    sh(c.cmd);
    auto got = read(d / c.archive, "pw");
    ASSERT_FALSE(got.empty()) << c.archive;
    for (const auto& g : got) {
      EXPECT_EQ(g.err, "") << c.archive << " " << g.name;
      // unzip reads the traditional ones; the AES ones hold the files as they are.
      std::string want = g.name == "-"             ? sh("unzip -P pw -p pipe.zip -")
                         : c.archive == "trad.zip" ? sh("unzip -P pw -p trad.zip " + g.name)
                                                   : slurp(d / g.name);
      EXPECT_TRUE(g.data == want) << c.archive << " " << g.name;
    }
    // No password: the core's encrypted error; a wrong one fails before any data.
    auto none = read(d / c.archive, "");
    EXPECT_TRUE(none.front().err.find("password is required") != std::string::npos) << c.archive;
    auto wrong = read(d / c.archive, "not-it");
    for (const auto& g : wrong) {
      EXPECT_TRUE(g.err == "wrong password" || g.err == "CRC mismatch (wrong password or corrupt data)")
          << c.archive << ": " << g.err;
      if (g.err == "wrong password") {
        EXPECT_EQ(g.data, "");
      }
    }
  }
}

TEST_F(ZipCrypt, AESFailures) {
  MORWEND_NEED_TOOL(sz, "7zz");
  put(d / "a.txt", text());
  sh("7zz a -bd -tzip -ppw -mem=AES256 -mm=Store st.zip a.txt >/dev/null");
  // One flipped ciphertext byte in the middle of the member's data: authentication fails
  // at the end (the stored data has no CRC to catch it first in AE-2).
  auto bytes = slurp(d / "st.zip");
  size_t at = bytes.find("a.txt") + 5 + 11 + 16 + 2 + 1000;
  bytes[at] ^= 0x40;
  put(d / "flipped.zip", bytes);
  auto got = read(d / "flipped.zip", "pw");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err, "AES authentication failed (corrupt data or wrong password)");
  // The verifier matched, so this is damage: extraction reports corruption, never a
  // password to ask for again; a wrong password still is one.
  // (One wrong password in 65,536 passes the random salt's verifier: take one that doesn't.)
  std::string wrong = "wrong";
  while (read(d / "flipped.zip", wrong).at(0).err != "wrong password") wrong += "!";
  for (const auto& [pw, password] : {std::pair<std::string, bool>{"pw", false}, {wrong, true}}) {
    SCOPED_TRACE(pw);
    core::Options o;
    o.Password = pw;
    auto op = core::Open(d / "flipped.zip", o);
    ASSERT_TRUE(op) << op.error().message();
    std::string out = d / ("out-" + pw);
    fs::create_directories(out);
    auto x = core::Extract(*op, out, {});
    (void)op->Close();
    ASSERT_TRUE(x.Err);
    EXPECT_EQ(core::IsPasswordError(x.Err), password) << x.Err.message();
    EXPECT_EQ(core::is(x.Err, core::ErrCorrupt), !password) << x.Err.message();
  }

  sh("7zz a -bd -tzip -ppw -mem=AES256 -mm=Deflate64 d64.zip a.txt >/dev/null");
  got = read(d / "d64.zip", "pw");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err, "unsupported compression method 9");
}

// Traditional encryption: a flipped byte in a member opened with the right password.
// When the password opened another member of the archive whole, the failure is damage
// (never a password question); alone in its archive it can be either, and says so.
TEST_F(ZipCrypt, TraditionalDamageUnderAProvenPassword) {
  MORWEND_NEED_TOOL(zip, "zip");
  put(d / "a.txt", text());
  put(d / "b.txt", "the other member\n");
  put(d / "c.txt", text() + "more");
  struct Case {
    const char* what;
    std::string cmd, archive, damaged;
    bool told;  // the password opened another member whole, before or after this one
  } cases[] = {
      // Stored, so the flipped byte reaches the CRC (in deflated data the decoder may
      // meet it first, which is damage either way).
      {"first of three", "zip -q -0 -P pw s3.zip a.txt b.txt c.txt", "s3.zip", "a.txt", true},
      {"last of three, the others deflated", "zip -q -P pw d3.zip b.txt c.txt && zip -q -0 -P pw d3.zip a.txt",
       "d3.zip", "a.txt", true},
      {"alone", "zip -q -0 -P pw s1.zip a.txt", "s1.zip", "a.txt", false},
      // The other member is under another password: nothing tells.
      {"others under another password", "zip -q -0 -P pw m.zip a.txt && zip -q -0 -P other m.zip b.txt", "m.zip",
       "a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sh(c.cmd);
    auto bytes = slurp(d / c.archive);
    // A byte well inside the damaged member's data: after its local header and the
    // 12 bytes of encryption header, 700 bytes in.
    size_t local = bytes.find(c.damaged) - 30;
    auto u16 = [&](size_t i) { return size_t(uint8_t(bytes[i])) | size_t(uint8_t(bytes[i + 1])) << 8; };
    size_t at = local + 30 + u16(local + 26) + u16(local + 28) + 12 + 700;
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x21;
    std::string name = std::string("flipped-") + c.archive;
    put(d / name, bytes);
    auto got = read(d / name, "pw");
    std::string want = c.told ? "CRC mismatch" : "CRC mismatch (wrong password or corrupt data)";
    for (const auto& g : got) {
      if (g.name == c.damaged || c.told) {
        EXPECT_EQ(g.err, g.name == c.damaged ? want : "") << g.name;
      }
    }

    core::Options o;
    o.Password = "pw";
    auto op = core::Open(d / name, o);
    ASSERT_TRUE(op) << op.error().message();
    std::string out = d / ("out-" + name);
    auto x = core::Extract(*op, out, {});
    (void)op->Close();
    ASSERT_TRUE(x.Err);
    EXPECT_EQ(core::IsPasswordError(x.Err), !c.told) << x.Err.message();
    EXPECT_EQ(core::is(x.Err, core::ErrCorrupt), c.told) << x.Err.message();
    EXPECT_EQ(x.Err.message(), c.damaged + ": " + want);
  }
}

// The same for a damaged byte in a traditional member's 12-byte encryption header, which
// fails its check byte: under a password that opened the other member whole it is damage
// named with the member; alone in its archive it can't be told from a wrong password. A
// wrong password stays a password question either way.
TEST_F(ZipCrypt, TraditionalHeaderDamageUnderAProvenPassword) {
  MORWEND_NEED_TOOL(zip, "zip");
  put(d / "a.txt", text());
  put(d / "b.txt", "the second member\n" + text());
  // Stored: a wrong password that passes a check byte (one in 256) then fails the CRC,
  // never a decoder first.
  sh("zip -q -0 -P pw two.zip a.txt b.txt && zip -q -0 -P pw one.zip b.txt");
  const std::string damage =
      "the encryption header is damaged: its check byte doesn't match under the password that opened another member";
  struct Case {
    const char* what;
    std::string archive;
    size_t byte;  // of the header
    uint8_t flip;
    bool told;  // the password opened the other member whole
  } cases[] = {
      {"check byte, low bit", "two.zip", 11, 0x01, true},
      {"check byte, high bit", "two.zip", 11, 0x80, true},
      // The keys go astray from here, so the check byte (or, one time in 256, the CRC)
      // fails: damage either way.
      {"first byte", "two.zip", 0, 0x10, true},
      {"alone", "one.zip", 11, 0x01, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = slurp(d / c.archive);
    size_t local = bytes.find("b.txt") - 30;
    auto u16 = [&](size_t i) { return size_t(uint8_t(bytes[i])) | size_t(uint8_t(bytes[i + 1])) << 8; };
    size_t at = local + 30 + u16(local + 26) + u16(local + 28) + c.byte;
    bytes[at] = static_cast<char>(bytes[at] ^ c.flip);
    const std::string name = std::string("hdr-") + std::to_string(c.byte) + "-" + std::to_string(c.flip) + c.archive;
    put(d / name, bytes);

    for (const auto& g : read(d / name, "pw")) {
      SCOPED_TRACE(g.name);
      if (g.name == "a.txt") {
        EXPECT_EQ(g.err, "");
        EXPECT_EQ(g.data, text());
      } else if (c.byte == 11) {
        EXPECT_EQ(g.err, c.told ? damage : "wrong password");
      }
    }
    core::Options o;
    o.Password = "pw";
    auto op = core::Open(d / name, o);
    ASSERT_TRUE(op) << op.error().message();
    auto x = core::Extract(*op, d / ("out-" + name), {});
    (void)op->Close();
    ASSERT_TRUE(x.Err);
    EXPECT_TRUE(x.Err.message().starts_with("b.txt: ")) << x.Err.message();
    EXPECT_EQ(core::IsPasswordError(x.Err), !c.told) << x.Err.message();
    EXPECT_EQ(core::is(x.Err, core::ErrCorrupt), c.told) << x.Err.message();

    for (const auto& g : read(d / name, "nope")) {
      SCOPED_TRACE(g.name);
      EXPECT_TRUE(g.err == "wrong password" || g.err == "CRC mismatch (wrong password or corrupt data)") << g.err;
    }
  }
}

core::SrcEntry item(std::string name, std::string data, core::EntryType type = core::EntryType::File) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = type == core::EntryType::Dir ? 0755 : 0644;
  e.ModTime = core::Time::unix(1700000000);
  if (type == core::EntryType::Symlink)
    e.Link = data;
  else if (type == core::EntryType::File)
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

Error writeTo(const std::string& path, const std::vector<core::SrcEntry>& items, const core::Options& o) {
  auto f = core::File::create(path);
  if (!f) return f.error();
  Error e = writeZip(**f, items, o);
  Error c = (*f)->close();
  return e ? e : c;
}

TEST_F(ZipCrypt, WritesAES256ThatPeersOpen) {
  MORWEND_NEED_TOOL(sz, "7zz");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  MORWEND_NEED_TOOL(zipinfo, "zipinfo");
  std::string t = text();
  std::vector<core::SrcEntry> items = {item("docs", "", core::EntryType::Dir), item("docs/Zürich.txt", t),
                                       item("empty", ""), item("link", "docs/Zürich.txt", core::EntryType::Symlink)};
  core::Options o;
  o.Password = "pw";
  ASSERT_FALSE(writeTo(d / "ours.zip", items, o));
  ASSERT_FALSE(writeTo(d / "again.zip", items, o));
  EXPECT_NE(slurp(d / "ours.zip"), slurp(d / "again.zip")) << "fresh salts every write";

  EXPECT_TRUE(runTool({sz, "t", "-ppw", "ours.zip"}, d.path()).ok());
  EXPECT_FALSE(runTool({sz, "t", "-pbad", "ours.zip"}, d.path()).ok());
  std::string slt = sh("7zz l -slt -ppw ours.zip");
  EXPECT_NE(slt.find("Path = docs/Zürich.txt"), std::string::npos) << slt;
  EXPECT_NE(slt.find("Method = AES-256 Deflate"), std::string::npos) << slt;
  EXPECT_NE(sh("zipinfo ours.zip").find("docs/Zürich.txt"), std::string::npos);
  put(d / "want.txt", t);
  // bsdtar reads the file (it can't decrypt link members, so its exit status is not ours).
  EXPECT_EQ(runTool({bsdtar, "--passphrase", "pw", "-xOf", "ours.zip", "docs/Zürich.txt"}, d.path()).out, t);
  EXPECT_FALSE(testing::findTool({"zipdetails"}).empty()) << "zipdetails (perl) not installed";
  if (!testing::findTool({"zipdetails"}).empty()) {
    std::string det = sh("zipdetails ours.zip");
    EXPECT_NE(det.find("Vendor Version      0001 'AE-1'"), std::string::npos) << det;
    EXPECT_NE(det.find("Encryption Strength 03 '256-bit encryption key'"), std::string::npos) << det;
  }
  // Our reader agrees, the link's target included; the folder is a plain member.
  auto got = read(d / "ours.zip", "pw");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].data, t);
  EXPECT_EQ(got[2].data, "");
  EXPECT_EQ(got[0].err, "");

  // Non-ASCII names carry the UTF-8 flag, as in plain writes, so no reader takes them
  // for CP437.
  auto ours = slurp(d / "ours.zip");
  auto zo = ZipReader::open(std::make_shared<core::BytesReader>(core::testing::bytes(ours)),
                            static_cast<int64_t>(ours.size()));
  ASSERT_TRUE(zo);
  for (const auto& m : zo->members()) EXPECT_EQ(m.utf8(), m.Name == "docs/Zürich.txt") << m.Name;

  // Level 0: stored, each member's compressed size is its size + 28.
  o.Level = 0;
  ASSERT_FALSE(writeTo(d / "stored.zip", {item("a", t)}, o));
  auto zr = ZipReader::open(std::make_shared<core::BytesReader>(core::testing::bytes(slurp(d / "stored.zip"))),
                            static_cast<int64_t>(slurp(d / "stored.zip").size()));
  ASSERT_TRUE(zr);
  EXPECT_EQ(zr->members()[0].CompressedSize, t.size() + 28);
  EXPECT_TRUE(runTool({sz, "t", "-ppw", "stored.zip"}, d.path()).ok());
}

// What the encrypted write puts in the temporary folder never holds the plaintext.
TEST_F(ZipCrypt, NoPlaintextInScratchFiles) {
  TempDir watched;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", watched.path().c_str(), 1);
  const std::string marker = "PLAINTEXT-MARKER-0123456789";
  std::string data;
  for (int i = 0; i < 5000; i++) data += marker;
  bool sawScratch = false, sawPlain = false;
  // The source's close runs while the member's scratch file is still there.
  core::SrcEntry e = item("secret.txt", data);
  e.Open = [&]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    class Spy final : public core::ReadCloser {
     public:
      Spy(std::string d, std::function<void()> onClose) : r_(core::testing::bytes(d)), onClose_(std::move(onClose)) {}
      core::IoResult read(std::span<uint8_t> b) override { return r_.read(b); }
      Error close() override {
        onClose_();
        return {};
      }

     private:
      core::BytesReader r_;
      std::function<void()> onClose_;
    };
    return std::unique_ptr<core::ReadCloser>(std::make_unique<Spy>(data, [&] {
      for (auto& f : fs::directory_iterator(watched.path())) {
        sawScratch = true;
        if (slurp(f.path().string()).find(marker) != std::string::npos) sawPlain = true;
      }
    }));
  };
  core::Options o;
  o.Password = "pw";
  o.Level = 0;  // stored: plaintext would land in the scratch file as it is
  Error err = writeTo(d / "s.zip", {e}, o);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(sawScratch);
  EXPECT_FALSE(sawPlain);
  EXPECT_TRUE(fs::is_empty(watched.path()));
  auto got = read(d / "s.zip", "pw");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == data);
}

}  // namespace
}  // namespace morwend::formats
