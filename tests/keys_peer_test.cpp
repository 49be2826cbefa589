// The keys package against its oracles: ssh-keygen for SSH keys and
// fingerprints, libsodium for the Ed25519 to X25519 map, and two independent
// JavaScript implementations (ML-KEM-768 and RSA-OAEP) run by node.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "keys/keys.h"
#include "keys/mlkem.h"
#include "keys/ssh.h"
#include "keys/text.h"

namespace morwend::keys {
namespace {

using core::testing::bytes;
using core::testing::haveTool;
using core::testing::slurp;
using core::testing::TempDir;

std::string hexOf(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

struct Ran {
  int status;
  std::string out;
};

Ran run(const std::string& cmd) {
  Ran r{-1, ""};
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::string shq(const std::string& s) { return "'" + s + "'"; }

// Keys made once by ssh-keygen for the whole suite.
class SSHKeys : public ::testing::Test {
 protected:
  // Each test process makes only the keys it reads (ctest runs one test a process).
  static void SetUpTestSuite() {
    if (haveTool("ssh-keygen")) dir_ = new TempDir();
  }
  static void make(const std::string& name) {
    static const std::map<std::string, std::string> fresh = {
        {"ed", "-t ed25519 -N ''"},          {"ed-pw", "-t ed25519 -N secret"},   {"rsa", "-t rsa -b 2048 -N ''"},
        {"rsa2047", "-t rsa -b 2047 -N ''"}, {"rsa3072", "-t rsa -b 3072 -N ''"}, {"ecdsa", "-t ecdsa -N ''"}};
    // The 2048-bit key again in other file forms, protected and not.
    static const std::map<std::string, std::string> converted = {{"rsa-pw", "-N secret"},
                                                                 {"rsa-pem", "-m PEM -N ''"},
                                                                 {"rsa-pem-pw", "-m PEM -N secret"},
                                                                 {"rsa-pkcs8", "-m PKCS8 -N ''"},
                                                                 {"rsa-pkcs8-pw", "-m PKCS8 -N secret"}};
    std::string file = *dir_ / name;
    if (std::filesystem::exists(file)) return;
    if (auto f = fresh.find(name); f != fresh.end()) {
      run("ssh-keygen -q " + f->second + " -C me@host -f " + shq(file));
    } else if (auto c = converted.find(name); c != converted.end()) {
      make("rsa");
      std::filesystem::copy_file(*dir_ / "rsa", file);
      std::filesystem::copy_file(*dir_ / "rsa.pub", file + ".pub");
      run("ssh-keygen -q -p -P '' " + c->second + " -f " + shq(file));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ssh-keygen is not installed (scripts/setup installs openssh-client)";
  }
  static std::string path(const std::string& name) {
    make(name.ends_with(".pub") ? name.substr(0, name.size() - 4) : name);
    return *dir_ / name;
  }
  static std::string text(const std::string& name) { return slurp(path(name)); }
  static Bytes secret() { return bytes("secret"); }
  // First 8 bytes of the SHA-256 fingerprint that ssh-keygen -lf prints, as ours.
  static std::string sshKeygenFingerprint(const std::string& file) {
    std::istringstream in(run("ssh-keygen -l -E sha256 -f " + shq(file)).out);
    std::string bits, fp;
    in >> bits >> fp;
    if (!fp.starts_with("SHA256:")) return "no fingerprint";
    std::string b64 = fp.substr(7);
    while (b64.size() % 4) b64 += '=';
    auto raw = unbase64(b64, false);
    if (!raw || raw->size() < 8) return "bad fingerprint";
    return fmt::format("{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", (*raw)[0], (*raw)[1], (*raw)[2],
                       (*raw)[3], (*raw)[4], (*raw)[5], (*raw)[6], (*raw)[7]);
  }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(SSHKeys, PublicKeysAndFingerprints) {
  struct {
    const char* name;
    const char* kind;
  } cases[] = {{"ed", "SSH Ed25519"}, {"rsa", "SSH RSA"}, {"rsa3072", "SSH RSA"}};
  for (const auto& c : cases) {
    std::string line = text(std::string(c.name) + ".pub");
    auto r = ParseRecipient(line);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)->Kind(), c.kind);
    EXPECT_FALSE((*r)->QuantumSafe());
    EXPECT_EQ(Fingerprint(**r), sshKeygenFingerprint(path(std::string(c.name) + ".pub"))) << c.name;
    // String is the line without its comment and line end.
    EXPECT_EQ((*r)->String() + " me@host\n", line) << c.name;
    // Without a comment it parses the same.
    auto bare = ParseRecipient((*r)->String());
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)->ID(), (*r)->ID());
  }
}

TEST_F(SSHKeys, KeySizesAndKinds) {
  EXPECT_EQ(ParseRecipient(text("rsa2047.pub")).error().message(), "RSA keys shorter than 2048 bits are too weak");
  EXPECT_EQ(ParseIdentity(bytes(text("rsa2047"))).error().message(), "RSA keys shorter than 2048 bits are too weak");
  EXPECT_EQ(ParseRecipient(text("ecdsa.pub")).error().message(),
            "not a public key (Morwend keys start with morwend1, SSH keys with ssh-)");
  EXPECT_EQ(ParseIdentity(bytes(text("ecdsa"))).error().message(),
            "only ssh-ed25519 and ssh-rsa private keys are supported");
  auto big = ParseRecipient(text("rsa3072.pub"));
  ASSERT_TRUE(big);
  auto s = (*big)->Wrap(Bytes(32, 5));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, StanzaSSHRSA);
  EXPECT_EQ(s->Body.size(), 384u);
  auto id = ParseIdentity(bytes(text("rsa3072")));
  ASSERT_TRUE(id);
  EXPECT_EQ(*(*id)->Unwrap(*s), Bytes(32, 5));
}

// Every private-key form opens what its public key wraps.
TEST_F(SSHKeys, PrivateKeyFormsUnwrap) {
  struct {
    const char* name;
    const char* pub;
    bool protectedKey;
    size_t body;
  } cases[] = {
      {"ed", "ed.pub", false, 80},          {"ed-pw", "ed-pw.pub", true, 80},
      {"rsa", "rsa.pub", false, 256},       {"rsa-pw", "rsa.pub", true, 256},
      {"rsa-pem", "rsa.pub", false, 256},   {"rsa-pem-pw", "rsa.pub", true, 256},
      {"rsa-pkcs8", "rsa.pub", false, 256}, {"rsa-pkcs8-pw", "rsa.pub", true, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRecipient(text(c.pub));
    ASSERT_TRUE(r);
    Bytes key = core::testing::noise(32, 77);
    auto s1 = (*r)->Wrap(key);
    auto s2 = (*r)->Wrap(key);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->Body.size(), c.body);
    EXPECT_NE(s1->Body, s2->Body);
    EXPECT_EQ(s1->ID, s2->ID);

    Bytes pem = bytes(text(c.name));
    Bytes empty;
    if (c.protectedKey) {
      auto none = ParseIdentity(pem);
      ASSERT_FALSE(none);
      EXPECT_TRUE(same(none.error(), errKeyNeedsPassphrase));
      // Present but empty is used, and is wrong.
      auto blank = ParseIdentity(pem, std::span<const uint8_t>(empty));
      ASSERT_FALSE(blank);
      EXPECT_TRUE(blank.error().message().starts_with("can't read this SSH key: ")) << blank.error().message();
      Bytes wrongPw = bytes("wrong");
      auto wrong = ParseIdentity(pem, std::span<const uint8_t>(wrongPw));
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(wrong.error().message().starts_with("can't read this SSH key: ")) << wrong.error().message();
    } else {
      Bytes pw = secret();
      auto extra = ParseIdentity(pem, std::span<const uint8_t>(pw));
      ASSERT_FALSE(extra);
      EXPECT_TRUE(extra.error().message().starts_with("can't read this SSH key: ")) << extra.error().message();
    }
    Bytes pw = secret();
    auto id = c.protectedKey ? ParseIdentity(pem, std::span<const uint8_t>(pw)) : ParseIdentity(pem);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ((*id)->Recipient()->ID(), (*r)->ID());
    EXPECT_EQ(*(*id)->Unwrap(*s1), key);
    std::vector<Stanza> st = {*s2};
    std::vector<IdentityPtr> ids = {*id};
    EXPECT_EQ(*Unwrap(st, ids), key);
  }
}

// The unlocked text is an unprotected OpenSSH key that ssh-keygen accepts
// and that parses to the same key.
TEST_F(SSHKeys, UnlockSSH) {
  for (const char* name : {"ed-pw", "rsa-pw", "rsa-pem-pw", "rsa-pkcs8-pw"}) {
    SCOPED_TRACE(name);
    Bytes pem = bytes(text(name)), pw = secret();
    auto out = UnlockSSH(pem, pw);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    auto id = ParseIdentity(bytes(*out));
    ASSERT_TRUE(id) << id.error().message();
    auto locked = ParseIdentity(pem, std::span<const uint8_t>(pw));
    ASSERT_TRUE(locked);
    EXPECT_EQ((*id)->Recipient()->ID(), (*locked)->Recipient()->ID());

    std::string file = *dir_ / (std::string(name) + ".unlocked");
    core::testing::put(file, *out);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Ran y = run("ssh-keygen -y -P '' -f " + shq(file));
    EXPECT_EQ(y.status, 0);
    EXPECT_EQ(y.out, (*id)->Recipient()->String() + "\n");
  }
  Bytes wrong = bytes("nope");
  auto bad = UnlockSSH(bytes(text("ed-pw")), wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("can't unlock the SSH key: ")) << bad.error().message();
  auto plain = UnlockSSH(bytes(text("ed")), secret());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("can't unlock the SSH key: ")) << plain.error().message();
}

// The cipher named in an OpenSSH key file.
std::string cipherOf(const std::string& text) {
  size_t b = text.find('\n') + 1, e = text.find("\n-----END");
  auto raw = unbase64(std::string_view(text).substr(b, e - b), true);
  if (!raw || raw->size() < 19) return "unreadable";
  size_t n = size_t((*raw)[15]) << 24 | size_t((*raw)[16]) << 16 | size_t((*raw)[17]) << 8 | (*raw)[18];
  if (raw->size() < 19 + n) return "unreadable";
  return std::string(raw->begin() + 19, raw->begin() + 19 + static_cast<ptrdiff_t>(n));
}

// Every cipher that ssh-keygen protects keys with, for both kinds: the key
// opens with the right passphrase to the key of its public file, refuses a
// wrong one, and unlocks to a text that parses to the same key (ssh-keygen
// reading our unlocked text back is the UnlockSSH test).
TEST_F(SSHKeys, EveryOpenSSHCipher) {
  std::vector<std::string> ciphers;
  std::istringstream in(run("ssh -Q cipher").out);
  for (std::string c; in >> c;) ciphers.push_back(c);
  ASSERT_FALSE(ciphers.empty());
  Bytes pw = bytes("pass word"), wrong = bytes("pass Word");
  for (std::string kind : {"ed", "rsa"}) {
    std::string base = *dir_ / kind;
    auto pub = ParseRecipient(text(kind + ".pub"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(Fingerprint(**pub), sshKeygenFingerprint(path(kind)));
    // One shell for all ciphers: each ssh-keygen costs far more than a key.
    std::string script;
    for (const auto& c : ciphers)
      script += fmt::format("cp {0} {0}-{1} && ssh-keygen -q -p -P '' -N 'pass word' -a 1 -Z {1} -f {0}-{1} && ",
                            shq(base), c);
    core::testing::put(base + ".sh", script + "true\n");
    ASSERT_EQ(run("sh " + shq(base + ".sh")).status, 0);
    for (const auto& cipher : ciphers) {
      SCOPED_TRACE(kind + " " + cipher);
      std::string pem = slurp(base + "-" + cipher);
      ASSERT_EQ(cipherOf(pem), cipher);  // protected as asked
      auto id = ParseIdentity(bytes(pem), std::span<const uint8_t>(pw));
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ((*id)->Recipient()->ID(), (*pub)->ID());
      EXPECT_EQ(ParseIdentity(bytes(pem), std::span<const uint8_t>(wrong)).error().message(),
                "can't read this SSH key: wrong passphrase or damaged key");
      auto out = UnlockSSH(bytes(pem), pw);
      ASSERT_TRUE(out) << out.error().message();
      auto back = ParseIdentity(bytes(*out));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ((*back)->Recipient()->ID(), (*pub)->ID());
    }
  }
}

// A changed byte anywhere in an authenticated key's encrypted part or tag is
// refused as a wrong passphrase or damage, never read as a key.
TEST_F(SSHKeys, TamperedAuthenticatedKeys) {
  Bytes pw = bytes("pass");
  for (const char* cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    std::string file = *dir_ / (std::string("tamper-") + cipher);
    std::filesystem::copy_file(path("ed"), file);
    ASSERT_EQ(run("ssh-keygen -q -p -P '' -N pass -a 1 -Z " + std::string(cipher) + " -f " + shq(file)).status, 0);
    std::string text = slurp(file);
    size_t b = text.find('\n') + 1, e = text.find("\n-----END");
    auto raw = unbase64(std::string_view(text).substr(b, e - b), true);
    ASSERT_TRUE(raw);
    // The last 16 bytes are the tag, the 144 before them the encrypted section.
    for (size_t back : {1, 16, 17, 100, 160}) {
      Bytes t = *raw;
      t[t.size() - back] ^= 0x20;
      std::string changed = text.substr(0, b) + base64(t) + text.substr(e);
      auto got = ParseIdentity(bytes(changed), std::span<const uint8_t>(pw));
      ASSERT_FALSE(got) << back;
      EXPECT_EQ(got.error().message(), "can't read this SSH key: wrong passphrase or damaged key") << back;
    }
    EXPECT_TRUE(ParseIdentity(bytes(text), std::span<const uint8_t>(pw)));
  }
}

TEST_F(SSHKeys, EdToX25519MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  for (const char* name : {"ed", "ed-pw"}) {
    auto pk = parseAuthorizedKey(text(std::string(name) + ".pub"));
    ASSERT_TRUE(pk);
    auto ours = edToX25519(pk->Ed);
    ASSERT_TRUE(ours);
    uint8_t theirs[32];
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(theirs, pk->Ed.data()), 0);
    EXPECT_EQ(hexOf(*ours), hexOf(theirs)) << name;
  }
  // The private half: SHA-512 of the seed, clamped, gives the mapped public key.
  auto k = readSSHPrivateKey(bytes(text("ed")), std::nullopt);
  ASSERT_TRUE(k);
  uint8_t sodiumX[32];
  ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(sodiumX, k->Ed.data()), 0);
  auto pub = x25519Public(sodiumX);
  auto mapped = edToX25519(std::span(k->Ed).subspan(32));
  EXPECT_EQ(hexOf(*pub), hexOf(*mapped));
}

// --- node-run oracles ---

std::string nodeDir() { return std::string(MORWEND_SOURCE_DIR) + "/tests/node"; }

bool haveNodePackage(const std::string& pkg) {
  return haveTool("node") && std::filesystem::exists(nodeDir() + "/node_modules/" + pkg + "/package.json");
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MLKEMOracle, KeygenAndEncapsulationMatchNoble) {
  if (!haveNodePackage("@noble/post-quantum"))
    GTEST_SKIP() << "node or @noble/post-quantum missing (scripts/setup installs them into tests/node)";
  for (uint64_t n : {1, 2, 3}) {
    Bytes seed = core::testing::noise(64, n), m = core::testing::noise(32, n + 100);
    Ran r = run("node " + shq(nodeDir() + "/mlkem_oracle.mjs") + " " + hexOf(seed) + " " + hexOf(m));
    ASSERT_EQ(r.status, 0);
    auto want = lines(r.out);
    ASSERT_EQ(want.size(), 3u);
    auto dk = mlkem::newKeyFromSeed(seed);
    ASSERT_TRUE(dk);
    EXPECT_EQ(hexOf(dk->encapsulationKey()), want[0]);
    auto enc = mlkem::encapsulateWith(dk->encapsulationKey(), m);
    ASSERT_TRUE(enc);
    EXPECT_EQ(hexOf(enc->Ciphertext), want[1]);
    EXPECT_EQ(hexOf(enc->Key), want[2]);
    EXPECT_EQ(hexOf(*mlkem::decapsulate(*dk, enc->Ciphertext)), want[2]);
  }
}

TEST_F(SSHKeys, RSAOAEPMatchesNodeForge) {
  if (!haveNodePackage("node-forge")) GTEST_SKIP() << "node or node-forge missing (scripts/setup installs them)";
  auto r = ParseRecipient(text("rsa.pub"));
  auto id = ParseIdentity(bytes(text("rsa")));
  ASSERT_TRUE(r && id);
  Bytes key = core::testing::noise(32, 5), other = core::testing::noise(32, 6);
  auto s = (*r)->Wrap(key);
  ASSERT_TRUE(s);
  Ran out = run("node " + shq(nodeDir() + "/oaep_oracle.mjs") + " " + shq(path("rsa-pem")) + " " +
                std::string(rsaLabel) + " " + hexOf(s->Body) + " " + hexOf(other));
  ASSERT_EQ(out.status, 0);
  auto l = lines(out.out);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], hexOf(key));  // forge opens our stanza
  Bytes theirs;
  for (size_t i = 0; i + 1 < l[1].size(); i += 2)
    theirs.push_back(static_cast<uint8_t>(std::stoi(l[1].substr(i, 2), nullptr, 16)));
  Stanza fromForge{StanzaSSHRSA, (*r)->ID(), theirs};
  EXPECT_EQ(*(*id)->Unwrap(fromForge), other);  // and we open forge's
}

}  // namespace
}  // namespace morwend::keys
