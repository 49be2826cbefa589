#include "keys/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file.h"
#include "core/text.h"

namespace morwend::keys {

using core::Error;
using core::fail;
using core::newError;
using core::Result;

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::lowerAscii(s.substr(0, prefix.size())) == core::lowerAscii(prefix);
}

std::array<uint8_t, 4> check(std::string_view prefix, std::span<const uint8_t> payload) {
  Bytes in(prefix.begin(), prefix.end());
  in.insert(in.end(), payload.begin(), payload.end());
  auto h = sha256(in);
  OPENSSL_cleanse(in.data(), in.size());
  return {h[0], h[1], h[2], h[3]};
}

std::string base32(std::span<const uint8_t> data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

// Upper-case unpadded Base32; line breaks anywhere are skipped.
std::optional<Bytes> unbase32(std::string_view s) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A dangling group of 5 or more bits, or leftover bits that are not zero, is no Base32 text.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A text longer than 40 bytes becomes its first 37 and "...".
std::string shortText(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return std::string(s.substr(0, 37)) + "...";
}

}  // namespace

std::string encode(std::string_view prefix, std::span<const uint8_t> payload, bool lower) {
  Bytes all(payload.begin(), payload.end());
  auto c = check(prefix, payload);
  all.insert(all.end(), c.begin(), c.end());
  std::string text = base32(all);
  OPENSSL_cleanse(all.data(), all.size());
  if (lower) text = core::lowerAscii(text);
  return std::string(prefix) + text;
}

Result<Bytes> decode(std::string_view prefix, std::string_view text, size_t n) {
  text = trim(text);
  if (!startsWithFold(text, prefix)) return fail(newError("not a Morwend key"));
  std::string rest = upperAscii(text.substr(prefix.size()));
  auto raw = unbase32(rest);
  OPENSSL_cleanse(rest.data(), rest.size());
  if (!raw || raw->size() != n + 4) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return fail(newError("this key is damaged or incomplete"));
  }
  auto want = check(prefix, std::span(*raw).first(n));
  if (!std::equal(want.begin(), want.end(), raw->begin() + n)) {
    OPENSSL_cleanse(raw->data(), raw->size());
    return fail(newError("this key has a typo (its checksum doesn't match)"));
  }
  raw->resize(n);
  return std::move(*raw);
}

Result<RecipientPtr> ParseRecipient(std::string_view text) {
  text = trim(text);
  if (startsWithFold(text, PublicPrefix)) {
    auto raw = decode(PublicPrefix, text, HybridPublicSize);
    if (!raw) return fail(raw.error());
    auto r = newHybridRecipient(*raw);
    if (!r) return fail(r.error());
    return RecipientPtr(*r);
  }
  if (text.starts_with("ssh-")) {
    auto pk = parseAuthorizedKey(text);
    if (!pk) return fail(core::wrapMsg(pk.error(), "can't read this SSH key: " + pk.error().message()));
    return sshRecipient(*pk);
  }
  return fail(newError("not a public key (Morwend keys start with morwend1, SSH keys with ssh-)"));
}

Result<std::vector<RecipientPtr>> ParseRecipients(std::string_view text) {
  if (auto r = ParseRecipient(text)) return std::vector<RecipientPtr>{*r};
  std::string path(text);
  auto data = core::readFile(path);
  if (!data) {
    // A name too long for the file system, or a path through a file, names no
    // file either; a mistyped key text of 1960 letters lands here.
    if (core::isNotExist(data.error()) || core::hasErrno(data.error(), ENAMETOOLONG) ||
        core::hasErrno(data.error(), ENOTDIR))
      return fail(newError(core::quote(shortText(text)) + " is neither a public key nor a file of keys"));
    return fail(data.error());
  }
  std::string_view content(reinterpret_cast<const char*>(data->data()), data->size());
  std::vector<RecipientPtr> out;
  int lineNo = 0;
  while (true) {
    lineNo++;
    size_t nl = content.find('\n');
    std::string_view line = trim(content.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      auto r = ParseRecipient(line);
      if (!r) return fail(core::wrapMsg(r.error(), fmt::format("{} line {}: {}", path, lineNo, r.error().message())));
      out.push_back(*r);
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  if (out.empty()) return fail(newError(path + " holds no public keys"));
  return out;
}

Result<IdentityPtr> ParseIdentity(std::span<const uint8_t> key, Passphrase passphrase) {
  std::string_view text = trim(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (startsWithFold(text, SecretPrefix)) {
    std::string upper = upperAscii(text);
    auto seed = decode(SecretPrefix, upper, HybridSeedSize);
    OPENSSL_cleanse(upper.data(), upper.size());
    if (!seed) return fail(seed.error());
    auto id = newHybridIdentity(*seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!id) return fail(id.error());
    return IdentityPtr(*id);
  }
  if (text.find("PRIVATE KEY") != std::string_view::npos) {
    auto k = readSSHPrivateKey(key, passphrase);
    if (!k) {
      if (core::same(k.error(), errKeyNeedsPassphrase)) return fail(k.error());
      return fail(core::wrapMsg(k.error(), "can't read this SSH key: " + k.error().message()));
    }
    if (k->Type == "ssh-rsa") return sshRSA(k->RSA);
    if (k->Type == "ssh-ed25519") return sshEd(k->Ed);
    return fail(newError("only ssh-ed25519 and ssh-rsa private keys are supported"));
  }
  return fail(newError("not a private key (Morwend keys start with " + std::string(SecretPrefix) + ")"));
}

std::string Fingerprint(const Recipient& r) {
  KeyID id = r.ID();
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", id[0], id[1], id[2], id[3], id[4], id[5],
                     id[6], id[7]);
}

Result<std::string> UnlockSSH(std::span<const uint8_t> pem, std::span<const uint8_t> passphrase) {
  auto k = readSSHPrivateKey(pem, passphrase);
  if (!k) return fail(core::wrapMsg(k.error(), "can't unlock the SSH key: " + k.error().message()));
  return writeOpenSSH(*k);
}

}  // namespace morwend::keys
