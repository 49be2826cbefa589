#include "mwarchive/header.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "core/errors.h"
#include "keys/crypto.h"
#include "keys/text.h"
#include "mwarchive/bytereader.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

std::span<const uint8_t> label(std::string_view s) { return core::bytesOf(s); }

void cleanse(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Wipes a key when it goes out of scope.
struct Wiped {
  Bytes& b;
  ~Wiped() { cleanse(b); }
};

Bytes plainHeader(uint8_t flags) {
  Bytes h(magic.begin(), magic.end());
  h.push_back(formatVersion);
  h.push_back(flags);
  return h;
}

void putStanza(Bytes& out, const keys::Stanza& s) {
  out.push_back(s.Type);
  out.insert(out.end(), s.ID.begin(), s.ID.end());
  putUvarint(out, s.Body.size());
  out.insert(out.end(), s.Body.begin(), s.Body.end());
}

Result<mwKeys> keysFor(std::span<const uint8_t> fileKey, Bytes header) {
  auto dk = deriveKeys(fileKey);
  if (!dk) return fail(dk.error());
  auto crypt = newMwCrypt(dk->dataKey);
  if (!crypt) return fail(crypt.error());
  mwKeys k;
  k.fileKey.assign(fileKey.begin(), fileKey.end());
  k.crypt = *crypt;
  k.header = std::move(header);
  return k;
}

}  // namespace

mwCrypt::~mwCrypt() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Bytes> mwCrypt::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain) const {
  return keys::sealNonce(key_, nonce, plain, {});
}

Result<Bytes> mwCrypt::open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed) const {
  return keys::openNonce(key_, nonce, sealed, {});
}

Result<std::shared_ptr<const mwCrypt>> newMwCrypt(std::span<const uint8_t> key) {
  if (key.size() != 32) return fail(core::newError("AES-GCM: invalid key length"));
  std::shared_ptr<mwCrypt> c(new mwCrypt());
  std::copy(key.begin(), key.end(), c->key_.begin());
  return c;
}

mwKeys::~mwKeys() { cleanse(fileKey); }
DerivedKeys::~DerivedKeys() {
  cleanse(dataKey);
  cleanse(headerKey);
}

Result<DerivedKeys> deriveKeys(std::span<const uint8_t> fileKey) {
  auto data = keys::hkdfSHA256(fileKey, {}, label(dataKeyLabel), 32);
  if (!data) return fail(data.error());
  auto head = keys::hkdfSHA256(fileKey, {}, label(headerKeyLabel), 32);
  if (!head) return fail(head.error());
  DerivedKeys k;
  k.dataKey = std::move(*data);
  k.headerKey = std::move(*head);
  return k;
}

Result<keys::Stanza> passwordStanza(std::string_view password, std::span<const uint8_t> fileKey, uint8_t logN) {
  keys::Stanza s;
  s.Type = keys::StanzaPassword;
  s.Body.resize(1 + 32);
  s.Body[0] = logN;
  if (Error e = keys::randomBytes(std::span(s.Body).subspan(1, 32))) return fail(e);
  auto pk = keys::scrypt(core::bytesOf(password), std::span(s.Body).subspan(1, 32), uint64_t(1) << logN, 8, 1, 32);
  if (!pk) return fail(pk.error());
  auto sealed = keys::seal(*pk, fileKey, label(passwordLabel));
  cleanse(*pk);
  if (!sealed) return fail(sealed.error());
  s.Body.insert(s.Body.end(), sealed->begin(), sealed->end());
  return s;
}

std::optional<Bytes> unwrapPassword(std::string_view password, std::span<const uint8_t> body) {
  if (body.size() != passwordBodySize) return std::nullopt;
  uint8_t logN = body[0];
  if (logN < minCost || logN > maxCost) return std::nullopt;
  auto pk = keys::scrypt(core::bytesOf(password), body.subspan(1, 32), uint64_t(1) << logN, 8, 1, 32);
  if (!pk) return std::nullopt;
  auto key = keys::open(*pk, body.subspan(33), label(passwordLabel));
  cleanse(*pk);
  if (!key) return std::nullopt;
  return std::move(*key);
}

Result<Bytes> sealHeader(uint8_t flags, std::span<const keys::Stanza> stanzas, std::span<const uint8_t> fileKey) {
  Bytes h = plainHeader(flags);
  putUvarint(h, stanzas.size());
  for (const auto& s : stanzas) putStanza(h, s);
  auto dk = deriveKeys(fileKey);
  if (!dk) return fail(dk.error());
  auto mac = keys::hmacSHA256(dk->headerKey, h);
  h.insert(h.end(), mac.begin(), mac.end());
  return h;
}

Result<mwKeys> newHeader(const core::Options& opts) {
  if (opts.Password.empty() && opts.Recipients.empty()) {
    mwKeys k;
    k.header = plainHeader(opts.Backup ? flagBackup : 0);
    return k;
  }
  std::vector<keys::RecipientPtr> all;
  for (const auto& text : opts.Recipients) {
    auto rs = keys::ParseRecipients(text);
    if (!rs) return fail(rs.error());
    all.insert(all.end(), rs->begin(), rs->end());
  }
  // One stanza per key: the same key given twice (directly and in a key file) wraps once.
  std::vector<keys::RecipientPtr> unique;
  std::set<keys::KeyID> seen;
  for (const auto& r : all)
    if (seen.insert(r->ID()).second) unique.push_back(r);
  // Refused before any wrapping: a reader stops at 10,000 stanzas.
  if (unique.size() + (opts.Password.empty() ? 0 : 1) > maxStanzas) return fail(errTooManyRecipients);

  Bytes fileKey(32);
  if (Error e = keys::randomBytes(fileKey)) return fail(e);
  const Wiped wipe{fileKey};

  std::vector<keys::Stanza> stanzas;
  if (!opts.Password.empty()) {
    auto s = passwordStanza(opts.Password, fileKey);
    if (!s) return fail(s.error());
    stanzas.push_back(std::move(*s));
  }
  for (const auto& r : unique) {
    auto s = r->Wrap(fileKey);
    if (!s) return fail(s.error());
    stanzas.push_back(std::move(*s));
  }
  auto h = sealHeader(opts.Backup ? flagEncrypted | flagBackup : flagEncrypted, stanzas, fileKey);
  if (!h) return fail(h.error());
  if (static_cast<int64_t>(h->size()) > maxHeaderRead) return fail(errTooManyRecipients);
  return keysFor(fileKey, std::move(*h));
}

namespace {

Bytes readPrefix(core::ReaderAt& r, int64_t size) {
  Bytes buf(static_cast<size_t>(std::clamp<int64_t>(size, 0, maxHeaderRead)));
  auto res = r.readAt(buf, 0);
  buf.resize(static_cast<size_t>(std::clamp<int64_t>(res.n, 0, static_cast<int64_t>(buf.size()))));
  return buf;
}

struct ParsedStanzas {
  std::vector<keys::Stanza> stanzas;
  size_t macAt = 0;  // where the MAC starts; the header ends 32 bytes later
};

// The stanzas of an encrypted header and where its MAC lies; nothing is authenticated.
Result<ParsedStanzas> parseStanzas(std::span<const uint8_t> buf) {
  byteReader br{buf.subspan(10)};
  // A count that cannot be read reads as 0.
  uint64_t count = br.uvarint();
  if (count == 0 || count > maxStanzas) return fail(errCorruptHeader);
  ParsedStanzas out;
  for (uint64_t i = 0; i < count && !br.failed(); i++) {
    keys::Stanza s;
    s.Type = br.byte();
    auto id = br.bytes(8);
    auto body = br.lenBytes();
    if (br.failed()) break;
    std::copy(id.begin(), id.end(), s.ID.begin());
    s.Body.assign(body.begin(), body.end());
    out.stanzas.push_back(std::move(s));
  }
  br.bytes(32);
  if (br.failed()) return fail(errTruncatedHeader);
  out.macAt = 10 + br.pos() - 32;
  return out;
}

}  // namespace

Result<HeaderRead> readHeader(core::ReaderAt& r, int64_t size, const core::Options& opts) {
  Bytes buf = readPrefix(r, size);
  if (buf.size() < 10 || !std::equal(magic.begin(), magic.end(), buf.begin()) || buf[8] != formatVersion)
    return fail(errNotV3);
  HeaderRead out;
  out.flags = buf[9];
  if (!(out.flags & flagEncrypted)) {
    out.keys.header.assign(buf.begin(), buf.begin() + 10);
    return out;
  }

  auto parsed = parseStanzas(buf);
  if (!parsed) return fail(parsed.error());
  const std::vector<keys::Stanza>& stanzas = parsed->stanzas;
  const size_t macAt = parsed->macAt;
  std::span<const uint8_t> mac = std::span(buf).subspan(macAt, 32);

  std::optional<Bytes> fileKey;
  bool sawPassword = false, sawOther = false;
  for (const auto& s : stanzas) {
    if (s.Type == keys::StanzaPassword) {
      sawPassword = true;
      if (!fileKey && !opts.Password.empty()) fileKey = unwrapPassword(opts.Password, s.Body);
    } else {
      sawOther = true;
    }
  }
  if (!fileKey && sawOther) {
    std::vector<keys::IdentityPtr> ids;
    for (const auto& text : opts.Identities)
      if (auto id = keys::ParseIdentity(core::bytesOf(text))) ids.push_back(*id);
    if (auto k = keys::Unwrap(stanzas, ids)) fileKey = std::move(*k);
  }
  if (!fileKey) {
    if (!sawPassword) return fail(core::ErrNoKey);
    if (!opts.Password.empty()) return fail(errWrongPassword);
    if (!sawOther) return fail(core::ErrEncrypted);
    return fail(core::wrapMsg(core::ErrNoKey, core::ErrNoKey.message() + " (or give its password)"));
  }
  const Wiped wipe{*fileKey};

  auto dk = deriveKeys(*fileKey);
  if (!dk) return fail(dk.error());
  auto want = keys::hmacSHA256(dk->headerKey, std::span(buf).first(macAt));
  if (!keys::constantTimeEqual(want, mac)) return fail(errTampered);
  auto k = keysFor(*fileKey, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(macAt + 32)));
  if (!k) return fail(k.error());
  out.keys = std::move(*k);
  return out;
}

Result<std::optional<mwKeys>> rekeyHeader(const HeaderRead& h, const core::Options& opts) {
  if (!(h.flags & flagEncrypted)) return std::optional<mwKeys>(h.keys);
  auto parsed = parseStanzas(h.keys.header);
  if (!parsed) return fail(parsed.error());

  // The public keys at hand: those given, and the public halves of the private ones.
  std::vector<keys::RecipientPtr> known;
  for (const auto& text : opts.Recipients)
    if (auto rs = keys::ParseRecipients(text)) known.insert(known.end(), rs->begin(), rs->end());
  for (const auto& text : opts.Identities)
    if (auto id = keys::ParseIdentity(core::bytesOf(text))) known.push_back((*id)->Recipient());
  auto holder = [&](const keys::Stanza& s) -> keys::RecipientPtr {
    for (const auto& r : known)
      if (r->ID() == s.ID) return r;
    return nullptr;
  };
  // The holder of each stanza in order; none stands for the password.
  std::vector<keys::RecipientPtr> holders;
  for (const auto& s : parsed->stanzas) {
    if (s.Type == keys::StanzaPassword) {
      if (opts.Password.empty()) return std::optional<mwKeys>();
      auto opened = unwrapPassword(opts.Password, s.Body);
      const bool same = opened && keys::constantTimeEqual(*opened, h.keys.fileKey);
      if (opened) cleanse(*opened);
      if (!same) return std::optional<mwKeys>();
      holders.push_back(nullptr);
      continue;
    }
    keys::RecipientPtr r = holder(s);
    if (!r) return std::optional<mwKeys>();
    holders.push_back(std::move(r));
  }

  Bytes fileKey(32);
  if (Error e = keys::randomBytes(fileKey)) return fail(e);
  const Wiped wipe{fileKey};
  std::vector<keys::Stanza> stanzas;
  for (const auto& r : holders) {
    auto s = r ? r->Wrap(fileKey) : passwordStanza(opts.Password, fileKey);
    if (!s) return fail(s.error());
    // A key of the same ID but another kind does not hold this stanza.
    if (s->Type != parsed->stanzas[stanzas.size()].Type) return std::optional<mwKeys>();
    stanzas.push_back(std::move(*s));
  }
  auto header = sealHeader(h.flags & (flagEncrypted | flagBackup), stanzas, fileKey);
  if (!header) return fail(header.error());
  auto k = keysFor(fileKey, std::move(*header));
  if (!k) return fail(k.error());
  return std::optional<mwKeys>(std::move(*k));
}

StanzaKinds stanzaKinds(core::ReaderAt& r, int64_t size) {
  StanzaKinds out;
  Bytes buf = readPrefix(r, size);
  if (buf.size() < 10 || buf[8] != formatVersion || !(buf[9] & flagEncrypted)) return out;
  byteReader br{std::span(buf).subspan(10)};
  uint64_t count = br.uvarint();
  for (uint64_t i = 0; i < count && !br.failed(); i++) {
    uint8_t type = br.byte();
    if (br.failed()) break;
    if (type == keys::StanzaPassword)
      out.password = true;
    else
      out.others++;
    br.bytes(8);
    br.lenBytes();
  }
  return out;
}

}  // namespace morwend::mwarchive
