// The keys package against its oracles: ssh-keygen for SSH keys and
// fingerprints, libsodium for the Ed25519 to X25519 map, and independent
// JavaScript implementations run by node: ML-KEM-768, RSA-OAEP, and the hybrid
// and Ed25519 stanzas with the key texts and fingerprints.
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
using core::testing::fromHex;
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
    if (!dir_) GTEST_FAIL() << "ssh-keygen is not installed (scripts/setup installs openssh-client)";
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
    GTEST_FAIL() << "node or @noble/post-quantum missing (scripts/setup installs them into tests/node)";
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
  if (!haveNodePackage("node-forge")) GTEST_FAIL() << "node or node-forge missing (scripts/setup installs them)";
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

// The keys oracle (tests/node/keys_oracle.mjs) answers a batch of requests in one
// node process: each answer's fields, split at tabs, in request order. Empty when
// node failed, so callers compare the count first.
std::vector<std::vector<std::string>> askKeysOracle(const std::vector<std::string>& requests) {
  TempDir dir;
  std::string in = dir / "requests", text;
  for (const auto& r : requests) text += r + "\n";
  core::testing::put(in, text);
  std::vector<std::vector<std::string>> out;
  Ran r = run("node " + shq(nodeDir() + "/keys_oracle.mjs") + " < " + shq(in));
  if (r.status != 0) return out;
  for (const auto& l : lines(r.out)) {
    std::vector<std::string> fields;
    std::istringstream f(l);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    out.push_back(fields);
  }
  return out;
}

bool haveKeysOracle() {
  for (const char* pkg : {"@noble/curves", "@noble/hashes", "@noble/ciphers", "@noble/post-quantum"})
    if (!haveNodePackage(pkg)) return false;
  return true;
}
#define SKIP_WITHOUT_KEYS_ORACLE() \
  if (!haveKeysOracle()) GTEST_FAIL() << "node or the @noble packages missing (scripts/setup installs them)"

// An unwrap result in the oracle's words, so that both sides' outcomes compare
// as one text.
std::string outcome(const core::Result<Bytes>& r) {
  if (r) return "key\t" + hexOf(*r);
  if (same(r.error(), errNotForThisKey)) return "refused\tnot for this key";
  if (r.error().message() == "damaged key stanza") return "refused\tdamaged key stanza";
  return "error\t" + r.error().message();
}

std::string joined(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : "\t") + f;
  return out;
}

// An SSH Ed25519 identity from a fixed seed, its public half made by libsodium.
IdentityPtr edIdentity(std::span<const uint8_t> seed) {
  uint8_t pk[32], sk[64];
  if (crypto_sign_seed_keypair(pk, sk, seed.data()) != 0) return nullptr;
  auto id = sshEd(sk);
  return id ? *id : nullptr;
}

std::string unwrapRequest(const char* op, std::span<const uint8_t> seed, const Stanza& s) {
  return fmt::format("{} {} {} {} {}", op, hexOf(seed), s.Type, hexOf(s.ID), hexOf(s.Body));
}

// Key bytes fixed by the test: the product's key texts, key IDs and
// fingerprints equal the oracle's, and the oracle's texts parse back to the key.
TEST(KeysOracle, KeyTextsAndFingerprints) {
  SKIP_WITHOUT_KEYS_ORACLE();
  ASSERT_GE(sodium_init(), 0);
  // All-zero and all-ones seeds too: the X25519 half is clamped, the KEM half is only a seed.
  std::vector<Bytes> hybridSeeds = {core::testing::noise(96, 1), core::testing::noise(96, 2), Bytes(96, 0),
                                    Bytes(96, 0xff)};
  std::vector<Bytes> edSeeds = {core::testing::noise(32, 3), core::testing::noise(32, 4), Bytes(32, 0)};
  std::vector<std::string> req;
  for (const auto& s : hybridSeeds) req.push_back("hybrid-keys " + hexOf(s));
  for (const auto& s : edSeeds) req.push_back("ed-keys " + hexOf(s));
  auto ans = askKeysOracle(req);
  ASSERT_EQ(ans.size(), req.size());

  for (size_t i = 0; i < hybridSeeds.size(); i++) {
    SCOPED_TRACE("hybrid seed " + std::to_string(i));
    const auto& a = ans[i];
    ASSERT_EQ(a.size(), 5u) << joined(a);
    auto id = newHybridIdentity(hybridSeeds[i]);
    ASSERT_TRUE(id) << id.error().message();
    auto pub = (*id)->hybridRecipient();
    EXPECT_EQ(hexOf(pub->raw()), a[0]);
    EXPECT_EQ(hexOf(pub->ID()), a[1]);
    EXPECT_EQ(pub->String(), a[2]);
    EXPECT_EQ((*id)->String(), a[3]);
    EXPECT_EQ(Fingerprint(*pub), a[4]);
    auto r = ParseRecipient(a[2]);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(hexOf((*r)->ID()), a[1]);
    auto back = ParseIdentity(bytes(a[3]));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(hexOf((*back)->Recipient()->ID()), a[1]);
  }
  for (size_t i = 0; i < edSeeds.size(); i++) {
    SCOPED_TRACE("Ed25519 seed " + std::to_string(i));
    const auto& a = ans[hybridSeeds.size() + i];
    ASSERT_EQ(a.size(), 5u) << joined(a);
    auto id = edIdentity(edSeeds[i]);
    ASSERT_TRUE(id);
    auto pub = id->Recipient();
    auto x = edToX25519(fromHex(a[0]));
    ASSERT_TRUE(x);
    EXPECT_EQ(hexOf(*x), a[1]);
    EXPECT_EQ(hexOf(pub->ID()), a[2]);
    EXPECT_EQ(pub->String(), a[3]);
    EXPECT_EQ(Fingerprint(*pub), a[4]);
    auto r = ParseRecipient(a[3]);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(hexOf((*r)->ID()), a[2]);
  }
}

// Given the same randomness, our hybrid stanza is the oracle's byte for byte;
// each side opens the other's; a changed, cut, retyped or misdirected stanza is
// refused by both alike.
TEST(KeysOracle, HybridStanzas) {
  SKIP_WITHOUT_KEYS_ORACLE();
  Bytes seedA = core::testing::noise(96, 11), seedB = core::testing::noise(96, 12);
  auto idA = newHybridIdentity(seedA), idB = newHybridIdentity(seedB);
  ASSERT_TRUE(idA && idB);
  auto pubA = (*idA)->hybridRecipient();
  struct Fixed {
    Bytes fileKey, eph, m;
  };
  std::vector<Fixed> fixed = {
      {core::testing::noise(32, 21), core::testing::noise(32, 22), core::testing::noise(32, 23)},
      {Bytes(32, 0), Bytes(32, 0), Bytes(32, 0)},
      {Bytes(32, 0xff), Bytes(32, 0xff), Bytes(32, 0xff)},
  };
  std::vector<Stanza> ours;
  for (const auto& f : fixed) {
    auto s = pubA->wrapWith(f.fileKey, f.eph, f.m);
    ASSERT_TRUE(s) << s.error().message();
    ours.push_back(*s);
  }
  Bytes fileKey = core::testing::noise(32, 24);
  auto fresh = pubA->Wrap(fileKey);
  ASSERT_TRUE(fresh);

  // Stanzas both sides must refuse, each with the outcome the oracle gives.
  struct Refused {
    std::string what;
    Stanza s;
    bool toB = false;  // offered to the other identity
  };
  std::vector<Refused> refused;
  // Ephemeral key, ciphertext and sealed key with its tag.
  for (size_t at :
       {size_t(0), size_t(31), size_t(32), size_t(600), size_t(1119), size_t(1120), size_t(1151), size_t(1167)}) {
    Stanza t = ours[0];
    t.Body[at] ^= 0x04;
    refused.push_back({"byte " + std::to_string(at) + " changed", t});
  }
  Stanza cut = ours[0];
  cut.Body.pop_back();
  refused.push_back({"one byte short", cut});
  Stanza retyped = ours[0];
  retyped.Type = StanzaSSHEd25519;
  refused.push_back({"another type", retyped});
  refused.push_back({"another identity", ours[0], true});

  std::vector<std::string> req;
  for (const auto& f : fixed)
    req.push_back(
        fmt::format("hybrid-wrap {} {} {} {}", hexOf(pubA->raw()), hexOf(f.fileKey), hexOf(f.eph), hexOf(f.m)));
  req.push_back(unwrapRequest("hybrid-unwrap", seedA, *fresh));
  for (const auto& r : refused) req.push_back(unwrapRequest("hybrid-unwrap", r.toB ? seedB : seedA, r.s));
  auto ans = askKeysOracle(req);
  ASSERT_EQ(ans.size(), req.size());

  for (size_t i = 0; i < fixed.size(); i++) {
    SCOPED_TRACE("fixed randomness " + std::to_string(i));
    ASSERT_EQ(ans[i].size(), 2u) << joined(ans[i]);
    EXPECT_EQ(hexOf(ours[i].ID), ans[i][0]);
    EXPECT_EQ(hexOf(ours[i].Body), ans[i][1]);
    Stanza theirs{StanzaHybrid, ours[i].ID, fromHex(ans[i][1])};
    EXPECT_EQ(outcome((*idA)->Unwrap(theirs)), "key\t" + hexOf(fixed[i].fileKey));
  }
  EXPECT_EQ(joined(ans[fixed.size()]), "key\t" + hexOf(fileKey));  // the oracle opens a fresh stanza of ours
  for (size_t i = 0; i < refused.size(); i++) {
    const auto& r = refused[i];
    SCOPED_TRACE(r.what);
    std::string theirs = joined(ans[fixed.size() + 1 + i]);
    EXPECT_TRUE(theirs.starts_with("refused\t")) << theirs;
    EXPECT_EQ(outcome((r.toB ? *idB : *idA)->Unwrap(r.s)), theirs);
  }
}

// The SSH Ed25519 kind likewise, and the Ed25519 to X25519 map over valid keys,
// the edges of the field and values that are no curve point (which the map
// does not check).
TEST(KeysOracle, SSHEd25519Stanzas) {
  SKIP_WITHOUT_KEYS_ORACLE();
  ASSERT_GE(sodium_init(), 0);
  Bytes seedA = core::testing::noise(32, 31), seedB = core::testing::noise(32, 32);
  auto idA = edIdentity(seedA), idB = edIdentity(seedB);
  ASSERT_TRUE(idA && idB);
  auto pubA = idA->Recipient();
  uint8_t edA[32], skA[64];
  ASSERT_EQ(crypto_sign_seed_keypair(edA, skA, seedA.data()), 0);

  struct Fixed {
    Bytes fileKey, eph;
  };
  std::vector<Fixed> fixed = {
      {core::testing::noise(32, 41), core::testing::noise(32, 42)},
      {Bytes(32, 0), Bytes(32, 0)},
      {Bytes(32, 0xff), Bytes(32, 0xff)},
  };
  std::vector<Stanza> ours;
  for (const auto& f : fixed) {
    auto s = sshEdWrapWith(*pubA, f.fileKey, f.eph);
    ASSERT_TRUE(s) << s.error().message();
    ours.push_back(*s);
  }
  Bytes fileKey = core::testing::noise(32, 43);
  auto fresh = pubA->Wrap(fileKey);
  ASSERT_TRUE(fresh);

  struct Refused {
    std::string what;
    Stanza s;
    bool toB = false;
  };
  std::vector<Refused> refused;
  for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(63), size_t(64), size_t(79)}) {
    Stanza t = ours[0];
    t.Body[at] ^= 0x04;
    refused.push_back({"byte " + std::to_string(at) + " changed", t});
  }
  Stanza cut = ours[0];
  cut.Body.pop_back();
  refused.push_back({"one byte short", cut});
  Stanza retyped = ours[0];
  retyped.Type = StanzaHybrid;
  refused.push_back({"another type", retyped});
  refused.push_back({"another identity", ours[0], true});

  // Ed25519 public keys for the map: y little-endian with x's sign in the top bit.
  auto y = [](uint8_t low, uint8_t fill, uint8_t top) {
    Bytes b(32, fill);
    b[0] = low;
    b[31] = top;
    return b;
  };
  Bytes signed_(edA, edA + 32);
  signed_[31] ^= 0x80;
  std::vector<Bytes> maps = {
      Bytes(edA, edA + 32),
      signed_,              // the sign of x does not change u
      y(0, 0, 0),           // y = 0
      y(1, 0, 0),           // y = 1: no inverse
      y(1, 0, 0x80),        // y = 1 with the sign bit
      y(2, 0, 0),           // y = 2 is on no curve point; mapped all the same
      y(0xec, 0xff, 0x7f),  // y = p - 1
      y(0xed, 0xff, 0x7f),  // y = p
      y(0xee, 0xff, 0x7f),  // y = p + 1
      y(0xff, 0xff, 0xff),  // y = 2^255 - 1 with the sign bit
      Bytes(31, 7),         // too short
  };

  std::vector<std::string> req;
  for (const auto& f : fixed)
    req.push_back(
        fmt::format("ed-wrap {} {} {}", hexOf(std::span<const uint8_t>(edA, 32)), hexOf(f.fileKey), hexOf(f.eph)));
  req.push_back(unwrapRequest("ed-unwrap", seedA, *fresh));
  for (const auto& r : refused) req.push_back(unwrapRequest("ed-unwrap", r.toB ? seedB : seedA, r.s));
  for (const auto& m : maps) req.push_back("ed-map " + hexOf(m));
  auto ans = askKeysOracle(req);
  ASSERT_EQ(ans.size(), req.size());

  size_t at = 0;
  for (size_t i = 0; i < fixed.size(); i++, at++) {
    SCOPED_TRACE("fixed randomness " + std::to_string(i));
    ASSERT_EQ(ans[at].size(), 2u) << joined(ans[at]);
    EXPECT_EQ(hexOf(ours[i].ID), ans[at][0]);
    EXPECT_EQ(hexOf(ours[i].Body), ans[at][1]);
    Stanza theirs{StanzaSSHEd25519, ours[i].ID, fromHex(ans[at][1])};
    EXPECT_EQ(outcome(idA->Unwrap(theirs)), "key\t" + hexOf(fixed[i].fileKey));
  }
  EXPECT_EQ(joined(ans[at++]), "key\t" + hexOf(fileKey));
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    std::string theirs = joined(ans[at++]);
    EXPECT_TRUE(theirs.starts_with("refused\t")) << theirs;
    EXPECT_EQ(outcome((r.toB ? idB : idA)->Unwrap(r.s)), theirs);
  }
  for (const auto& m : maps) {
    SCOPED_TRACE("map of " + hexOf(m));
    auto u = edToX25519(m);
    EXPECT_EQ(u ? "key\t" + hexOf(*u) : "refused\t" + u.error().message(), joined(ans[at++]));
  }
}

}  // namespace
}  // namespace morwend::keys
