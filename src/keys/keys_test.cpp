#include "keys/keys.h"

#include <gtest/gtest.h>

#include "keys/testhex.h"
#include "keys/text.h"

namespace morwend::keys {
namespace {

using testing::hex;
using testing::unhex;

Bytes fileKey(uint8_t fill = 0x42) { return Bytes(32, fill); }

std::shared_ptr<const HybridIdentity> seeded(uint8_t v) {
  std::array<uint8_t, HybridSeedSize> seed;
  seed.fill(v);
  auto id = newHybridIdentity(seed);
  EXPECT_TRUE(id);
  return *id;
}

// The labels enter every stanza: changing one breaks every archive written.
TEST(Keys, LabelsAreFormatConstants) {
  EXPECT_EQ(hybridLabel, "morwend-hybrid-kem-v1");
  EXPECT_EQ(hybridLabel.size(), 21u);
  EXPECT_EQ(ed25519Label, "morwend-ssh-ed25519-v1");
  EXPECT_EQ(ed25519Label.size(), 22u);
  EXPECT_EQ(rsaLabel, "morwend-ssh-rsa-v1");
  EXPECT_EQ(rsaLabel.size(), 18u);
}

TEST(Keys, HybridWrapAndUnwrap) {
  auto alice = Generate();
  auto bob = Generate();
  ASSERT_TRUE(alice && bob);
  auto r = (*alice)->Recipient();
  EXPECT_TRUE(r->QuantumSafe());
  EXPECT_EQ(r->Kind(), "Morwend (quantum-safe)");

  auto s1 = r->Wrap(fileKey());
  auto s2 = r->Wrap(fileKey());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Type, StanzaHybrid);
  EXPECT_EQ(s1->Body.size(), 1168u);
  EXPECT_EQ(s1->ID, r->ID());
  EXPECT_EQ(s2->ID, s1->ID);
  EXPECT_NE(s1->Body, s2->Body);  // fresh ephemeral key and encapsulation

  EXPECT_EQ(*(*alice)->Unwrap(*s1), fileKey());
  EXPECT_EQ(*(*alice)->Unwrap(*s2), fileKey());
  auto other = (*bob)->Unwrap(*s1);
  ASSERT_FALSE(other);
  EXPECT_TRUE(same(other.error(), errNotForThisKey));
}

// The key ID of a hybrid key is SHA-256 of its raw public key, cut to 8 bytes,
// and the same seed always gives the same key.
TEST(Keys, HybridKeysFromSeed) {
  auto a = seeded(7), b = seeded(7);
  EXPECT_EQ(a->Recipient()->ID(), b->Recipient()->ID());
  auto raw = a->hybridRecipient()->raw();
  EXPECT_EQ(raw.size(), 1216u);
  EXPECT_EQ(a->Recipient()->ID(), digestID(raw));
  auto bad = newHybridRecipient(raw.first(1215));
  EXPECT_FALSE(bad);
  std::array<uint8_t, 95> shortSeed{};
  EXPECT_FALSE(newHybridIdentity(shortSeed));
}

TEST(Keys, TamperedStanzasAreNotForThisKey) {
  auto id = seeded(1);
  auto s = id->Recipient()->Wrap(fileKey());
  ASSERT_TRUE(s);
  struct {
    const char* what;
    size_t at;
  } cases[] = {{"sealed key", 1130}, {"tag", 1167}, {"ML-KEM ciphertext", 500}, {"ephemeral key", 3}};
  for (const auto& c : cases) {
    Stanza t = *s;
    t.Body[c.at] ^= 0x01;
    auto got = id->Unwrap(t);
    // A changed ephemeral key may be a low-order point: the platform's error then.
    if (c.at < 32 && !got && !is(got.error(), errNotForThisKey)) continue;
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(same(got.error(), errNotForThisKey)) << c.what;
  }
  Stanza wrongType = *s;
  wrongType.Type = StanzaSSHEd25519;
  EXPECT_TRUE(same(id->Unwrap(wrongType).error(), errNotForThisKey));
  Stanza shortBody = *s;
  shortBody.Body.pop_back();
  EXPECT_EQ(id->Unwrap(shortBody).error().message(), "damaged key stanza");
}

// An identity that records the stanzas it is offered and answers as told.
class FakeIdentity final : public Identity, public Recipient {
 public:
  FakeIdentity(KeyID id, core::Result<Bytes> answer, std::vector<std::string>* log, std::string name)
      : id_(id), answer_(std::move(answer)), log_(log), name_(std::move(name)) {}
  RecipientPtr Recipient() const override { return RecipientPtr(RecipientPtr(), this); }
  core::Result<Bytes> Unwrap(const Stanza& s) const override {
    log_->push_back(name_ + ":" + std::to_string(s.Body.empty() ? 0 : s.Body[0]));
    return answer_;
  }
  KeyID ID() const override { return id_; }
  std::string Kind() const override { return "fake"; }
  bool QuantumSafe() const override { return false; }
  std::string String() const override { return name_; }
  core::Result<Stanza> Wrap(std::span<const uint8_t>) const override { return core::fail(core::newError("no")); }

 private:
  KeyID id_;
  core::Result<Bytes> answer_;
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(Keys, UnwrapSearchOrder) {
  KeyID idA{1}, idB{2};
  std::vector<std::string> log;
  auto notMine = core::fail(core::wrap(errNotForThisKey, "deep"));  // wrapped: still skipped
  auto stop = core::fail(core::newError("damaged key stanza"));
  auto make = [&](KeyID id, core::Result<Bytes> a, const char* n) {
    return std::make_shared<const FakeIdentity>(id, std::move(a), &log, n);
  };
  Stanza sA1{StanzaHybrid, idA, {1}}, sB2{StanzaHybrid, idB, {2}}, sA3{StanzaHybrid, idA, {3}};
  Stanza password{StanzaPassword, KeyID{}, {9}};

  struct Case {
    const char* what;
    std::vector<Stanza> stanzas;
    std::vector<IdentityPtr> ids;
    std::string result;  // hex of the key, or the error text
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {"empty identities", {sA1}, {}, errNoKeyOpens.message(), {}},
      {"empty stanzas", {}, {make(idA, Bytes{0xAA}, "x")}, errNoKeyOpens.message(), {}},
      {"only matching IDs are offered",
       {password, sB2},
       {make(idA, Bytes{0xAA}, "a"), make(idB, Bytes{0xBB}, "b")},
       "bb",
       {"b:2"}},
      {"first of two identities with one ID wins",
       {sA1},
       {make(idA, Bytes{0x01}, "first"), make(idA, Bytes{0x02}, "second")},
       "01",
       {"first:1"}},
      {"not-for-this-key moves on to the next identity, then the next stanza",
       {sA1, sA3},
       {make(idA, notMine, "a")},
       errNoKeyOpens.message(),
       {"a:1", "a:3"}},
      {"stanza order comes first",
       {sB2, sA1},
       {make(idA, Bytes{0xAA}, "a"), make(idB, Bytes{0xBB}, "b")},
       "bb",
       {"b:2"}},
      {"another error ends the search",
       {sA1, sB2},
       {make(idA, stop, "a"), make(idB, Bytes{0xBB}, "b")},
       "damaged key stanza",
       {"a:1"}},
  };
  for (auto& c : cases) {
    log.clear();
    auto got = Unwrap(c.stanzas, c.ids);
    EXPECT_EQ(got ? hex(*got) : got.error().message(), c.result) << c.what;
    EXPECT_EQ(log, c.calls) << c.what;
    if (c.result == errNoKeyOpens.message()) {
      EXPECT_TRUE(same(got.error(), errNoKeyOpens)) << c.what;
    }
  }
}

// A real search: a damaged stanza for a held key stops it even though a later
// stanza would open, and a tampered one is passed over.
TEST(Keys, UnwrapWithRealStanzas) {
  auto a = seeded(3), b = seeded(4);
  std::vector<IdentityPtr> ids = {a, b};
  auto sa = a->Recipient()->Wrap(fileKey(1));
  auto sb = b->Recipient()->Wrap(fileKey(2));
  ASSERT_TRUE(sa && sb);
  Stanza tampered = *sa;
  tampered.Body[1150] ^= 0x80;
  std::vector<Stanza> st = {tampered, *sb};
  EXPECT_EQ(*Unwrap(st, ids), fileKey(2));
  Stanza damaged = *sa;
  damaged.Body.resize(100);
  st = {damaged, *sb};
  EXPECT_EQ(Unwrap(st, ids).error().message(), "damaged key stanza");
}

TEST(Keys, EdToX25519) {
  // The Ed25519 base point (y = 4/5) maps to u = 9.
  auto base = edToX25519(unhex("5866666666666666666666666666666666666666666666666666666666666666"));
  ASSERT_TRUE(base);
  EXPECT_EQ(hex(*base), "0900000000000000000000000000000000000000000000000000000000000000");
  // The sign bit of x does not take part.
  auto signed_ = edToX25519(unhex("58666666666666666666666666666666666666666666666666666666666666e6"));
  EXPECT_EQ(hex(*signed_), hex(*base));
  const char* bad[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // y = 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // y = 1, sign set
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y > p
      "58666666666666666666666666666666666666666666666666666666666666",    // 31 bytes
  };
  for (const char* h : bad) {
    auto got = edToX25519(unhex(h));
    ASSERT_FALSE(got) << h;
    EXPECT_EQ(got.error().message(), "bad Ed25519 key") << h;
  }
  // y = p - 1 is valid (1 - y = 2).
  EXPECT_TRUE(edToX25519(unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
}

TEST(Keys, FingerprintFormat) {
  std::vector<std::string> log;
  FakeIdentity f(KeyID{0x01, 0x02, 0x0A, 0x0B, 0x00, 0x10, 0xFF, 0xEE}, Bytes{}, &log, "f");
  EXPECT_EQ(Fingerprint(f), "0102-0A0B-0010-FFEE");
}

}  // namespace
}  // namespace morwend::keys
