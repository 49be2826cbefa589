// Encrypted ZIP members: the traditional PKWARE cipher and WinZip AES (AE-1 and AE-2)
// for reading, WinZip AES-256 (AE-1) for writing.
#include "formats/zipcrypt.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/errors.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "formats/helpers.h"
#include "formats/zip.h"

namespace morwend::formats {

using core::Error;
using core::IoResult;
using core::ReadCloser;
using core::Result;

namespace {

// Reads and writes password-protected ZIP members. openEncryptedZip reads the member's leading
// header and checks the password against its verifier or check byte. It then stacks a decrypting
// reader (MacReader for AES, ZipCryptoReader for the traditional cipher) under the decompressor
// and an end-checked reader whose callback tests code, size and CRC. For traditional members, a
// shared ZipPasswordProof filled by provePassword records whether the password opened another
// member whole, so later failures read as damage. writeEncryptedZip stores directories plain and
// hands other items to writeAESEntry, which encrypts into a scratch file and then copies salt,
// verifier, ciphertext and code into the archive.
constexpr uint16_t kAESMethod = 99;
constexpr uint16_t kAESExtraID = 0x9901;
// The stored authentication code is the first 10 bytes of the 20-byte HMAC-SHA1.
constexpr size_t kMacLen = 10;

// Reached only after the password verifier matched, so a wrong password is a 1 in 65,536
// chance: the data is damaged, and the text must not send the user after passwords.
const Error errAuth = core::wrapMsg(core::ErrCorrupt, "AES authentication failed (corrupt data or wrong password)");
// A plain sentinel rather than ErrCorrupt: without proof of the password, a wrong one and damage
// can't be told apart.
const Error errTraditionalCRC = core::sentinel("CRC mismatch (wrong password or corrupt data)");
// A traditional member's CRC failing under a password that opened another member whole.
const Error errTraditionalDamage = core::wrapMsg(core::ErrCorrupt, "CRC mismatch");
// Its encryption header failing its check byte under such a password.
const Error errHeaderDamage = core::wrapMsg(
    core::ErrCorrupt,
    "the encryption header is damaged: its check byte doesn't match under the password that opened another member");

// How much member data a look for proof of the password may read in all.
constexpr uint64_t kProofBudget = uint64_t{64} << 20;

// One byte of CRC-32 through zlib's table, which is fetched once and kept in the function-local
// static.
uint32_t crcStep(uint32_t crc, uint8_t b) {
  static const z_crc_t* table = get_crc_table();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

// ---- traditional encryption ----

ZipCryptoKeys::ZipCryptoKeys(std::string_view password) {
  // Each password byte goes through update, starting from the key values the type sets before this
  // body runs.
  for (char c : password) update(static_cast<uint8_t>(c));
}

void ZipCryptoKeys::update(uint8_t p) {
  k0 = crcStep(k0, p);
  // Unsigned arithmetic, so the multiply wraps modulo 2^32.
  k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
  k2 = crcStep(k2, static_cast<uint8_t>(k1 >> 24));
}

// The keystream byte depends only on k2, and the keys then advance on the plaintext byte, so bytes
// must be decrypted once each, in order, from the start of the encryption header.
uint8_t ZipCryptoKeys::decryptByte(uint8_t c) {
  uint32_t t = (k2 | 2) & 0xFFFF;
  uint8_t p = c ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
  update(p);
  return p;
}

// ---- WinZip AES ----

WinzipCTR::WinzipCTR(std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
  // AES in ECB mode serves as the block function, and counter mode is built by hand in refill. The
  // key size picks the variant: 16 bytes AES-128, 24 AES-192, anything else AES-256.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  // Any setup failure is kept in ok_ and shows through ok(); padding is off because the counters
  // fill whole blocks.
  ok_ = ctx_ && EVP_EncryptInit_ex(ctx_, c, nullptr, key.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
}

WinzipCTR::~WinzipCTR() { EVP_CIPHER_CTX_free(ctx_); }

void WinzipCTR::refill() {
  // Many counter blocks per cipher call: the counter is cheap, the call is not.
  constexpr size_t kBlocks = 256;
  // 256 blocks of 16 bytes, so each refill gives 4 KiB of keystream.
  uint8_t counters[kBlocks * 16];
  for (size_t b = 0; b < kBlocks; b++) {
    // Little-endian counter: byte 0 is bumped first, and a carry moves to the next byte only when
    // a byte wraps to zero. It is incremented before each copy, so a block uses the value after
    // its increment.
    for (int i = 0; i < 16 && ++counter_[i] == 0; i++) {
    }
    std::memcpy(counters + b * 16, counter_, 16);
  }
  stream_.resize(sizeof counters);
  int n = 0;
  // A failure is recorded in ok_, which MacReader and EncryptingWriter check before accepting
  // their result.
  if (!ok_ || EVP_EncryptUpdate(ctx_, stream_.data(), &n, counters, sizeof counters) != 1) ok_ = false;
  pos_ = 0;
}

// dst and src may be the same span, as in MacReader. Keystream left over from one call is used by
// the next, so the stream stays continuous across calls of any size.
void WinzipCTR::XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  for (size_t i = 0; i < src.size();) {
    if (pos_ == stream_.size()) refill();
    size_t n = std::min(src.size() - i, stream_.size() - pos_);
    for (size_t j = 0; j < n; j++) dst[i + j] = src[i + j] ^ stream_[pos_ + j];
    pos_ += n;
    i += n;
  }
}

// HMAC with SHA-1 through OpenSSL's EVP_MAC; a failed fetch, context or init leaves ok_ false, and
// update and sum then do nothing.
HmacSHA1::HmacSHA1(std::span<const uint8_t> key) {
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  ok_ = ctx_ && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
}

HmacSHA1::~HmacSHA1() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_free(mac_);
}

void HmacSHA1::update(std::span<const uint8_t> data) {
  if (ok_ && !data.empty()) ok_ = EVP_MAC_update(ctx_, data.data(), data.size()) == 1;
}

std::array<uint8_t, 20> HmacSHA1::sum() {
  std::array<uint8_t, 20> out{};
  size_t n = 0;
  // On failure out stays zeroed and ok_ false; callers check ok() after calling sum.
  if (ok_) ok_ = EVP_MAC_final(ctx_, out.data(), &n, out.size()) == 1;
  return out;
}

// PBKDF2 with HMAC-SHA1 and 1000 rounds yields 2·keyLen+2 bytes, split in order into encryption
// key, authentication key and the two-byte verifier. For keyLen 32 these are bytes 0–31, 32–63 and
// 64–65.
AESKeys aesKeys(std::string_view password, std::span<const uint8_t> salt, size_t keyLen) {
  std::vector<uint8_t> out(2 * keyLen + 2);
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                         1000, static_cast<int>(out.size()), out.data());
  AESKeys k;
  k.Encryption.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(keyLen));
  k.Authentication.assign(out.begin() + static_cast<ptrdiff_t>(keyLen), out.end() - 2);
  k.Verifier = {out[out.size() - 2], out[out.size() - 1]};
  return k;
}

namespace {

// ---- reading ----

class ZipCryptoReader final : public ReadCloser {
 public:
  ZipCryptoReader(std::unique_ptr<ReadCloser> raw, ZipCryptoKeys keys) : raw_(std::move(raw)), keys_(keys) {}
  IoResult read(std::span<uint8_t> buf) override {
    IoResult r = raw_->read(buf);
    // Only the r.n bytes actually read are decrypted, in place, which keeps the key state in step
    // with the data.
    for (int64_t i = 0; i < r.n; i++) buf[static_cast<size_t>(i)] = keys_.decryptByte(buf[static_cast<size_t>(i)]);
    return r;
  }
  Error close() override { return raw_->close(); }

 private:
  std::unique_ptr<ReadCloser> raw_;
  ZipCryptoKeys keys_;
};

// Authenticates the encrypted bytes, then decrypts them; `left` is the length of the
// encrypted data, after which the raw stream holds the authentication code.
class MacReader final : public ReadCloser {
 public:
  MacReader(std::unique_ptr<ReadCloser> raw, int64_t left, const AESKeys& k)
      : raw_(std::move(raw)), left_(left), mac_(k.Authentication), ctr_(k.Encryption) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, core::ErrEOF};
    // Reads are clamped to left_, so the trailing authentication code is never handed to the
    // decompressor.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    IoResult r = raw_->read(buf);
    if (r.n > 0) {
      auto got = buf.first(static_cast<size_t>(r.n));
      // The MAC covers the encrypted bytes, so it is updated before they are decrypted in place.
      mac_.update(got);
      ctr_.XORKeyStream(got, got);
      left_ -= r.n;
    }
    // Running out before left_ reaches zero is an unexpected end; the read that brings left_ to
    // zero also reports ErrEOF.
    if (same(r.err, core::ErrEOF) && left_ > 0) r.err = core::ErrUnexpectedEOF;
    if (!r.err && left_ == 0) r.err = core::ErrEOF;
    return r;
  }
  // Runs over whatever the decompressor left unread, then compares the code.
  Error finish() {
    // Draining goes through read so the skipped bytes still enter the MAC; a decoder that stopped
    // at its own end marker can leave bytes behind.
    std::vector<uint8_t> buf(16 * 1024);
    while (left_ > 0) {
      IoResult r = read(buf);
      if (r.err && !same(r.err, core::ErrEOF)) return r.err;
      if (r.n == 0 && r.err) break;
    }
    uint8_t stored[kMacLen];
    IoResult r = core::readFull(*raw_, stored);
    // A short trailer counts as an unexpected end, not a plain EOF.
    if (r.err) return same(r.err, core::ErrEOF) ? core::ErrUnexpectedEOF : r.err;
    auto want = mac_.sum();
    // Checked after sum, so a failure while finalizing counts as well.
    if (!mac_.ok() || !ctr_.ok()) return core::newError("zip: AES is unavailable");
    // Constant-time comparison of the 10 stored bytes.
    if (CRYPTO_memcmp(stored, want.data(), kMacLen) != 0) return errAuth;
    return {};
  }
  Error close() override { return raw_->close(); }

 private:
  std::unique_ptr<ReadCloser> raw_;
  int64_t left_;
  HmacSHA1 mac_;
  WinzipCTR ctr_;
};

// With want 100 and n 90 the message says shorter; equal sizes give no error.
Error sizeCheck(uint64_t want, uint64_t n) {
  if (n != want)
    return core::newError(
        fmt::format("zip: member data is {} than its recorded size", n < want ? "shorter" : "longer"));
  return {};
}

struct AESExtra {
  uint16_t version = 0;
  uint8_t strength = 0;
  uint16_t method = 0;
};

// Walks the little-endian id and length records, stopping at one that overruns the field. The AES
// record's data holds the version at 0, the strength at 4 and the real method at 5; bytes 2–3 are
// not read.
std::optional<AESExtra> findAESExtra(std::span<const uint8_t> extra) {
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    uint16_t id = static_cast<uint16_t>(extra[i] | extra[i + 1] << 8);
    size_t len = static_cast<size_t>(extra[i + 2] | extra[i + 3] << 8);
    if (i + 4 + len > extra.size()) break;
    if (id == kAESExtraID && len > 6) {
      const uint8_t* d = extra.data() + i + 4;
      return AESExtra{static_cast<uint16_t>(d[0] | d[1] << 8), d[4], static_cast<uint16_t>(d[5] | d[6] << 8)};
    }
    i += 4 + len;
  }
  return std::nullopt;
}

}  // namespace

// LZMA takes the sized path so that a known member size can cap its dictionary. A method
// zipDecompressor lacks is an error here rather than an empty function.
Result<std::unique_ptr<ReadCloser>> decompressorFor(uint16_t method, std::unique_ptr<ReadCloser> in, int64_t size,
                                                    bool endMarker) {
  if (method == zipm::Store) return in;
  // By its end marker where it has one, else by the known size.
  if (method == zipm::LZMA) return zipLZMAReaderSized(std::move(in), size, endMarker);
  if (auto d = zipDecompressor(method)) return d(std::move(in));
  return core::fail(core::newError(fmt::format("unsupported compression method {}", method)));
}

Result<std::unique_ptr<core::WriteCloser>> compressorFor(uint16_t method, core::Writer& dst, const core::Options& o) {
  if (method == zipm::Store) return nopWriteCloser(dst);
  if (auto c = zipCompressor(method, o)) return c(dst);
  return core::fail(core::newError(fmt::format("unsupported compression method {}", method)));
}

namespace {

// Whether the password opens, whole, another member under traditional encryption:
// the smallest first, within kProofBudget bytes. A wrong password almost always fails
// their one-byte checks at once, so the look costs little when it finds nothing.
bool provePassword(const ZipReader& r, const ZipMember& failed, const std::string& password) {
  // Candidates are other traditional-encrypted members with data, each small enough to fit the
  // budget alone; AES members don't count.
  std::vector<const ZipMember*> others;
  for (const ZipMember& o : r.members())
    if (&o != &failed && o.encrypted() && o.Method != kAESMethod && o.UncompressedSize > 0 &&
        o.UncompressedSize <= kProofBudget)
      others.push_back(&o);
  // Smallest first, so the break below also rules out every later, larger member.
  std::sort(others.begin(), others.end(),
            [](const ZipMember* a, const ZipMember* b) { return a->UncompressedSize < b->UncompressedSize; });
  uint64_t spent = 0;
  for (const ZipMember* o : others) {
    if (spent + o->UncompressedSize > kProofBudget) break;
    // Called without a proof, so it can't start another search. A member whose header check fails
    // is skipped without using budget.
    auto rd = openEncryptedZip(r, *o, password);
    if (!rd) continue;
    spent += o->UncompressedSize;
    // The end check holds the count to the recorded size; a member that runs past it
    // (a forged size over a bomb) is dropped as it does.
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    bool whole = false;
    for (;;) {
      IoResult res = (*rd)->read(buf);
      got += static_cast<uint64_t>(res.n);
      // Drops a member that yields more than its recorded size before any end is seen.
      if (got > o->UncompressedSize) break;
      if (res.err) {
        // Only an end reported as ErrEOF counts as whole; any other error passes the member over.
        whole = same(res.err, core::ErrEOF);
        break;
      }
    }
    (void)(*rd)->close();
    if (whole) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ReadCloser>> openEncryptedZip(const ZipReader& r, const ZipMember& m,
                                                     const std::string& password,
                                                     std::shared_ptr<ZipPasswordProof> proof) {
  // An empty password is never tried; the member is reported as encrypted.
  if (password.empty()) return core::fail(core::ErrEncrypted);
  auto raw = r.openRaw(m);
  if (!raw) return core::fail(raw.error());
  const auto size = static_cast<int64_t>(m.UncompressedSize);

  if (m.Method == kAESMethod) {
    auto ex = findAESExtra(m.Extra);
    if (!ex) return core::fail(core::newError("AES-encrypted entry without AES extra field"));
    if (ex->strength < 1 || ex->strength > 3) return core::fail(core::newError("unknown AES strength"));
    // Strengths 1, 2 and 3 give key lengths 16, 24 and 32. The salt is half the key, so strength 3
    // reads 16 salt bytes plus 2 verifier bytes.
    const size_t keyLen = 8 + 8 * size_t{ex->strength};
    std::vector<uint8_t> head(keyLen / 2 + 2);
    if (IoResult got = core::readFull(**raw, head); got.err)
      return core::fail(same(got.err, core::ErrEOF) ? core::ErrUnexpectedEOF : got.err);
    std::span<const uint8_t> salt(head.data(), keyLen / 2);
    AESKeys keys = aesKeys(password, salt, keyLen);
    if (keys.Verifier[0] != head[keyLen / 2] || keys.Verifier[1] != head[keyLen / 2 + 1])
      return core::fail(errWrongPassword);
    // Compressed size less the salt, 2 verifier bytes and 10 code bytes: 1000 bytes at strength 3
    // leave 1000 − 16 − 12 = 972.
    int64_t encLen = static_cast<int64_t>(m.CompressedSize) - static_cast<int64_t>(keyLen / 2) - 12;
    if (encLen < 0) return core::fail(core::newError("AES entry too short"));
    auto macOwned = std::make_unique<MacReader>(std::move(*raw), encLen, keys);
    // A plain pointer kept before ownership moves into the decompressor; it lives as long as the
    // returned reader, whose end check calls finish on it.
    MacReader* mac = macOwned.get();
    auto dec = decompressorFor(ex->method, std::move(macOwned), size, m.lzmaEndMarker());
    if (!dec) return core::fail(dec.error());
    const bool ae1 = ex->version == 1;
    uint32_t storedCRC = m.CRC32;
    uint64_t want = m.UncompressedSize;
    // The code is checked first, then the size; only AE-1 (version 1) also compares the CRC, and
    // other versions rely on the code.
    return zipEndCheckedReader(std::move(*dec), [mac, ae1, storedCRC, want](uint64_t n, uint32_t crc) -> Error {
      if (Error e = mac->finish()) return e;
      if (Error e = sizeCheck(want, n)) return e;
      if (ae1 && crc != storedCRC) return errCRCMismatch;
      return {};
    });
  }

  ZipCryptoKeys keys(password);
  uint8_t header[12];
  if (IoResult got = core::readFull(**raw, header); got.err)
    return core::fail(same(got.err, core::ErrEOF) ? core::ErrUnexpectedEOF : got.err);
  // Decrypting the header advances keys, which are then copied into ZipCryptoReader so the data
  // continues the same key stream.
  for (uint8_t& b : header) b = keys.decryptByte(b);
  const uint8_t check =
      m.hasDataDescriptor() ? static_cast<uint8_t>(m.DosTime >> 8) : static_cast<uint8_t>(m.CRC32 >> 24);
  if (header[11] != check) {
    // One byte in 256 lets a wrong password through, so a wrong one fails here; so does a
    // damaged header under the right one. One that opened another member whole tells them
    // apart, as it does for the data.
    if (proof && (proof->opened || (!proof->refuted && provePassword(r, m, password)))) {
      proof->opened = true;
      return core::fail(errHeaderDamage);
    }
    if (proof) proof->refuted = true;
    return core::fail(errWrongPassword);
  }
  auto dec = decompressorFor(m.Method, std::make_unique<ZipCryptoReader>(std::move(*raw), keys), size,
                             m.lzmaEndMarker());
  if (!dec) return core::fail(dec.error());
  uint32_t storedCRC = m.CRC32;
  uint64_t want = m.UncompressedSize;
  const ZipMember* mp = &m;
  return zipEndCheckedReader(std::move(*dec),
                             [&r, mp, password, proof, storedCRC, want](uint64_t n, uint32_t crc) -> Error {
                               if (n == want && crc == storedCRC) {
                                 if (proof) proof->opened = true;
                                 return {};
                               }
                               // A wrong password that passed the one-byte check shows here, as a bad size or sum;
                               // so does damage. One that opened another member whole tells them apart.
                               if (proof && (proof->opened || provePassword(r, *mp, password))) {
                                 proof->opened = true;
                                 return errTraditionalDamage;
                               }
                               return errTraditionalCRC;
                             });
}

// ---- writing ----

namespace {

// Encrypts and authenticates everything written, on its way to a scratch file, so no
// plaintext ever reaches the disk.
class EncryptingWriter final : public core::Writer {
 public:
  EncryptingWriter(core::Writer& out, const AESKeys& k) : out_(out), mac_(k.Authentication), ctr_(k.Encryption) {}
  IoResult write(std::span<const uint8_t> buf) override {
    for (size_t i = 0; i < buf.size();) {
      // Encrypts in pieces of up to 64 KiB through buf_, so the caller's buffer is never changed.
      size_t n = std::min(buf.size() - i, buf_.size());
      auto chunk = std::span<uint8_t>(buf_).first(n);
      ctr_.XORKeyStream(chunk, buf.subspan(i, n));
      mac_.update(chunk);
      // On a failed write, the count returned covers only the bytes of buf passed on before this
      // chunk.
      if (Error e = core::writeAll(out_, chunk)) return {static_cast<int64_t>(i), e};
      // count tracks ciphertext bytes, which equal compressed bytes because counter mode keeps the
      // length.
      count += static_cast<int64_t>(n);
      i += n;
    }
    return {static_cast<int64_t>(buf.size()), {}};
  }
  std::array<uint8_t, 20> mac() { return mac_.sum(); }
  bool ok() const { return mac_.ok() && ctr_.ok(); }
  int64_t count = 0;

 private:
  core::Writer& out_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  HmacSHA1 mac_;
  WinzipCTR ctr_;
};

}  // namespace

Error writeAESEntry(ZipWriter& w, const core::SrcEntry& it, uint16_t method, const core::Options& o) {
  // A 16-byte salt goes with a 32-byte key, AES-256, matching strength 3 in the extra field.
  std::array<uint8_t, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return core::newError("zip: the random source failed");
  AESKeys keys = aesKeys(o.Password, salt, 32);

  // Mode 0600 keeps the scratch file to its owner; the guard closes and removes it on every return
  // path, error or not.
  auto made = core::createTemp(core::tempDir(), "morwend-aes-*.tmp", 0600);
  if (!made) return made.error();
  std::unique_ptr<core::File> scratch = std::move(*made);
  core::ScopeGuard cleanup([&] {
    (void)scratch->close();
    ::unlink(scratch->path().c_str());
  });

  auto src = openSrc(it);
  if (!src) return src.error();
  // Symlinks are stored, not compressed, whatever method was asked for.
  const uint16_t m = it.Type == core::EntryType::Symlink ? zipm::Store : method;
  EncryptingWriter enc(*scratch, keys);
  auto comp = compressorFor(m, enc, o);
  if (!comp) {
    (void)(*src)->close();
    return comp.error();
  }
  uint32_t crc = 0;
  uint64_t n = 0;
  std::vector<uint8_t> buf(64 * 1024);
  Error err;
  for (;;) {
    IoResult r = (*src)->read(buf);
    if (r.n > 0) {
      auto got = std::span<const uint8_t>(buf).first(static_cast<size_t>(r.n));
      // The CRC covers the plaintext, before compression and encryption.
      crc = static_cast<uint32_t>(crc32_z(crc, got.data(), got.size()));
      n += static_cast<uint64_t>(r.n);
      err = core::writeAll(**comp, got);
    }
    if (!err && r.err && !same(r.err, core::ErrEOF)) err = r.err;
    // Stops at the first error or at the end of input; an ErrEOF from the source is not kept as an
    // error.
    if (err || r.err) break;
  }
  Error cerr = (*src)->close();
  if (!err) err = cerr;
  // Closing the compressor flushes its last bytes through enc, so the code must be taken after
  // this and not before.
  Error zerr = (*comp)->close();
  if (!err) err = zerr;
  if (err) return err;
  if (!enc.ok()) return core::newError("zip: AES is unavailable");
  auto code = enc.mac();

  ZipHeader h;
  h.Name = it.Name;
  h.Method = kAESMethod;
  h.Modified = it.ModTime;
  h.Mode = it.Type == core::EntryType::Symlink ? (it.Mode | core::mode::Symlink) : (it.Mode & 0777);
  h.Flags = 0x0001;
  // Extra field: ID 0x9901 and length 7, little-endian, then version 1 (AE-1), the vendor bytes
  // 'AE', strength 3 and the real method.
  h.Extra = {0x01, 0x99, 0x07, 0x00, 0x01, 0x00, 'A', 'E', 0x03, static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8)};
  h.CRC32 = crc;
  h.UncompressedSize = n;
  // Salt 16 + verifier 2 + code 10 = 28 bytes around the ciphertext, so 972 encrypted bytes give
  // 1000.
  h.CompressedSize = static_cast<uint64_t>(enc.count) + 28;
  auto mw = w.createRaw(h);
  if (!mw) return mw.error();
  if (Error e = core::writeAll(**mw, salt)) return e;
  if (Error e = core::writeAll(**mw, keys.Verifier)) return e;
  // The scratch file is rewound and exactly count bytes are copied, between the verifier and the
  // 10-byte code.
  if (auto pos = scratch->seek(0, SEEK_SET); !pos) return pos.error();
  if (IoResult c = core::copyN(**mw, *scratch, enc.count); c.err) return c.err;
  return core::writeAll(**mw, std::span<const uint8_t>(code.data(), kMacLen));
}

Error writeEncryptedZip(core::Writer& dst, std::span<const core::SrcEntry> items, uint16_t method,
                        const core::Options& o) {
  ZipWriter w(dst);
  for (const core::SrcEntry& it : items) {
    // Cancellation is checked between items, not within one.
    if (o.Cancel.stop_requested()) return core::ErrCancelled;
    if (it.Type == core::EntryType::Dir) {
      ZipHeader h;
      h.Name = it.Name;
      // Directories get a trailing slash and go in unencrypted, with no data.
      if (h.Name.empty() || h.Name.back() != '/') h.Name += '/';
      h.Modified = it.ModTime;
      h.Mode = it.Mode | core::mode::Dir;
      auto mw = w.create(h);
      if (!mw) return mw.error();
      continue;
    }
    // Errors carry the item's name.
    if (Error e = writeAESEntry(w, it, method, o)) return core::wrap(e, it.Name);
  }
  return w.close();
}

}  // namespace morwend::formats
