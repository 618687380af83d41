// Cross-checks our ML-KEM-768 and ML-DSA-65 against @noble/post-quantum, an independent
// implementation: keys, ciphertexts, shared secrets and signatures must be byte-identical for
// the same seeds, messages and randomness, each side must accept what the other produced, and
// both must refuse the same tampered values. Usage: node crosscheck.mjs <pq-peer program> [n]
// Exit 0 on success, 1 on a mismatch, 77 (skipped) when the npm packages are not installed and
// CI is not "true".
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';

let mlkem, mldsa;
try {
  ({ ml_kem768: mlkem } = await import('@noble/post-quantum/ml-kem.js'));
  ({ ml_dsa65: mldsa } = await import('@noble/post-quantum/ml-dsa.js'));
} catch (e) {
  const msg = `@noble/post-quantum is not installed (scripts/test installs it; by hand: npm ci in tests/pq-crosscheck): ${e.message}`;
  if (process.env.CI === 'true') {
    console.error(msg);
    process.exit(1);
  }
  console.log(`skipped: ${msg}`);
  process.exit(77);
}

const peer = process.argv[2];
const cases = Number(process.argv[3] ?? 300);
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => (s === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(s, 'hex')));

// Reproducible inputs: SHAKE-free, from SHA-256 of a label and a counter.
function bytes(label, i, n) {
  const out = new Uint8Array(n);
  for (let off = 0, block = 0; off < n; block++) {
    const d = createHash('sha256').update(`${label}/${i}/${block}`).digest();
    out.set(d.subarray(0, Math.min(32, n - off)), off);
    off += 32;
  }
  return out;
}

// Runs one batch of requests through our program; one answer line per request.
function ours(requests) {
  const out = execFileSync(peer, [], { input: requests.join('\n') + '\n', maxBuffer: 1 << 30 });
  const lines = out.toString().trimEnd().split('\n');
  if (lines.length !== requests.length) throw new Error(`expected ${requests.length} answers`);
  return lines;
}

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    if (failures <= 20) console.error(`mismatch: ${what}`);
  }
}
const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));

// --- ML-KEM-768 ---
const kem = [];
for (let i = 0; i < cases; i++) {
  const seed = bytes('kem-seed', i, 64);
  const m = bytes('kem-m', i, 32);
  const keys = mlkem.keygen(seed);
  const enc = mlkem.encapsulate(keys.publicKey, m);
  const tampered = enc.cipherText.slice();
  tampered[i % tampered.length] ^= 1 << (i % 8);
  kem.push({ seed, m, keys, enc, tampered, rejected: mlkem.decapsulate(tampered, keys.secretKey) });
}
let answers = ours(kem.flatMap((c) => [
  `kem_keygen ${hex(c.seed)}`,
  `kem_encaps ${hex(c.keys.publicKey)} ${hex(c.m)}`,
  `kem_decaps ${hex(c.keys.secretKey)} ${hex(c.enc.cipherText)}`,
  `kem_decaps ${hex(c.keys.secretKey)} ${hex(c.tampered)}`,
]));
kem.forEach((c, i) => {
  const [ek, dk] = answers[4 * i].split(' ');
  check(ek === hex(c.keys.publicKey) && dk === hex(c.keys.secretKey), `ML-KEM keygen ${i}`);
  const [ct, k] = answers[4 * i + 1].split(' ');
  check(ct === hex(c.enc.cipherText) && k === hex(c.enc.sharedSecret), `ML-KEM encaps ${i}`);
  check(answers[4 * i + 2] === hex(c.enc.sharedSecret), `ML-KEM decaps of their ciphertext ${i}`);
  check(answers[4 * i + 3] === hex(c.rejected), `ML-KEM implicit rejection ${i}`);
  // Their decapsulation of our ciphertext.
  check(same(mlkem.decapsulate(unhex(ct), unhex(dk)), unhex(k)), `their decaps of ours ${i}`);
});

// --- ML-DSA-65 ---
const dsa = [];
for (let i = 0; i < cases; i++) {
  const xi = bytes('dsa-xi', i, 32);
  const msg = bytes('dsa-msg', i, (i * 37) % 300);
  const ctx = i % 5 === 0 ? bytes('dsa-ctx', i, i % 256) : new Uint8Array(0);
  const rnd = i % 7 === 0 ? new Uint8Array(32) : bytes('dsa-rnd', i, 32);
  const keys = mldsa.keygen(xi);
  const sig = mldsa.sign(msg, keys.secretKey, { extraEntropy: rnd, context: ctx });
  const bad = sig.slice();
  bad[(i * 101) % bad.length] ^= 1 << (i % 8);
  dsa.push({ xi, msg, ctx, rnd, keys, sig, bad });
}
answers = ours(dsa.flatMap((c) => [
  `dsa_keygen ${hex(c.xi)}`,
  `dsa_sign ${hex(c.keys.secretKey)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(c.rnd)}`,
  `dsa_verify ${hex(c.keys.publicKey)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(c.sig)}`,
  `dsa_verify ${hex(c.keys.publicKey)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(c.bad)}`,
]));
dsa.forEach((c, i) => {
  const [pk, sk] = answers[4 * i].split(' ');
  check(pk === hex(c.keys.publicKey) && sk === hex(c.keys.secretKey), `ML-DSA keygen ${i}`);
  check(answers[4 * i + 1] === hex(c.sig), `ML-DSA signature ${i}`);
  check(answers[4 * i + 2] === '1', `our verification of their signature ${i}`);
  check(answers[4 * i + 3] === '0', `our refusal of their tampered signature ${i}`);
  const our = unhex(answers[4 * i + 1]);
  check(mldsa.verify(our, c.msg, c.keys.publicKey, { context: c.ctx }), `their verification of ours ${i}`);
  check(!mldsa.verify(c.bad, c.msg, c.keys.publicKey, { context: c.ctx }), `their refusal ${i}`);
});

if (failures > 0) {
  console.error(`${failures} mismatches`);
  process.exit(1);
}
console.log(`ML-KEM-768 and ML-DSA-65 agree with @noble/post-quantum on ${cases} cases each`);
