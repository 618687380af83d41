// Prints the digest that core-crypto's ML-DSA-65 test pins, as @noble/post-quantum computes it:
// SHA3-256 over the public key, the secret key, a hedged and a deterministic signature of each of
// 48 trials, whose inputs come from SHA-256 of a label and a counter. Usage: node mldsa_digest.mjs
import { createHash } from 'node:crypto';
import { ml_dsa65 as mldsa } from '@noble/post-quantum/ml-dsa.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

function bytes(label, i, n) {
  const out = new Uint8Array(n);
  for (let off = 0, block = 0; off < n; block++, off += 32) {
    const d = createHash('sha256').update(`${label}/${i}/${block}`).digest();
    out.set(d.subarray(0, Math.min(32, n - off)), off);
  }
  return out;
}

const digest = sha3_256.create();
for (let i = 0; i < 48; i++) {
  const keys = mldsa.keygen(bytes('dsa-xi', i, 32));
  const msg = bytes('dsa-msg', i, (i * 37) % 300);
  const context = i % 5 === 0 ? bytes('dsa-ctx', i, i % 256) : new Uint8Array(0);
  const hedged = mldsa.sign(msg, keys.secretKey, { extraEntropy: bytes('dsa-rnd', i, 32), context });
  const deterministic = mldsa.sign(msg, keys.secretKey, { extraEntropy: new Uint8Array(32), context });
  for (const part of [keys.publicKey, keys.secretKey, hedged, deterministic]) digest.update(part);
}
console.log(Buffer.from(digest.digest()).toString('hex'));
