// ML-KEM-768 from an independent implementation, for the cross-check test.
// Usage: node mlkem_oracle.mjs SEED64HEX MSG32HEX
// Prints the encapsulation key, the ciphertext and the shared key in hex, one a line.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const [seedHex, msgHex] = process.argv.slice(2);
const { publicKey, secretKey } = ml_kem768.keygen(Buffer.from(seedHex, 'hex'));
const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, Buffer.from(msgHex, 'hex'));
const again = ml_kem768.decapsulate(cipherText, secretKey);
if (Buffer.compare(Buffer.from(again), Buffer.from(sharedSecret)) !== 0) throw new Error('decapsulation mismatch');
for (const v of [publicKey, cipherText, sharedSecret]) console.log(Buffer.from(v).toString('hex'));
