// Prints the accumulated ML-KEM-768 hash over N tests (default 100): inputs
// drawn from SHAKE128 of the empty string (d, z, m, a random ciphertext), and
// ek, dk, ct, k and the implicit-rejection k written to a second SHAKE128,
// whose first 32 bytes are printed. Used to derive the test constants.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { shake128 } from '@noble/hashes/sha3.js';

const n = Number(process.argv[2] || 100);
const rng = shake128.create({});
const out = shake128.create({});
const draw = (len) => rng.xof(len);
for (let i = 0; i < n; i++) {
  const d = draw(32), z = draw(32), m = draw(32), badCt = draw(1088);
  const seed = new Uint8Array(64);
  seed.set(d, 0);
  seed.set(z, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const k2 = ml_kem768.decapsulate(cipherText, secretKey);
  if (Buffer.compare(Buffer.from(k2), Buffer.from(sharedSecret)) !== 0) throw new Error('decapsulation mismatch');
  const kBad = ml_kem768.decapsulate(badCt, secretKey);
  for (const v of [publicKey, secretKey, cipherText, sharedSecret, kBad]) out.update(v);
}
console.log(Buffer.from(out.xof(32)).toString('hex'));
