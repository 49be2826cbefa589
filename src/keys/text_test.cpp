/*
 * Tests the key texts end to end: a generated pair is printed and parsed back, typing variants of
 * one fixed key are accepted, decode's three error messages are told apart, foreign or malformed
 * texts get their own messages, and ParseRecipients reads files of keys and falls back to a path
 * message. Most cases start from fixedKey, whose identity is the same on every call, so key IDs
 * can be compared across parses. The helpers upper and changeAt make variants that keep or break
 * the checksum while every letter stays valid Base32.
 */
#include "keys/text.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "core/text.h"

namespace morwend::keys {
namespace {

using core::testing::bytes;
using core::testing::put;
using core::testing::TempDir;

// Seed byte i is i*7+1 cut to eight bits (1, 8, 15, ...), so every call yields the same identity,
// and its texts and ID can be compared across calls.
std::shared_ptr<const HybridIdentity> fixedKey() {
  std::array<uint8_t, HybridSeedSize> seed;
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return *newHybridIdentity(seed);
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Flips one Base32 letter to another valid letter.
std::string changeAt(std::string s, size_t i) {
  // 'a' becomes 'b' and 'A' becomes 'B'; any other lowercase letter becomes 'a' and anything else
  // 'A'. The letter therefore always changes and keeps its case, and a digit turns into a letter
  // that is still inside the Base32 alphabet.
  s[i] = s[i] == 'a' ? 'b' : (s[i] == 'A' ? 'B' : (std::islower(static_cast<unsigned char>(s[i])) ? 'a' : 'A'));
  return s;
}

TEST(KeyText, RoundTripOfAGeneratedPair) {
  auto id = Generate();
  ASSERT_TRUE(id);
  std::string pub = (*id)->Recipient()->String();
  std::string sec = (*id)->String();
  // After the 8-letter prefix, 1952 letters at 5 bits each are exactly 1220 bytes: the public
  // payload plus the 4 checksum bytes. Likewise, the secret's 160 letters after its 20-letter
  // prefix are 100 bytes.
  EXPECT_EQ(pub.size(), 1960u);
  EXPECT_TRUE(pub.starts_with("morwend1"));
  // Public texts come out lowercase and secret texts uppercase, yet both parse in either case in
  // the next test.
  EXPECT_EQ(pub, core::lowerAscii(pub));
  EXPECT_EQ(sec.size(), 180u);
  EXPECT_TRUE(sec.starts_with("MORWEND-SECRET-KEY-1"));
  EXPECT_EQ(sec, upper(sec));

  auto r = ParseRecipient(pub);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ID(), (*id)->Recipient()->ID());
  auto back = ParseIdentity(bytes(sec));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Recipient()->ID(), (*id)->Recipient()->ID());
  // The parsed private key opens what the parsed public key wraps.
  auto s = (*r)->Wrap(Bytes(32, 9));
  ASSERT_TRUE(s);
  EXPECT_EQ(*(*back)->Unwrap(*s), Bytes(32, 9));
}

TEST(KeyText, TypingVariantsParse) {
  auto id = fixedKey();
  std::string pub = id->Recipient()->String();
  // Line ends go inside the key text at offsets 500 and 1200, as in a wrapped paste, and parsing
  // must drop them.
  std::string broken = pub.substr(0, 500) + "\r\n" + pub.substr(500, 700) + "\n" + pub.substr(1200);
  for (const std::string& text : {upper(pub), "MorWend1" + pub.substr(8), "  \t" + pub + "\n ", broken}) {
    auto r = ParseRecipient(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->ID(), id->Recipient()->ID());
  }
  std::string sec = id->String();
  for (const std::string& text : {core::lowerAscii(sec), " " + sec + "\r\n"}) {
    auto back = ParseIdentity(bytes(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->Recipient()->ID(), id->Recipient()->ID());
  }
}

// decode tells three failures apart: a wrong prefix; a text of the wrong length or with a letter
// outside the alphabet ("damaged"); and a well-formed text whose checksum fails ("typo").
TEST(KeyText, ThreeDistinctErrors) {
  auto id = fixedKey();
  std::string pub = id->Recipient()->String();
  std::string sec = id->String();
  const std::string typo = "this key has a typo (its checksum doesn't match)";
  const std::string damaged = "this key is damaged or incomplete";
  struct {
    std::string text;
    bool secret;
    std::string want;
  } cases[] = {
      {changeAt(pub, 100), false, typo},
      {changeAt(pub, pub.size() - 1), false, typo},
      {changeAt(sec, 50), true, typo},
      {pub.substr(0, pub.size() - 1), false, damaged},
      {pub + "a", false, damaged},
      {pub.substr(0, 300) + "1" + pub.substr(301), false, damaged},  // outside the alphabet
      {pub.substr(0, pub.size() - 8), false, damaged},               // a whole group short
      {sec + "A", true, damaged},
      {sec.substr(0, 170), true, damaged},
  };
  for (const auto& c : cases) {
    // The expected payload length is passed directly. A text one whole 8-letter group short is
    // still complete Base32, so it is caught as damaged only by its size.
    auto got = c.secret ? decode(SecretPrefix, c.text, HybridSeedSize) : decode(PublicPrefix, c.text, HybridPublicSize);
    ASSERT_FALSE(got) << c.text.substr(0, 30);
    EXPECT_EQ(got.error().message(), c.want) << c.text.substr(0, 30);
  }
  // "morwend2" does not start with PublicPrefix, so the prefix check fails before any letter is
  // read.
  EXPECT_EQ(decode(PublicPrefix, "morwend2abc", 5).error().message(), "not a Morwend key");
  // ParseRecipient and ParseIdentity pass decode's typo message through unchanged.
  EXPECT_EQ(ParseRecipient(changeAt(pub, 100)).error().message(), typo);
  EXPECT_EQ(ParseIdentity(bytes(changeAt(sec, 50))).error().message(), typo);
}

TEST(KeyText, WhatIsNotAKey) {
  // Any text starting with neither prefix, such as another tool's key, gets the same hint message.
  EXPECT_EQ(ParseRecipient("ecdsa-sha2-nistp256 AAAAE2VjZHNh").error().message(),
            "not a public key (Morwend keys start with morwend1, SSH keys with ssh-)");
  EXPECT_EQ(ParseRecipient("age1xyz").error().message(),
            "not a public key (Morwend keys start with morwend1, SSH keys with ssh-)");
  // "SSH-" is not "ssh-".
  EXPECT_TRUE(ParseRecipient("SSH-ED25519 AAAA").error().message().starts_with("not a public key"));
  EXPECT_EQ(ParseIdentity(bytes("hello")).error().message(),
            "not a private key (Morwend keys start with MORWEND-SECRET-KEY-1)");
  // A text starting with "ssh-" goes to the SSH parser, and that parser's failure is reported
  // after a fixed prefix.
  auto bad = ParseRecipient("ssh-ed25519 !!notbase64!! me@host");
  EXPECT_TRUE(bad.error().message().starts_with("can't read this SSH key: ")) << bad.error().message();
  // ssh-dss begins with "ssh-" and parses as an SSH key, but is refused by kind.
  std::string dss = "ssh-dss AAAAB3NzaC1kc3MAAAABAQ==";
  EXPECT_EQ(ParseRecipient(dss).error().message(), "ssh-dss keys aren't supported (use ssh-ed25519 or ssh-rsa)");
  // A key type that does not match its blob.
  EXPECT_TRUE(ParseRecipient("ssh-rsa AAAAB3NzaC1kc3MAAAABAQ==").error().message().starts_with("can't read"));
}

TEST(KeyText, FilesOfKeys) {
  TempDir dir;
  auto a = fixedKey();
  auto b = Generate();
  ASSERT_TRUE(b);
  std::string pa = a->Recipient()->String(), pb = (*b)->Recipient()->String();

  std::string one = dir / "one.txt";
  // Comment lines, blank lines, CRLF endings and spaces around a key are all skipped or trimmed.
  put(one, "# my friends\r\n\r\n  " + pa + "  \r\n# end\r\n");
  auto got = ParseRecipients(one);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->ID(), a->Recipient()->ID());

  std::string two = dir / "two.txt";
  // Keys come back in file order with repeats included, and a last line without a line end still
  // counts.
  put(two, pb + "\n" + pa + "\n" + pb);  // duplicates kept, no final line end
  got = ParseRecipients(two);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1]->ID(), a->Recipient()->ID());
  EXPECT_EQ((*got)[2]->ID(), (*b)->Recipient()->ID());

  std::string bad = dir / "bad.txt";
  put(bad, "# x\n" + pa + "\n\n#\n" + changeAt(pb, 40) + "\n");
  got = ParseRecipients(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), bad + " line 5: this key has a typo (its checksum doesn't match)");

  std::string empty = dir / "empty.txt";
  put(empty, "# nothing\n\n   \n");
  // A file holding only comments and blanks is an error that names the file, not an empty list.
  EXPECT_EQ(ParseRecipients(empty).error().message(), empty + " holds no public keys");

  // A single key as the text itself.
  got = ParseRecipients(pa);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST(KeyText, MissingPathsAndMistypedKeys) {
  std::string fifty = "/no/such/folder/" + std::string(34, 'x');
  ASSERT_EQ(fifty.size(), 50u);
  // The 50-character path is quoted as its first 37 characters plus "...", while the 40-character
  // one below is quoted whole.
  EXPECT_EQ(ParseRecipients(fifty).error().message(),
            "\"" + fifty.substr(0, 37) + "...\" is neither a public key nor a file of keys");
  std::string forty = "/no/such/folder/" + std::string(24, 'y');
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(ParseRecipients(forty).error().message(), "\"" + forty + "\" is neither a public key nor a file of keys");
  // A mistyped key is read as a path: the answer is never the typo message.
  std::string typo = changeAt(fixedKey()->Recipient()->String(), 99);
  // The changed 1960-character text is long, so the path message shows only its first 37
  // characters.
  EXPECT_EQ(ParseRecipients(typo).error().message(),
            "\"" + typo.substr(0, 37) + "...\" is neither a public key nor a file of keys");
  // Other read failures come back unchanged.
  TempDir dir;
  // A directory exists but does not parse as a file of keys, and its own read error comes back
  // instead of the "neither" message.
  auto err = ParseRecipients(dir.path()).error();
  EXPECT_TRUE(err.message().find("neither") == std::string::npos) << err.message();
}

}  // namespace
}  // namespace morwend::keys
