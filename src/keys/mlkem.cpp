#include "keys/mlkem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "keys/crypto.h"
#include "keys/keccak.h"

namespace morwend::keys::mlkem {

using core::Error;
using core::fail;
using core::newError;
using core::Result;

namespace {

constexpr uint32_t q = 3329;
constexpr int k = 3;
constexpr int du = 10;
constexpr int dv = 4;
constexpr size_t polyBytes = 384;                 // ByteEncode12 of one polynomial
constexpr size_t ekPKESize = k * polyBytes + 32;  // = EncapsulationKeySize
constexpr size_t dkPKESize = k * polyBytes;
constexpr size_t c1Size = k * 32 * du;
constexpr size_t c2Size = 32 * dv;
static_assert(ekPKESize == EncapsulationKeySize);
static_assert(dkPKESize + ekPKESize + 64 == DecapsulationKeySize);
static_assert(c1Size + c2Size == CiphertextSize);

using Poly = std::array<uint16_t, 256>;  // coefficients in [0, q)
using Vec = std::array<Poly, k>;

// --- field arithmetic, branch-free ---

// a < 2q to a mod q: subtract q and add it back when that went negative.
inline uint16_t reduceOnce(uint32_t a) {
  uint32_t x = a - q;
  x += (0u - (x >> 31)) & q;
  return static_cast<uint16_t>(x);
}
inline uint16_t fieldAdd(uint16_t a, uint16_t b) { return reduceOnce(uint32_t(a) + b); }
inline uint16_t fieldSub(uint16_t a, uint16_t b) { return reduceOnce(uint32_t(a) + q - b); }
// Barrett reduction of a < q*q (< 2^24): the quotient estimate floor(a*m/2^36)
// with m = floor(2^36/q) is short by at most one, which reduceOnce mends.
inline uint16_t fieldReduce(uint32_t a) {
  uint32_t quot = static_cast<uint32_t>((uint64_t(a) * 20642678u) >> 36);
  return reduceOnce(a - quot * q);
}
inline uint16_t fieldMul(uint16_t a, uint16_t b) { return fieldReduce(uint32_t(a) * b); }

// Compress_d(x) = round(x * 2^d / q) mod 2^d, as floor((2*x*2^d + q) / 2q)
// computed by a multiply and shift: numerators stay below 2^24, and the
// multiplier ceil(2^37 / 2q) is exact for every one of them.
inline uint16_t compress(uint16_t x, int d) {
  uint32_t num = (uint32_t(x) << (d + 1)) + q;
  uint32_t quot = static_cast<uint32_t>((uint64_t(num) * 20642679u) >> 37);
  return static_cast<uint16_t>(quot & ((1u << d) - 1));
}
// Decompress_d(y) = round(y * q / 2^d).
inline uint16_t decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t(y) * q + (1u << (d - 1))) >> d);
}

// --- NTT ---

constexpr uint32_t powMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return r;
}
constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
struct Tables {
  std::array<uint16_t, 128> zetas{};   // 17^bitrev7(i)
  std::array<uint16_t, 128> gammas{};  // 17^(2*bitrev7(i)+1)
  constexpr Tables() {
    for (uint32_t i = 0; i < 128; i++) {
      zetas[i] = static_cast<uint16_t>(powMod(17, bitrev7(i)));
      gammas[i] = static_cast<uint16_t>(powMod(17, 2 * bitrev7(i) + 1));
    }
  }
};
constexpr Tables tables;

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      uint16_t zeta = tables.zetas[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = fieldMul(zeta, f[j + len]);
        f[j + len] = fieldSub(f[j], t);
        f[j] = fieldAdd(f[j], t);
      }
    }
  }
}

void inverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < 256; start += 2 * len) {
      uint16_t zeta = tables.zetas[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = fieldAdd(t, f[j + len]);
        f[j + len] = fieldMul(zeta, fieldSub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = fieldMul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of degree-one products).
void mulAddNTT(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; i++) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = fieldAdd(fieldMul(a0, b0), fieldMul(fieldMul(a1, b1), tables.gammas[i]));
    uint16_t c1 = fieldAdd(fieldMul(a0, b1), fieldMul(a1, b0));
    acc[2 * i] = fieldAdd(acc[2 * i], c0);
    acc[2 * i + 1] = fieldAdd(acc[2 * i + 1], c1);
  }
}

// --- encodings ---

void encodeBits(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (uint16_t c : f) {
    acc |= uint32_t(c) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly decodeBits(const uint8_t* in, int d) {
  Poly f;
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (auto& c : f) {
    while (bits < d) {
      acc |= uint32_t(in[p++]) << bits;
      bits += 8;
    }
    c = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
  return f;
}

// ByteDecode12 reduces modulo q, as the standard defines it.
Poly decode12(const uint8_t* in) {
  Poly f = decodeBits(in, 12);
  for (auto& c : f) c = reduceOnce(c);
  return f;
}

// --- sampling ---

// Rejection sampling from SHAKE128(rho || j || i); rho is public, so the
// data-dependent loop reveals nothing secret.
Poly sampleNTT(const uint8_t* rho, uint8_t j, uint8_t i) {
  Keccak x = Keccak::shake128();
  x.absorb({rho, 32});
  uint8_t ji[2] = {j, i};
  x.absorb(ji);
  Poly a;
  int n = 0;
  uint8_t buf[168];
  while (n < 256) {
    x.squeeze(buf);
    for (int p = 0; p + 3 <= 168 && n < 256; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < q) a[n++] = d1;
      if (d2 < q && n < 256) a[n++] = d2;
    }
  }
  return a;
}

using Matrix = std::array<Vec, k>;

Matrix expandA(const uint8_t* rho) {
  Matrix a;
  for (int i = 0; i < k; i++)
    for (int j = 0; j < k; j++) a[i][j] = sampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// SamplePolyCBD with eta = 2 over PRF(s, n) = SHAKE256(s || n), 128 bytes.
Poly sampleCBD(const uint8_t* s, uint8_t n) {
  uint8_t buf[128];
  Keccak prf = Keccak::shake256();
  prf.absorb({s, 32});
  prf.absorb({&n, 1});
  prf.squeeze(buf);
  Poly f;
  for (int i = 0; i < 256; i++) {
    uint32_t bits = (buf[i / 2] >> (4 * (i % 2))) & 0x0F;
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = reduceOnce(x + q - y);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return f;
}

template <class T>
struct Wiped : T {
  ~Wiped() { OPENSSL_cleanse(this->data(), sizeof(T)); }
};

// K-PKE.Encrypt; ek has passed the modulus check.
void pkeEncrypt(std::span<const uint8_t> ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  const uint8_t* rho = ek.data() + dkPKESize;
  Vec tHat;
  for (int i = 0; i < k; i++) tHat[i] = decode12(ek.data() + i * polyBytes);
  Matrix a = expandA(rho);
  uint8_t n = 0;
  Wiped<Vec> y, e1;
  for (int i = 0; i < k; i++) y[i] = sampleCBD(r, n++);
  for (int i = 0; i < k; i++) e1[i] = sampleCBD(r, n++);
  Wiped<Poly> e2;
  static_cast<Poly&>(e2) = sampleCBD(r, n++);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < k; i++) {
    Poly u{};
    for (int j = 0; j < k; j++) mulAddNTT(u, a[j][i], y[j]);  // the transpose of A
    inverseNTT(u);
    for (int c = 0; c < 256; c++) u[c] = compress(fieldAdd(u[c], e1[i][c]), du);
    encodeBits(u, du, ct + i * 32 * du);
  }
  Wiped<Poly> v{};
  for (int i = 0; i < k; i++) mulAddNTT(v, tHat[i], y[i]);
  inverseNTT(v);
  for (int c = 0; c < 256; c++) {
    uint16_t bit = (m[c / 8] >> (c % 8)) & 1;
    uint16_t mu = static_cast<uint16_t>((0u - bit) & 1665);  // Decompress_1 without a branch
    v[c] = compress(fieldAdd(fieldAdd(v[c], e2[c]), mu), dv);
  }
  encodeBits(v, dv, ct + c1Size);
}

// K-PKE.Decrypt.
void pkeDecrypt(const uint8_t* dkPKE, const uint8_t* ct, uint8_t* m) {
  Wiped<Poly> w{};
  for (int i = 0; i < k; i++) {
    Poly u = decodeBits(ct + i * 32 * du, du);
    for (auto& c : u) c = decompress(c, du);
    ntt(u);
    Wiped<Poly> s;
    static_cast<Poly&>(s) = decode12(dkPKE + i * polyBytes);
    mulAddNTT(w, s, u);
  }
  inverseNTT(w);
  Poly v = decodeBits(ct + c1Size, dv);
  std::memset(m, 0, 32);
  for (int c = 0; c < 256; c++) {
    uint16_t bit = compress(fieldSub(decompress(v[c], dv), w[c]), 1);
    m[c / 8] |= static_cast<uint8_t>(bit << (c % 8));
  }
}

Result<Encapsulation> encapsulateChecked(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  uint8_t gIn[64];
  std::memcpy(gIn, m.data(), 32);
  auto h = sha3_256(ek);
  std::memcpy(gIn + 32, h.data(), 32);
  auto kr = sha3_512(gIn);
  Encapsulation out;
  out.Ciphertext.resize(CiphertextSize);
  pkeEncrypt(ek, m.data(), kr.data() + 32, out.Ciphertext.data());
  std::memcpy(out.Key.data(), kr.data(), 32);
  OPENSSL_cleanse(gIn, sizeof gIn);
  OPENSSL_cleanse(kr.data(), kr.size());
  return out;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(dk_.data(), dk_.size()); }

std::span<const uint8_t> DecapsulationKey::encapsulationKey() const {
  return std::span<const uint8_t>(dk_).subspan(dkPKESize, ekPKESize);
}

Result<DecapsulationKey> newKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != SeedSize) return fail(newError("mlkem: invalid seed length"));
  const uint8_t* d = seed.data();
  const uint8_t* z = seed.data() + 32;
  uint8_t gIn[33];
  std::memcpy(gIn, d, 32);
  gIn[32] = k;  // domain separation by the parameter set
  auto rs = sha3_512(gIn);
  OPENSSL_cleanse(gIn, sizeof gIn);
  const uint8_t* rho = rs.data();
  const uint8_t* sigma = rs.data() + 32;

  Matrix a = expandA(rho);
  uint8_t n = 0;
  Wiped<Vec> s, e;
  for (int i = 0; i < k; i++) s[i] = sampleCBD(sigma, n++);
  for (int i = 0; i < k; i++) e[i] = sampleCBD(sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  DecapsulationKey key;
  uint8_t* dk = key.dk_.data();
  uint8_t* ek = dk + dkPKESize;
  for (int i = 0; i < k; i++) {
    Poly t = e[i];
    for (int j = 0; j < k; j++) mulAddNTT(t, a[i][j], s[j]);
    encodeBits(t, 12, ek + i * polyBytes);
    encodeBits(s[i], 12, dk + i * polyBytes);
  }
  std::memcpy(ek + dkPKESize, rho, 32);
  auto h = sha3_256({ek, ekPKESize});
  std::memcpy(ek + ekPKESize, h.data(), 32);
  std::memcpy(ek + ekPKESize + 32, z, 32);
  OPENSSL_cleanse(rs.data(), rs.size());
  return key;
}

Error checkEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != EncapsulationKeySize) return newError("mlkem: invalid encapsulation key length");
  for (int i = 0; i < k; i++) {
    Poly f = decodeBits(ek.data() + i * polyBytes, 12);
    for (uint16_t c : f)
      if (c >= q) return newError("mlkem: invalid encapsulation key");
  }
  return {};
}

Result<Encapsulation> encapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  if (Error err = checkEncapsulationKey(ek)) return fail(err);
  if (m.size() != 32) return fail(newError("mlkem: invalid message length"));
  return encapsulateChecked(ek, m);
}

Result<Encapsulation> encapsulate(std::span<const uint8_t> ek) {
  if (Error err = checkEncapsulationKey(ek)) return fail(err);
  uint8_t m[32];
  if (Error err = randomBytes(m)) return fail(err);
  auto out = encapsulateChecked(ek, m);
  OPENSSL_cleanse(m, sizeof m);
  return out;
}

Result<SharedKey> decapsulateRaw(std::span<const uint8_t> dkBytes, std::span<const uint8_t> ct) {
  if (dkBytes.size() != DecapsulationKeySize) return fail(newError("mlkem: invalid decapsulation key length"));
  if (ct.size() != CiphertextSize) return fail(newError("mlkem: invalid ciphertext length"));
  const uint8_t* dkPKE = dkBytes.data();
  std::span<const uint8_t> ek = dkBytes.subspan(dkPKESize, ekPKESize);
  const uint8_t* h = dkBytes.data() + dkPKESize + ekPKESize;
  const uint8_t* z = h + 32;
  if (auto hh = sha3_256(ek); CRYPTO_memcmp(hh.data(), h, 32) != 0)
    return fail(newError("mlkem: invalid decapsulation key"));

  uint8_t gIn[64];
  pkeDecrypt(dkPKE, ct.data(), gIn);
  std::memcpy(gIn + 32, h, 32);
  auto kr = sha3_512(gIn);

  SharedKey rejected;
  Keccak j = Keccak::shake256();
  j.absorb({z, 32});
  j.absorb(ct);
  j.squeeze(rejected);

  std::array<uint8_t, CiphertextSize> again;
  pkeEncrypt(ek, gIn, kr.data() + 32, again.data());
  // Select without a branch: mask is all ones when the ciphertexts match.
  uint32_t differ = static_cast<uint32_t>(CRYPTO_memcmp(again.data(), ct.data(), CiphertextSize) != 0);
  uint8_t mask = static_cast<uint8_t>(differ - 1);
  SharedKey out;
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>((kr[i] & mask) | (rejected[i] & ~mask));
  OPENSSL_cleanse(gIn, sizeof gIn);
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return out;
}

Result<SharedKey> decapsulate(const DecapsulationKey& dk, std::span<const uint8_t> ct) {
  return decapsulateRaw(dk.bytes(), ct);
}

}  // namespace morwend::keys::mlkem
