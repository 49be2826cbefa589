#include "keys/ssh.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "core/cursor.h"
#include "core/text.h"
#include "keys/blowfish.h"

namespace morwend::keys {

using core::Cursor;
using core::Error;
using core::fail;
using core::Fault;
using core::newError;
using core::Result;

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// --- the wire form ---

namespace {

void putU32(Bytes& out, uint32_t v) { core::putBE(out, v, 4); }
void putString(Bytes& out, std::span<const uint8_t> s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void putString(Bytes& out, std::string_view s) {
  putString(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// A non-negative multiple-precision integer from its big-endian magnitude.
void putMpint(Bytes& out, std::span<const uint8_t> mag) {
  while (!mag.empty() && mag[0] == 0) mag = mag.subspan(1);
  Bytes v;
  if (!mag.empty() && (mag[0] & 0x80)) v.push_back(0);
  v.insert(v.end(), mag.begin(), mag.end());
  putString(out, v);
}

std::span<const uint8_t> getString(Cursor& c) { return c.bytes(c.u32be()); }
std::string getText(Cursor& c) { return c.str(c.u32be()); }
Bytes getMpint(Cursor& c) {
  auto s = getString(c);
  if (!s.empty() && (s[0] & 0x80)) throw Fault("negative integer");
  while (!s.empty() && s[0] == 0) s = s.subspan(1);
  return Bytes(s.begin(), s.end());
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Bytes edBlob(std::span<const uint8_t> pub) {
  Bytes b;
  putString(b, "ssh-ed25519");
  putString(b, pub);
  return b;
}

Bytes rsaBlob(const RSANumbers& k) {
  Bytes b;
  putString(b, "ssh-rsa");
  putMpint(b, k.e);
  putMpint(b, k.n);
  return b;
}

}  // namespace

Result<SSHPublicKey> parseSSHBlob(std::span<const uint8_t> blob) {
  SSHPublicKey pk;
  pk.Blob.assign(blob.begin(), blob.end());
  try {
    Cursor c(blob);
    pk.Type = getText(c);
    if (pk.Type == "ssh-ed25519") {
      auto key = getString(c);
      if (key.size() != 32) return fail(newError("invalid Ed25519 key length"));
      std::copy(key.begin(), key.end(), pk.Ed.begin());
    } else if (pk.Type == "ssh-rsa") {
      Bytes e = getMpint(c), n = getMpint(c);
      auto key = rsaPublicKey(n, e);
      if (!key) return fail(key.error());
      pk.RSA = *key;
    } else {
      return pk;  // another kind: kept by name, refused by whoever needs it
    }
    if (!c.empty()) return fail(newError("trailing data after the key"));
  } catch (const Fault&) {
    return fail(newError("truncated key data"));
  }
  return pk;
}

Result<SSHPublicKey> parseAuthorizedKey(std::string_view line) {
  auto next = [&line]() {
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    size_t n = 0;
    while (n < line.size() && !isSpace(line[n])) n++;
    std::string_view field = line.substr(0, n);
    line.remove_prefix(n);
    return field;
  };
  std::string_view type = next(), b64 = next();
  if (type.empty() || b64.empty()) return fail(newError("no key found"));
  auto blob = unbase64(b64, false);
  if (!blob) return fail(blob.error());
  auto pk = parseSSHBlob(*blob);
  if (!pk) return pk;
  if (pk->Type != type) return fail(newError("key type " + std::string(type) + " does not match its data"));
  return pk;
}

std::string authorizedKey(const SSHPublicKey& pk) { return pk.Type + " " + base64(pk.Blob); }

KeyID sshID(const SSHPublicKey& pk) { return digestID(pk.Blob); }

// --- reading private keys ---

SSHPrivateKey::~SSHPrivateKey() { OPENSSL_cleanse(Ed.data(), Ed.size()); }

namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

const Error errWrongPassphrase = core::sentinel("wrong passphrase or damaged key");

// The private section of an unprotected OpenSSH key.
Result<SSHPrivateKey> parseOpenSSHPrivate(std::span<const uint8_t> section) {
  SSHPrivateKey key;
  try {
    Cursor c(section);
    if (c.u32be() != c.u32be()) return fail(errWrongPassphrase);
    key.Type = getText(c);
    if (key.Type == "ssh-ed25519") {
      auto pub = getString(c);
      auto priv = getString(c);
      if (pub.size() != 32 || priv.size() != 64 || !std::equal(pub.begin(), pub.end(), priv.begin() + 32))
        return fail(newError("invalid Ed25519 key"));
      std::copy(priv.begin(), priv.end(), key.Ed.begin());
    } else if (key.Type == "ssh-rsa") {
      RSANumbers k;
      k.n = getMpint(c);
      k.e = getMpint(c);
      k.d = getMpint(c);
      k.iqmp = getMpint(c);
      k.p = getMpint(c);
      k.q = getMpint(c);
      auto rsa = rsaPrivateKey(k);
      OPENSSL_cleanse(k.d.data(), k.d.size());
      OPENSSL_cleanse(k.p.data(), k.p.size());
      OPENSSL_cleanse(k.q.data(), k.q.size());
      if (!rsa) return fail(rsa.error());
      key.RSA = *rsa;
    }
  } catch (const Fault&) {
    return fail(newError("truncated key data"));
  }
  return key;
}

struct OpenSSHContainer {
  OpenSSHContainer() = default;
  OpenSSHContainer(OpenSSHContainer&&) = default;
  ~OpenSSHContainer() { OPENSSL_cleanse(Private.data(), Private.size()); }
  std::string Cipher;
  std::string KDF;
  Bytes KDFOptions;
  Bytes Private;  // the private section, encrypted unless the cipher is "none"
  Bytes Tail;     // what follows it: the tag of an authenticated cipher
};

Result<OpenSSHContainer> parseOpenSSHContainer(std::string_view text) {
  size_t b = text.find(kOpenSSHBegin);
  size_t e = text.find(kOpenSSHEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    return fail(newError("missing OpenSSH key armour"));
  auto raw = unbase64(text.substr(b + kOpenSSHBegin.size(), e - b - kOpenSSHBegin.size()), true);
  if (!raw) return fail(raw.error());
  OpenSSHContainer out;
  try {
    Cursor c(*raw);
    if (c.str(kOpenSSHMagic.size()) != kOpenSSHMagic) return fail(newError("not an OpenSSH private key"));
    out.Cipher = getText(c);
    out.KDF = getText(c);
    auto options = getString(c);
    out.KDFOptions.assign(options.begin(), options.end());
    uint32_t n = c.u32be();
    if (n != 1) return fail(newError("OpenSSH key files with more than one key are not supported"));
    getString(c);  // public key
    auto priv = getString(c);
    out.Private.assign(priv.begin(), priv.end());
    auto tail = c.rest();
    out.Tail.assign(tail.begin(), tail.end());
  } catch (const Fault&) {
    OPENSSL_cleanse(raw->data(), raw->size());
    return fail(newError("truncated key data"));
  }
  OPENSSL_cleanse(raw->data(), raw->size());
  return out;
}

// The ciphers that OpenSSH protects private keys with. Key and IV come from
// bcrypt_pbkdf in one run; the tag, if any, follows the private section.
struct SSHCipher {
  std::string_view Name;
  const EVP_CIPHER* (*Cipher)();  // none: OpenSSH's ChaCha20-Poly1305
  size_t KeyLen, IVLen, BlockSize, TagLen;
};

constexpr SSHCipher kSSHCiphers[] = {
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"3des-cbc", EVP_des_ede3_cbc, 24, 8, 8, 0},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, 16},
};

// OpenSSH's ChaCha20-Poly1305 for sequence number 0 and no length header: the
// first key half encrypts from block 1 on, block 0 gives the Poly1305 key.
Result<Bytes> openChaChaPoly(std::span<const uint8_t> key, std::span<const uint8_t> data,
                             std::span<const uint8_t> tag) {
  // OpenSSL's 16-byte IV holds the 64-bit block counter and the 64-bit nonce,
  // both little-endian, as this construction uses them.
  uint8_t iv[16] = {};
  Bytes zero(32, 0);
  auto polyKey = decryptWith(EVP_chacha20(), key.first(32), iv, zero);
  if (!polyKey) return fail(polyKey.error());
  auto mac = poly1305(*polyKey, data);
  OPENSSL_cleanse(polyKey->data(), polyKey->size());
  if (!mac) return fail(mac.error());
  if (CRYPTO_memcmp(mac->data(), tag.data(), mac->size()) != 0) return fail(newError("message authentication failed"));
  iv[0] = 1;
  return decryptWith(EVP_chacha20(), key.first(32), iv, data);
}

// The private section of a protected key, decrypted.
Result<Bytes> decryptOpenSSH(const OpenSSHContainer& k, std::span<const uint8_t> pass) {
  const SSHCipher* cipher = nullptr;
  for (const auto& c : kSSHCiphers)
    if (c.Name == k.Cipher) cipher = &c;
  if (!cipher) return fail(newError("cipher " + core::quote(k.Cipher) + " is not supported"));
  if (k.KDF != "bcrypt") return fail(newError("key derivation " + core::quote(k.KDF) + " is not supported"));
  std::span<const uint8_t> salt;
  uint32_t rounds = 0;
  try {
    Cursor c(k.KDFOptions);
    salt = getString(c);
    rounds = c.u32be();
    if (!c.empty()) return fail(newError("damaged key derivation options"));
  } catch (const Fault&) {
    return fail(newError("damaged key derivation options"));
  }
  if (k.Private.empty() || k.Private.size() % cipher->BlockSize != 0)
    return fail(newError("the encrypted key is not a whole number of cipher blocks"));
  if (k.Tail.size() < cipher->TagLen) return fail(newError("truncated key data"));
  // OpenSSH never protects a key with an empty passphrase (its key derivation
  // refuses one), so an empty one cannot be right.
  if (pass.empty()) return fail(errWrongPassphrase);
  auto keyIV = bcryptPBKDF(pass, salt, rounds, cipher->KeyLen + cipher->IVLen);
  if (!keyIV) return fail(keyIV.error());
  std::span<const uint8_t> key = std::span(*keyIV).first(cipher->KeyLen),
                           iv = std::span(*keyIV).subspan(cipher->KeyLen);
  std::span<const uint8_t> tag = std::span(k.Tail).first(cipher->TagLen);
  auto plain =
      cipher->Cipher ? decryptWith(cipher->Cipher(), key, iv, k.Private, tag) : openChaChaPoly(key, k.Private, tag);
  OPENSSL_cleanse(keyIV->data(), keyIV->size());
  // A failed tag means a wrong passphrase as often as a damaged file.
  if (!plain) return fail(errWrongPassphrase);
  return plain;
}

struct PassContext {
  Passphrase pass;
  bool asked = false;
};

int pemPassword(char* buf, int size, int, void* u) {
  auto* ctx = static_cast<PassContext*>(u);
  ctx->asked = true;
  if (!ctx->pass || ctx->pass->size() > static_cast<size_t>(size)) return -1;
  if (!ctx->pass->empty()) std::memcpy(buf, ctx->pass->data(), ctx->pass->size());
  return static_cast<int>(ctx->pass->size());
}

Result<SSHPrivateKey> readPEM(std::span<const uint8_t> text, Passphrase pass) {
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  PassContext ctx{pass};
  ERR_clear_error();
  PKey pkey = adoptPKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPassword, &ctx));
  if (!pkey) {
    if (ctx.asked && !pass) {
      ERR_clear_error();
      return fail(errKeyNeedsPassphrase);
    }
    return fail(sslError(ctx.asked ? "wrong passphrase or damaged key" : "unreadable PEM key"));
  }
  if (pass && !ctx.asked) return fail(newError("the key is not protected by a passphrase"));
  SSHPrivateKey key;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      key.Type = "ssh-rsa";
      key.RSA = pkey;
      break;
    case EVP_PKEY_ED25519: {
      key.Type = "ssh-ed25519";
      size_t n = 32, m = 32;
      if (EVP_PKEY_get_raw_private_key(pkey.get(), key.Ed.data(), &n) != 1 ||
          EVP_PKEY_get_raw_public_key(pkey.get(), key.Ed.data() + 32, &m) != 1 || n != 32 || m != 32)
        return fail(sslError("invalid Ed25519 key"));
      break;
    }
    default: key.Type = EVP_PKEY_get0_type_name(pkey.get()) ? EVP_PKEY_get0_type_name(pkey.get()) : "unknown"; break;
  }
  return key;
}

}  // namespace

Result<SSHPrivateKey> readSSHPrivateKey(std::span<const uint8_t> text, Passphrase pass) {
  std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
  if (s.find(kOpenSSHBegin) == std::string_view::npos) return readPEM(text, pass);
  auto container = parseOpenSSHContainer(s);
  if (!container) return fail(container.error());
  if (container->Cipher == "none") {
    if (pass) return fail(newError("the key is not protected by a passphrase"));
    return parseOpenSSHPrivate(container->Private);
  }
  if (!pass) return fail(errKeyNeedsPassphrase);
  auto plain = decryptOpenSSH(*container, *pass);
  if (!plain) return fail(plain.error());
  auto key = parseOpenSSHPrivate(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

// --- writing the OpenSSH form ---

Result<std::string> writeOpenSSH(const SSHPrivateKey& key) {
  Bytes pub, priv;
  uint32_t check;
  if (Error err = randomBytes(std::span(reinterpret_cast<uint8_t*>(&check), sizeof check))) return fail(err);
  putU32(priv, check);
  putU32(priv, check);
  if (key.Type == "ssh-ed25519") {
    auto pk = std::span(key.Ed).subspan(32);
    pub = edBlob(pk);
    putString(priv, key.Type);
    putString(priv, pk);
    putString(priv, key.Ed);
  } else if (key.Type == "ssh-rsa" && key.RSA) {
    auto k = rsaNumbers(key.RSA.get());
    if (!k) return fail(k.error());
    if (k->d.empty() || k->p.empty() || k->q.empty() || k->iqmp.empty())
      return fail(newError("the RSA key lacks its private numbers"));
    pub = rsaBlob(*k);
    putString(priv, key.Type);
    for (const Bytes* v : {&k->n, &k->e, &k->d, &k->iqmp, &k->p, &k->q}) putMpint(priv, *v);
    OPENSSL_cleanse(k->d.data(), k->d.size());
    OPENSSL_cleanse(k->p.data(), k->p.size());
    OPENSSL_cleanse(k->q.data(), k->q.size());
  } else {
    return fail(newError("only ssh-ed25519 and ssh-rsa private keys are supported"));
  }
  putString(priv, "");  // comment
  for (uint8_t pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(pad);

  Bytes file(kOpenSSHMagic.begin(), kOpenSSHMagic.end());
  putString(file, "none");
  putString(file, "none");
  putString(file, "");
  putU32(file, 1);
  putString(file, pub);
  putString(file, priv);
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = base64(file);
  OPENSSL_cleanse(file.data(), file.size());
  std::string out(kOpenSSHBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += kOpenSSHEnd;
  out += '\n';
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

// --- the SSH recipient and identity kinds ---

namespace {

class sshEdRecipient final : public Recipient {
 public:
  sshEdRecipient(SSHPublicKey pk, X25519Key x) : pk_(std::move(pk)), x_(x) {}
  KeyID ID() const override { return sshID(pk_); }
  std::string Kind() const override { return "SSH Ed25519"; }
  bool QuantumSafe() const override { return false; }
  std::string String() const override { return authorizedKey(pk_); }
  Result<Stanza> Wrap(std::span<const uint8_t> fileKey) const override;
  Result<Stanza> wrapWith(std::span<const uint8_t> fileKey, std::span<const uint8_t> ephPriv) const;
  const X25519Key& x() const { return x_; }

 private:
  SSHPublicKey pk_;
  X25519Key x_;
};

// wrapKey = HKDF-SHA256(ss, salt = ephemeral || recipient, info = label).
Result<Bytes> sshEdKey(std::span<const uint8_t> ss, std::span<const uint8_t> eph, std::span<const uint8_t> rcpt) {
  uint8_t salt[64];
  std::memcpy(salt, eph.data(), 32);
  std::memcpy(salt + 32, rcpt.data(), 32);
  return hkdfSHA256(ss, salt, asBytes(ed25519Label), 32);
}

Result<Stanza> sshEdRecipient::Wrap(std::span<const uint8_t> fileKey) const {
  std::array<uint8_t, 32> ephPriv;
  if (Error err = randomBytes(ephPriv)) return fail(err);
  auto s = wrapWith(fileKey, ephPriv);
  OPENSSL_cleanse(ephPriv.data(), ephPriv.size());
  return s;
}

Result<Stanza> sshEdRecipient::wrapWith(std::span<const uint8_t> fileKey, std::span<const uint8_t> ephPriv) const {
  auto eph = x25519Public(ephPriv);
  if (!eph) return fail(eph.error());
  auto ss = x25519(ephPriv, x_);
  if (!ss) return fail(ss.error());
  auto wrapKey = sshEdKey(*ss, *eph, x_);
  OPENSSL_cleanse(ss->data(), ss->size());
  if (!wrapKey) return fail(wrapKey.error());
  Stanza s{.Type = StanzaSSHEd25519, .ID = ID(), .Body = {}};
  auto sealed = seal(*wrapKey, fileKey, s.ID);
  OPENSSL_cleanse(wrapKey->data(), wrapKey->size());
  if (!sealed) return fail(sealed.error());
  s.Body.assign(eph->begin(), eph->end());
  s.Body.insert(s.Body.end(), sealed->begin(), sealed->end());
  return s;
}

class sshEdIdentity final : public Identity {
 public:
  sshEdIdentity(X25519Key x, std::shared_ptr<const sshEdRecipient> pub) : x_(x), pub_(std::move(pub)) {}
  ~sshEdIdentity() override { OPENSSL_cleanse(x_.data(), x_.size()); }
  RecipientPtr Recipient() const override { return pub_; }
  Result<Bytes> Unwrap(const Stanza& s) const override {
    if (s.Type != StanzaSSHEd25519 || s.ID != pub_->ID()) return fail(errNotForThisKey);
    if (s.Body.size() != SSHEdBodySize) return fail(newError("damaged key stanza"));
    std::span<const uint8_t> body = s.Body;
    auto ss = x25519(x_, body.first(32));
    if (!ss) return fail(ss.error());
    auto wrapKey = sshEdKey(*ss, body.first(32), pub_->x());
    OPENSSL_cleanse(ss->data(), ss->size());
    if (!wrapKey) return fail(wrapKey.error());
    auto key = open(*wrapKey, body.subspan(32), s.ID);
    OPENSSL_cleanse(wrapKey->data(), wrapKey->size());
    if (!key) return fail(errNotForThisKey);
    return key;
  }

 private:
  X25519Key x_;
  std::shared_ptr<const sshEdRecipient> pub_;
};

class sshRSARecipient final : public Recipient {
 public:
  sshRSARecipient(SSHPublicKey pk) : pk_(std::move(pk)) {}
  KeyID ID() const override { return sshID(pk_); }
  std::string Kind() const override { return "SSH RSA"; }
  bool QuantumSafe() const override { return false; }
  std::string String() const override { return authorizedKey(pk_); }
  Result<Stanza> Wrap(std::span<const uint8_t> fileKey) const override {
    auto ct = oaepEncrypt(pk_.RSA.get(), fileKey, rsaLabel);
    if (!ct) return fail(ct.error());
    return Stanza{.Type = StanzaSSHRSA, .ID = ID(), .Body = std::move(*ct)};
  }

 private:
  SSHPublicKey pk_;
};

class sshRSAIdentity final : public Identity {
 public:
  sshRSAIdentity(PKey key, RecipientPtr pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  RecipientPtr Recipient() const override { return pub_; }
  Result<Bytes> Unwrap(const Stanza& s) const override {
    if (s.Type != StanzaSSHRSA || s.ID != pub_->ID()) return fail(errNotForThisKey);
    auto key = oaepDecrypt(key_.get(), s.Body, rsaLabel);
    if (!key || key->size() != 32) return fail(errNotForThisKey);
    return key;
  }

 private:
  PKey key_;
  RecipientPtr pub_;
};

}  // namespace

Result<Stanza> sshEdWrapWith(const Recipient& r, std::span<const uint8_t> fileKey, std::span<const uint8_t> ephPriv) {
  auto ed = dynamic_cast<const sshEdRecipient*>(&r);
  if (!ed) return fail(newError("not an SSH Ed25519 recipient"));
  return ed->wrapWith(fileKey, ephPriv);
}

Result<RecipientPtr> sshRecipient(const SSHPublicKey& pk) {
  if (pk.Type == "ssh-ed25519") {
    auto x = edToX25519(pk.Ed);
    if (!x) return fail(x.error());
    return std::make_shared<const sshEdRecipient>(pk, *x);
  }
  if (pk.Type == "ssh-rsa" && pk.RSA) {
    if (rsaBits(pk.RSA.get()) < 2048) return fail(newError("RSA keys shorter than 2048 bits are too weak"));
    return std::make_shared<const sshRSARecipient>(pk);
  }
  return fail(newError(pk.Type + " keys aren't supported (use ssh-ed25519 or ssh-rsa)"));
}

Result<IdentityPtr> sshEd(std::span<const uint8_t> priv) {
  if (priv.size() != 64) return fail(newError("invalid Ed25519 private key length"));
  auto h = sha512(priv.first(32));
  X25519Key x;
  std::copy_n(h.begin(), 32, x.begin());
  OPENSSL_cleanse(h.data(), h.size());
  auto pk = parseSSHBlob(edBlob(priv.subspan(32)));
  if (!pk) return fail(pk.error());
  auto r = sshRecipient(*pk);
  if (!r) return fail(r.error());
  auto pub = std::static_pointer_cast<const sshEdRecipient>(*r);
  IdentityPtr id = std::make_shared<const sshEdIdentity>(x, pub);
  OPENSSL_cleanse(x.data(), x.size());
  return id;
}

Result<IdentityPtr> sshRSA(const PKey& priv) {
  auto k = rsaNumbers(priv.get());
  if (!k) return fail(k.error());
  OPENSSL_cleanse(k->d.data(), k->d.size());
  OPENSSL_cleanse(k->p.data(), k->p.size());
  OPENSSL_cleanse(k->q.data(), k->q.size());
  auto pk = parseSSHBlob(rsaBlob(*k));
  if (!pk) return fail(pk.error());
  auto r = sshRecipient(*pk);
  if (!r) return fail(r.error());
  return std::make_shared<const sshRSAIdentity>(priv, *r);
}

}  // namespace morwend::keys
