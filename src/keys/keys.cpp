#include "keys/keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "keys/text.h"

namespace morwend::keys {

using core::Error;
using core::fail;
using core::newError;
using core::Result;

KeyID digestID(std::span<const uint8_t> data) {
  auto h = sha256(data);
  KeyID id;
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

namespace {

// kek = SHA3-256(label || ssK || ssX || ephemeral X25519 || recipient X25519 || ct).
std::array<uint8_t, 32> hybridKey(std::span<const uint8_t> ssK, std::span<const uint8_t> ssX,
                                  std::span<const uint8_t> ephemeral, std::span<const uint8_t> recipientX,
                                  std::span<const uint8_t> ct) {
  Bytes in;
  in.reserve(hybridLabel.size() + 32 * 4 + ct.size());
  in.insert(in.end(), hybridLabel.begin(), hybridLabel.end());
  for (auto part : {ssK, ssX, ephemeral, recipientX, ct}) in.insert(in.end(), part.begin(), part.end());
  auto out = sha3_256ssl(in);
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

}  // namespace

// --- hybrid recipient ---

Result<std::shared_ptr<const HybridRecipient>> newHybridRecipient(std::span<const uint8_t> raw) {
  if (raw.size() < 32) return fail(newError("X25519: invalid public key length"));
  if (Error err = mlkem::checkEncapsulationKey(raw.subspan(32))) return fail(err);
  auto r = std::shared_ptr<HybridRecipient>(new HybridRecipient());
  r->raw_.assign(raw.begin(), raw.end());
  return r;
}

KeyID HybridRecipient::ID() const { return digestID(raw_); }

std::string HybridRecipient::String() const { return encode(PublicPrefix, raw_, true); }

Result<Stanza> HybridRecipient::Wrap(std::span<const uint8_t> fileKey) const {
  std::array<uint8_t, 32> ephPriv, m;
  if (Error err = randomBytes(ephPriv)) return fail(err);
  if (Error err = randomBytes(m)) {
    OPENSSL_cleanse(ephPriv.data(), ephPriv.size());
    return fail(err);
  }
  auto s = wrapWith(fileKey, ephPriv, m);
  OPENSSL_cleanse(ephPriv.data(), ephPriv.size());
  OPENSSL_cleanse(m.data(), m.size());
  return s;
}

Result<Stanza> HybridRecipient::wrapWith(std::span<const uint8_t> fileKey, std::span<const uint8_t> ephPriv,
                                         std::span<const uint8_t> m) const {
  std::span<const uint8_t> x = std::span(raw_).first(32);
  std::span<const uint8_t> ek = std::span(raw_).subspan(32);
  auto eph = x25519Public(ephPriv);
  if (!eph) return fail(eph.error());
  auto ssX = x25519(ephPriv, x);
  if (!ssX) return fail(ssX.error());
  auto enc = mlkem::encapsulateWith(ek, m);
  if (!enc) return fail(enc.error());
  auto kek = hybridKey(enc->Key, *ssX, *eph, x, enc->Ciphertext);
  OPENSSL_cleanse(ssX->data(), ssX->size());
  OPENSSL_cleanse(enc->Key.data(), enc->Key.size());
  Stanza s{.Type = StanzaHybrid, .ID = ID(), .Body = {}};
  auto sealed = seal(kek, fileKey, s.ID);
  OPENSSL_cleanse(kek.data(), kek.size());
  if (!sealed) return fail(sealed.error());
  s.Body.reserve(32 + enc->Ciphertext.size() + sealed->size());
  s.Body.insert(s.Body.end(), eph->begin(), eph->end());
  s.Body.insert(s.Body.end(), enc->Ciphertext.begin(), enc->Ciphertext.end());
  s.Body.insert(s.Body.end(), sealed->begin(), sealed->end());
  return s;
}

// --- hybrid identity ---

Result<std::shared_ptr<const HybridIdentity>> newHybridIdentity(std::span<const uint8_t> seed) {
  if (seed.size() != HybridSeedSize) return fail(newError("invalid hybrid seed length"));
  auto id = std::shared_ptr<HybridIdentity>(new HybridIdentity());
  std::copy(seed.begin(), seed.end(), id->seed_.begin());
  std::copy_n(seed.begin(), 32, id->x_.begin());
  auto x = x25519Public(id->x_);
  if (!x) return fail(x.error());
  auto kem = mlkem::newKeyFromSeed(seed.subspan(32));
  if (!kem) return fail(kem.error());
  id->kem_ = *kem;
  Bytes raw(x->begin(), x->end());
  auto ek = id->kem_.encapsulationKey();
  raw.insert(raw.end(), ek.begin(), ek.end());
  auto pub = newHybridRecipient(raw);
  if (!pub) return fail(pub.error());
  id->pub_ = *pub;
  return id;
}

HybridIdentity::~HybridIdentity() {
  OPENSSL_cleanse(x_.data(), x_.size());
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::string HybridIdentity::String() const { return encode(SecretPrefix, seed_, false); }

Result<Bytes> HybridIdentity::Unwrap(const Stanza& s) const {
  if (s.Type != StanzaHybrid || s.ID != pub_->ID()) return fail(errNotForThisKey);
  if (s.Body.size() != HybridBodySize) return fail(newError("damaged key stanza"));
  std::span<const uint8_t> body = s.Body;
  auto eph = body.first(32);
  auto ct = body.subspan(32, mlkem::CiphertextSize);
  auto sealed = body.subspan(32 + mlkem::CiphertextSize);
  auto ssX = x25519(x_, eph);
  if (!ssX) return fail(ssX.error());
  auto ssK = mlkem::decapsulate(kem_, ct);
  if (!ssK) return fail(ssK.error());
  auto kek = hybridKey(*ssK, *ssX, eph, pub_->raw().first(32), ct);
  OPENSSL_cleanse(ssX->data(), ssX->size());
  OPENSSL_cleanse(ssK->data(), ssK->size());
  auto key = open(kek, sealed, s.ID);
  OPENSSL_cleanse(kek.data(), kek.size());
  if (!key) return fail(errNotForThisKey);
  return key;
}

Result<std::shared_ptr<const HybridIdentity>> Generate() {
  std::array<uint8_t, HybridSeedSize> seed;
  if (Error err = randomBytes(seed)) return fail(err);
  auto id = newHybridIdentity(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return id;
}

// --- the search over stanzas and identities ---

Result<Bytes> Unwrap(std::span<const Stanza> stanzas, std::span<const IdentityPtr> identities) {
  for (const Stanza& s : stanzas) {
    for (const IdentityPtr& id : identities) {
      if (id->Recipient()->ID() != s.ID) continue;
      auto key = id->Unwrap(s);
      if (key) return key;
      if (core::is(key.error(), errNotForThisKey)) continue;
      return key;
    }
  }
  return fail(errNoKeyOpens);
}

// --- Edwards to Montgomery ---

Result<X25519Key> edToX25519(std::span<const uint8_t> ed) {
  Error bad = newError("bad Ed25519 key");
  if (ed.size() != 32) return fail(bad);
  uint8_t be[32];
  for (int i = 0; i < 32; i++) be[i] = ed[31 - i];  // to big-endian for BIGNUM
  be[0] &= 0x7F;                                    // the sign bit of x
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  std::unique_ptr<BIGNUM, Free> p(BN_new()), y(BN_bin2bn(be, 32, nullptr)), num(BN_new()), den(BN_new()), u(BN_new());
  if (!ctx || !p || !y || !num || !den || !u) return fail(sslError("out of memory"));
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return fail(bad);
  // den = (1 - y) mod p, num = 1 + y
  BN_one(den.get());
  BN_mod_sub(den.get(), den.get(), y.get(), p.get(), ctx.get());
  if (BN_is_zero(den.get())) return fail(bad);
  BN_copy(num.get(), y.get());
  BN_add_word(num.get(), 1);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(u.get(), num.get(), den.get(), p.get(), ctx.get()))
    return fail(sslError("bad Ed25519 key"));
  uint8_t ube[32];
  BN_bn2binpad(u.get(), ube, 32);
  X25519Key out;
  for (int i = 0; i < 32; i++) out[i] = ube[31 - i];
  return out;
}

}  // namespace morwend::keys
