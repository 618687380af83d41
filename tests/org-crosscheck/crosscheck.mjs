// Cross-checks the organisation's sealed and signed records against independent
// implementations (@noble): our sealed anchors and rotation records must open with
// XChaCha20-Poly1305 under the associated data label || org id || varint version, their
// signatures verify as Ed25519 and ML-DSA-65 halves over label || body, the signer's BLAKE3 be
// the org id, and the access key, wake token, slot id and key commitment be the BLAKE3 key
// derivations they claim; an anchor sealed here must open in our program, and one sealed under
// another version must not. Usage: node crosscheck.mjs <org-peer program> [n]
// Exit 0 on success, 1 on a mismatch, 77 (skipped) when the npm packages are not installed and
// CI is not "true".
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

let xchacha20poly1305, blake3, ed25519, mldsa;
try {
  ({ xchacha20poly1305 } = await import('@noble/ciphers/chacha.js'));
  ({ blake3 } = await import('@noble/hashes/blake3.js'));
  ({ ed25519 } = await import('@noble/curves/ed25519.js'));
  ({ ml_dsa65: mldsa } = await import('@noble/post-quantum/ml-dsa.js'));
} catch (e) {
  const msg = `@noble packages are not installed (scripts/test installs them; by hand: npm ci in tests/org-crosscheck): ${e.message}`;
  if (process.env.CI === 'true') {
    console.error(msg);
    process.exit(1);
  }
  console.log(`skipped: ${msg}`);
  process.exit(77);
}

const peer = process.argv[2];
const cases = Number(process.argv[3] ?? 4);
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let off = 0;
  for (const p of parts) {
    out.set(p, off);
    off += p.length;
  }
  return out;
};
const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));
const derive = (context, ...parts) => blake3(cat(...parts), { context: utf8(context) });

function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) b |= 0x80;
    out.push(b);
  } while (v > 0n);
  return new Uint8Array(out);
}
function readVarint(b, off) {
  let v = 0n;
  let shift = 0n;
  for (;;) {
    const byte = b[off++];
    v |= BigInt(byte & 0x7f) << shift;
    if ((byte & 0x80) === 0) return [v, off];
    shift += 7n;
  }
}

// The sealed record: version 0, org id 32, varint version, nonce 24, ciphertext as a byte string.
function parseSealed(b) {
  if (b[0] !== 0) throw new Error('sealed record version');
  const org = b.subarray(1, 33);
  const [version, at] = readVarint(b, 33);
  const nonce = b.subarray(at, at + 24);
  const [len, ctAt] = readVarint(b, at + 24);
  const ct = b.subarray(ctAt, ctAt + Number(len));
  if (ctAt + Number(len) !== b.length) throw new Error('sealed record length');
  return { org, version, nonce, ct };
}
function encodeSealed(org, version, nonce, ct) {
  return cat(new Uint8Array([0]), org, varint(version), nonce, varint(ct.length), ct);
}

const ours = (args, input) =>
  execFileSync(peer, args, { input, maxBuffer: 1 << 28 }).toString().trimEnd().split('\n');

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    if (failures <= 20) console.error(`mismatch: ${what}`);
  }
}

// A signed record's plaintext: version 0, signer key 1,984, body, signature 3,373.
function checkSigned(plain, label, org, what) {
  check(plain[0] === 0, `${what}: version byte`);
  const signer = plain.subarray(1, 1985);
  const sig = plain.subarray(plain.length - 3373);
  const body = plain.subarray(1985, plain.length - 3373);
  const msg = cat(utf8(label), body);
  check(same(blake3(signer), org), `${what}: signer's BLAKE3 is the org id`);
  check(same(body.subarray(0, 32), org), `${what}: body names the org id`);
  check(ed25519.verify(sig.subarray(0, 64), msg, signer.subarray(0, 32)), `${what}: Ed25519 half`);
  check(mldsa.verify(sig.subarray(64), msg, signer.subarray(32)), `${what}: ML-DSA-65 half`);
  const bad = Uint8Array.from(msg);
  bad[bad.length - 1] ^= 1;
  check(!ed25519.verify(sig.subarray(0, 64), bad, signer.subarray(0, 32)), `${what}: Ed25519 refusal`);
  check(!mldsa.verify(sig.subarray(64), bad, signer.subarray(32)), `${what}: ML-DSA-65 refusal`);
  return body;
}

function open(key, sealed, label) {
  const ad = cat(utf8(label), sealed.org, varint(sealed.version));
  return xchacha20poly1305(key, sealed.nonce, ad).decrypt(sealed.ct);
}

const reopen = [];
for (const line of ours(['make', String(cases)])) {
  const [keyH, orgH, anchorH, rekeyH, deviceH, accessH, wakeH, slotH, epochS, nextH, commitH] =
    line.split(' ');
  const key = unhex(keyH);
  const org = unhex(orgH);
  const device = unhex(deviceH);

  const anchor = parseSealed(unhex(anchorH));
  check(same(anchor.org, org), 'anchor header org id');
  const anchorPlain = open(key, anchor, 'vantrel/v1/org-anchor-seal');
  const anchorBody = checkSigned(anchorPlain, 'vantrel/v1/org-anchor', org, 'anchor');
  const [bodyVersion] = readVarint(anchorBody, 32);
  check(bodyVersion === anchor.version, 'anchor version in header and body');
  let refused = false;
  try {
    open(key, anchor, 'vantrel/v1/org-directory-seal');
  } catch {
    refused = true;
  }
  check(refused, 'an anchor does not open as a directory');

  const rekey = parseSealed(unhex(rekeyH));
  const rekeyPlain = open(key, rekey, 'vantrel/v1/org-rekey-seal');
  checkSigned(rekeyPlain, 'vantrel/v1/org-rekey', org, 'rotation');
  check(rekey.version === BigInt(epochS), 'rotation header carries the epoch');

  check(same(derive('vantrel/v1/policy-access', org, key), unhex(accessH)), 'access key');
  check(
    same(derive('vantrel/v1/policy-wake', org, key).subarray(0, 16), unhex(wakeH)),
    'wake token',
  );
  check(
    same(derive('vantrel/v1/org-rekey-slot', key, org, device).subarray(0, 16), unhex(slotH)),
    'slot id',
  );
  const be = new Uint8Array(8);
  new DataView(be.buffer).setBigUint64(0, BigInt(epochS));
  check(
    same(derive('vantrel/v1/org-rekey-commit', org, be, new Uint8Array([0]), unhex(nextH)), unhex(commitH)),
    'shared key commitment',
  );

  // Sealed here, opened there: the same plaintext under our nonce, and once under a header
  // whose version differs from the anchor's.
  const nonce = randomBytes(24);
  const ad = (v) => cat(utf8('vantrel/v1/org-anchor-seal'), org, varint(v));
  const good = encodeSealed(org, anchor.version, nonce, xchacha20poly1305(key, nonce, ad(anchor.version)).encrypt(anchorPlain));
  const moved = encodeSealed(org, anchor.version + 1n, nonce, xchacha20poly1305(key, nonce, ad(anchor.version + 1n)).encrypt(anchorPlain));
  reopen.push({ line: `${keyH} ${orgH} ${hex(good)}`, want: `ok ${anchor.version} ` });
  reopen.push({ line: `${keyH} ${orgH} ${hex(moved)}`, want: 'fail 4' });
  const tampered = Uint8Array.from(good);
  tampered[tampered.length - 1] ^= 1;
  reopen.push({ line: `${keyH} ${orgH} ${hex(tampered)}`, want: 'fail 2' });
}

const answers = ours(['open'], reopen.map((r) => r.line).join('\n') + '\n');
check(answers.length === reopen.length, 'one answer per sealed anchor');
reopen.forEach((r, i) => check((answers[i] ?? '').startsWith(r.want), `our open ${i}: ${answers[i]}`));

if (failures > 0) {
  console.error(`${failures} mismatches`);
  process.exit(1);
}
console.log(`ok: ${cases} organisations, ${reopen.length} records sealed here and opened there`);
