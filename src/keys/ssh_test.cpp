#include "keys/ssh.h"

#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/testutil.h"
#include "keys/text.h"

namespace morwend::keys {
namespace {

using core::testing::bytes;
using core::testing::noise;

void putString(Bytes& out, std::span<const uint8_t> s) {
  core::putBE(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}
void putString(Bytes& out, std::string_view s) { putString(out, bytes(s)); }

// A protected OpenSSH key file around the given fields; the encrypted section
// is noise, as no passphrase decrypts it to a key.
struct Container {
  std::string cipher = "aes256-ctr", kdf = "bcrypt";
  Bytes kdfOptions = options(16, 1);
  size_t privateSize = 64;
  size_t tail = 0;

  static Bytes options(size_t saltLen, uint32_t rounds) {
    Bytes o;
    putString(o, noise(saltLen, 9));
    core::putBE(o, rounds, 4);
    return o;
  }
  std::string text() const {
    Bytes file = bytes(std::string_view("openssh-key-v1\0", 15));
    putString(file, cipher);
    putString(file, kdf);
    putString(file, kdfOptions);
    core::putBE(file, 1, 4);
    Bytes pub;
    putString(pub, "ssh-ed25519");
    putString(pub, noise(32, 2));
    putString(file, pub);
    putString(file, noise(privateSize, 3));
    Bytes t = noise(tail, 4);
    file.insert(file.end(), t.begin(), t.end());
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64(file) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  }
};

// Protected OpenSSH keys that cannot be opened fail with the reader's reason
// and never read past their data.
TEST(SSHPrivateKey, ProtectedKeysThatDoNotOpen) {
  auto with = [](auto change) {
    Container c;
    change(c);
    return c;
  };
  struct {
    const char* what;
    Container c;
    const char* cause;
  } cases[] = {
      {"unknown cipher", with([](Container& c) { c.cipher = "blowfish-cbc"; }),
       "cipher \"blowfish-cbc\" is not supported"},
      {"no key derivation", with([](Container& c) { c.kdf = "none"; }), "key derivation \"none\" is not supported"},
      {"derivation options without rounds", with([](Container& c) { c.kdfOptions.resize(20); }),
       "damaged key derivation options"},
      {"derivation options with extra bytes", with([](Container& c) { c.kdfOptions.push_back(0); }),
       "damaged key derivation options"},
      {"zero rounds", with([](Container& c) { c.kdfOptions = Container::options(16, 0); }),
       "unsupported key derivation options"},
      {"empty salt", with([](Container& c) { c.kdfOptions = Container::options(0, 1); }),
       "unsupported key derivation options"},
      {"part of a cipher block", with([](Container& c) { c.privateSize = 72; }),
       "the encrypted key is not a whole number of cipher blocks"},
      {"empty private section", with([](Container& c) { c.privateSize = 0; }),
       "the encrypted key is not a whole number of cipher blocks"},
      {"GCM without its tag", with([](Container& c) {
         c.cipher = "aes256-gcm@openssh.com";
         c.tail = 15;
       }),
       "truncated key data"},
      {"GCM tag that does not verify", with([](Container& c) {
         c.cipher = "aes256-gcm@openssh.com";
         c.tail = 16;
       }),
       "wrong passphrase or damaged key"},
      {"ChaCha20-Poly1305 tag that does not verify", with([](Container& c) {
         c.cipher = "chacha20-poly1305@openssh.com";
         c.tail = 16;
       }),
       "wrong passphrase or damaged key"},
      {"check numbers that differ", Container{}, "wrong passphrase or damaged key"},
      {"3DES check numbers that differ", with([](Container& c) {
         c.cipher = "3des-cbc";
         c.privateSize = 40;
       }),
       "wrong passphrase or damaged key"},
  };
  Bytes pw = bytes("pass");
  for (const auto& c : cases) {
    Bytes text = bytes(c.c.text());
    auto got = ParseIdentity(text, std::span<const uint8_t>(pw));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), std::string("can't read this SSH key: ") + c.cause) << c.what;
    // Without a passphrase every one of them asks for one.
    EXPECT_TRUE(same(ParseIdentity(text).error(), errKeyNeedsPassphrase)) << c.what;
  }
  // An empty passphrase never protects an OpenSSH key.
  Bytes empty;
  EXPECT_EQ(ParseIdentity(bytes(Container{}.text()), std::span<const uint8_t>(empty)).error().message(),
            "can't read this SSH key: wrong passphrase or damaged key");
}

// Cut anywhere, a protected key file is refused as truncated or damaged.
TEST(SSHPrivateKey, TruncatedProtectedKeys) {
  Container c;
  c.cipher = "aes256-gcm@openssh.com";
  c.tail = 16;
  std::string full = c.text();
  size_t b = full.find('\n') + 1, e = full.find("\n-----END");
  auto raw = unbase64(std::string_view(full).substr(b, e - b), true);
  ASSERT_TRUE(raw);
  Bytes pw = bytes("pass");
  for (size_t n = 16; n < raw->size(); n += 7) {
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64(std::span(*raw).first(n)) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
    auto got = ParseIdentity(bytes(text), std::span<const uint8_t>(pw));
    EXPECT_FALSE(got) << n;
  }
}

}  // namespace
}  // namespace morwend::keys
