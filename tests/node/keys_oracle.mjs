// A second implementation of the keys package's formats, sharing no code with it, for
// its cross-checks: the hybrid (X25519 + ML-KEM-768) and SSH Ed25519 stanzas, the
// Ed25519 to X25519 map, the two own key texts and the fingerprints.
//
// Reads one request a line from standard input and prints one answer a line, fields
// separated by tabs. All bytes are in hex.
//
//   hybrid-keys SEED96                   -> RAW1216  ID  PUBLICTEXT  PRIVATETEXT  FINGERPRINT
//   hybrid-wrap RAW1216 FILEKEY EPH32 M32 -> ID  BODY      (EPH32: ephemeral X25519 private key,
//                                                          M32: the ML-KEM encapsulation message)
//   hybrid-unwrap SEED96 TYPE ID BODY     -> key FILEKEY | refused REASON | error MESSAGE
//   ed-keys SEED32                        -> EDPUB  X25519PUB  ID  AUTHORIZEDKEY  FINGERPRINT
//   ed-map EDPUB                          -> key U | refused bad Ed25519 key
//   ed-wrap EDPUB FILEKEY EPH32           -> ID  BODY
//   ed-unwrap SEED32 TYPE ID BODY         -> key FILEKEY | refused REASON | error MESSAGE
import { createInterface } from 'node:readline';
import { x25519, ed25519 } from '@noble/curves/ed25519.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { gcm } from '@noble/ciphers/aes.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

// Format constants of the system: every writer and reader uses them unchanged.
const ascii = (s) => new TextEncoder().encode(s);
const HYBRID_LABEL = ascii('morwend-hybrid-kem-v1');
const ED25519_LABEL = ascii('morwend-ssh-ed25519-v1');
const PUBLIC_PREFIX = 'morwend1';
const PRIVATE_PREFIX = 'MORWEND-SECRET-KEY-1';
const TYPE_HYBRID = 2;
const TYPE_ED25519 = 3;
const HYBRID_BODY = 32 + 1088 + 48;
const ED_BODY = 32 + 48;

const P = 2n ** 255n - 19n;

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => {
  if (!/^([0-9a-f]{2})*$/i.test(s)) throw new Error(`not hex: ${s.slice(0, 20)}`);
  return new Uint8Array(Buffer.from(s, 'hex'));
};
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// RFC 4648 Base32, upper case, unpadded.
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
function base32(bytes) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += B32[(acc >> bits) & 31];
    }
    acc &= (1 << bits) - 1;
  }
  if (bits > 0) out += B32[(acc << (5 - bits)) & 31];
  return out;
}

// prefix + Base32(payload + check); the check covers the prefix as given.
function keyText(prefix, payload, lower) {
  const check = sha256(cat(ascii(prefix), payload)).subarray(0, 4);
  const b = base32(cat(payload, check));
  return prefix + (lower ? b.toLowerCase() : b);
}

const keyID = (bytes) => sha256(bytes).subarray(0, 8);
const fingerprint = (id) => {
  const h = hex(id).toUpperCase();
  return [0, 4, 8, 12].map((i) => h.slice(i, i + 4)).join('-');
};

// AES-256-GCM, 12 zero bytes of nonce, tag after the ciphertext; the AD is the key ID.
const seal = (key, plain, id) => gcm(key, new Uint8Array(12), id).encrypt(plain);
function open(key, sealed, id) {
  try {
    return gcm(key, new Uint8Array(12), id).decrypt(sealed);
  } catch {
    return null;
  }
}

// --- hybrid ---

function hybridKeys(seed) {
  if (seed.length !== 96) throw new Error('a hybrid seed is 96 bytes');
  const xPriv = seed.subarray(0, 32);
  const kem = ml_kem768.keygen(seed.subarray(32, 96));
  const raw = cat(x25519.getPublicKey(xPriv), kem.publicKey);
  return { xPriv, dk: kem.secretKey, raw, id: keyID(raw) };
}

const hybridKey = (ssK, ssX, ephPub, recipX, ct) => sha3_256(cat(HYBRID_LABEL, ssK, ssX, ephPub, recipX, ct));

function hybridWrap(raw, fileKey, eph, m) {
  if (raw.length !== 1216) throw new Error('a hybrid public key is 1216 bytes');
  const recipX = raw.subarray(0, 32);
  const id = keyID(raw);
  const ephPub = x25519.getPublicKey(eph);
  const ssX = x25519.getSharedSecret(eph, recipX);
  const { cipherText: ct, sharedSecret: ssK } = ml_kem768.encapsulate(raw.subarray(32), m);
  const kek = hybridKey(ssK, ssX, ephPub, recipX, ct);
  return { id, body: cat(ephPub, ct, seal(kek, fileKey, id)) };
}

function hybridUnwrap(seed, type, id, body) {
  const k = hybridKeys(seed);
  if (type !== TYPE_HYBRID || !equal(id, k.id)) return 'refused\tnot for this key';
  if (body.length !== HYBRID_BODY) return 'refused\tdamaged key stanza';
  const ephPub = body.subarray(0, 32);
  const ct = body.subarray(32, 1120);
  const ssX = x25519.getSharedSecret(k.xPriv, ephPub);
  const ssK = ml_kem768.decapsulate(ct, k.dk);
  const kek = hybridKey(ssK, ssX, ephPub, k.raw.subarray(0, 32), ct);
  const fileKey = open(kek, body.subarray(1120), id);
  return fileKey ? `key\t${hex(fileKey)}` : 'refused\tnot for this key';
}

// --- SSH Ed25519 ---

// u = (1 + y) / (1 - y) mod p, from the y of the key with the sign bit of x cleared.
function edToX25519(ed) {
  if (ed.length !== 32) return null;
  const b = Uint8Array.from(ed);
  b[31] &= 0x7f;
  let y = 0n;
  for (let i = 31; i >= 0; i--) y = (y << 8n) | BigInt(b[i]);
  if (y >= P) return null;
  const d = (((1n - y) % P) + P) % P;
  if (d === 0n) return null;
  let u = ((1n + y) * modPow(d, P - 2n)) % P;
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++, u >>= 8n) out[i] = Number(u & 0xffn);
  return out;
}

function modPow(b, e) {
  let r = 1n;
  b %= P;
  for (; e > 0n; e >>= 1n, b = (b * b) % P) if (e & 1n) r = (r * b) % P;
  return r;
}

// The RFC 4253 public-key blob: string "ssh-ed25519", string key.
function sshBlob(pub) {
  const str = (bytes) => {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, bytes.length);
    return cat(len, bytes);
  };
  return cat(str(ascii('ssh-ed25519')), str(pub));
}

function edKeys(seed) {
  if (seed.length !== 32) throw new Error('an Ed25519 seed is 32 bytes');
  const pub = ed25519.getPublicKey(seed);
  const xPriv = sha512(seed).subarray(0, 32);
  const xPub = edToX25519(pub);
  // The two ways to the X25519 key must meet, and agree with the library's own map.
  if (!equal(x25519.getPublicKey(xPriv), xPub)) throw new Error('mapped key and mapped seed disagree');
  if (!equal(ed25519.utils.toMontgomery(pub), xPub)) throw new Error('map disagrees with the library');
  const blob = sshBlob(pub);
  return { pub, xPriv, xPub, blob, id: keyID(blob) };
}

const sshEdKey = (ss, ephPub, recipX) => hkdf(sha256, ss, cat(ephPub, recipX), ED25519_LABEL, 32);

function edWrap(pub, fileKey, eph) {
  const recipX = edToX25519(pub);
  if (!recipX) throw new Error('bad Ed25519 key');
  const id = keyID(sshBlob(pub));
  const ephPub = x25519.getPublicKey(eph);
  const ss = x25519.getSharedSecret(eph, recipX);
  return { id, body: cat(ephPub, seal(sshEdKey(ss, ephPub, recipX), fileKey, id)) };
}

function edUnwrap(seed, type, id, body) {
  const k = edKeys(seed);
  if (type !== TYPE_ED25519 || !equal(id, k.id)) return 'refused\tnot for this key';
  if (body.length !== ED_BODY) return 'refused\tdamaged key stanza';
  const ephPub = body.subarray(0, 32);
  const ss = x25519.getSharedSecret(k.xPriv, ephPub);
  const fileKey = open(sshEdKey(ss, ephPub, k.xPub), body.subarray(32), id);
  return fileKey ? `key\t${hex(fileKey)}` : 'refused\tnot for this key';
}

// --- self-checks of the oracle's own pieces against published values ---

function selfCheck() {
  // RFC 4648, section 10 (padding dropped).
  const rfc4648 = { '': '', f: 'MY', fo: 'MZXQ', foo: 'MZXW6', foob: 'MZXW6YQ', fooba: 'MZXW6YTB', foobar: 'MZXW6YTBOI' };
  for (const [plain, want] of Object.entries(rfc4648))
    if (base32(ascii(plain)) !== want) throw new Error(`base32 self-check failed for ${plain}`);
  // RFC 5869, test case 1.
  const okm = hkdf(sha256, unhex('0b'.repeat(22)), unhex('000102030405060708090a0b0c'), unhex('f0f1f2f3f4f5f6f7f8f9'), 42);
  if (hex(okm) !== '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865')
    throw new Error('hkdf self-check failed');
  // The base point (y = 4/5) maps to u = 9.
  const u = edToX25519(ed25519.Point.BASE.toBytes());
  if (hex(u) !== '09' + '00'.repeat(31)) throw new Error('Ed25519 map self-check failed');
  if (HYBRID_LABEL.length !== 21 || ED25519_LABEL.length !== 22 || PRIVATE_PREFIX.length !== 20)
    throw new Error('label or prefix of the wrong length');
}

function answer(line) {
  const [op, ...a] = line.trim().split(/\s+/);
  switch (op) {
    case 'hybrid-keys': {
      const seed = unhex(a[0]);
      const k = hybridKeys(seed);
      return [hex(k.raw), hex(k.id), keyText(PUBLIC_PREFIX, k.raw, true), keyText(PRIVATE_PREFIX, seed, false), fingerprint(k.id)].join('\t');
    }
    case 'hybrid-wrap': {
      const s = hybridWrap(unhex(a[0]), unhex(a[1]), unhex(a[2]), unhex(a[3]));
      return `${hex(s.id)}\t${hex(s.body)}`;
    }
    case 'hybrid-unwrap':
      return hybridUnwrap(unhex(a[0]), Number(a[1]), unhex(a[2]), unhex(a[3] ?? ''));
    case 'ed-keys': {
      const k = edKeys(unhex(a[0]));
      const line = `ssh-ed25519 ${Buffer.from(k.blob).toString('base64')}`;
      return [hex(k.pub), hex(k.xPub), hex(k.id), line, fingerprint(k.id)].join('\t');
    }
    case 'ed-map': {
      const u = edToX25519(unhex(a[0] ?? ''));
      return u ? `key\t${hex(u)}` : 'refused\tbad Ed25519 key';
    }
    case 'ed-wrap': {
      const s = edWrap(unhex(a[0]), unhex(a[1]), unhex(a[2]));
      return `${hex(s.id)}\t${hex(s.body)}`;
    }
    case 'ed-unwrap':
      return edUnwrap(unhex(a[0]), Number(a[1]), unhex(a[2]), unhex(a[3] ?? ''));
    default:
      throw new Error(`unknown request ${op}`);
  }
}

selfCheck();
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let out;
  try {
    out = answer(line);
  } catch (e) {
    out = `error\t${e.message}`;
  }
  process.stdout.write(out + '\n');
}
