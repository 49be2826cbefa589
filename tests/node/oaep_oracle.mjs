// RSA-OAEP (SHA-256, MGF1-SHA-256, label) from an independent implementation.
// Usage: node oaep_oracle.mjs KEY.pem LABEL CIPHERTEXTHEX PLAINTEXTHEX
// Prints the decryption of the ciphertext, then an encryption of the plaintext, in hex.
import { readFileSync } from 'node:fs';
import forge from 'node-forge';

const [keyPath, label, ctHex, ptHex] = process.argv.slice(2);
const key = forge.pki.privateKeyFromPem(readFileSync(keyPath, 'utf8'));
const opts = { md: forge.md.sha256.create(), mgf1: { md: forge.md.sha256.create() }, label };
const plain = key.decrypt(forge.util.hexToBytes(ctHex), 'RSA-OAEP', opts);
console.log(forge.util.bytesToHex(plain));
const pub = forge.pki.setRsaPublicKey(key.n, key.e);
console.log(forge.util.bytesToHex(pub.encrypt(forge.util.hexToBytes(ptHex), 'RSA-OAEP', opts)));
