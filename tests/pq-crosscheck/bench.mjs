// Microseconds per operation of @noble/post-quantum's ML-KEM-768 and ML-DSA-65 on this machine,
// the comparison figures for bench/pq.cpp (bench-pq). Both wall-clock time and process CPU time
// are given; on a shared machine the CPU figure is the one to set beside Google Benchmark's CPU
// column. Usage: node bench.mjs
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

function bench(name, fn, n) {
  for (let i = 0; i < Math.min(n, 50); i++) fn();
  const start = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  for (let i = 0; i < n; i++) fn();
  const wall = Number(process.hrtime.bigint() - start) / 1000 / n;
  const used = process.cpuUsage(cpu);
  const cpuUs = (used.user + used.system) / n;
  console.log(`${name.padEnd(18)} ${wall.toFixed(1)} us wall  ${cpuUs.toFixed(1)} us cpu`);
}

const seed = new Uint8Array(64).fill(1);
const kem = ml_kem768.keygen(seed);
const enc = ml_kem768.encapsulate(kem.publicKey, new Uint8Array(32).fill(3));
bench('ML-KEM-768 keygen', () => ml_kem768.keygen(seed), 500);
bench('ML-KEM-768 encaps', () => ml_kem768.encapsulate(kem.publicKey), 500);
bench('ML-KEM-768 decaps', () => ml_kem768.decapsulate(enc.cipherText, kem.secretKey), 500);

const xi = new Uint8Array(32).fill(4);
const dsa = ml_dsa65.keygen(xi);
const msg = new Uint8Array(100).fill(5);
const sig = ml_dsa65.sign(msg, dsa.secretKey);
bench('ML-DSA-65 keygen', () => ml_dsa65.keygen(xi), 300);
bench('ML-DSA-65 sign', () => ml_dsa65.sign(msg, dsa.secretKey), 300);
bench('ML-DSA-65 verify', () => ml_dsa65.verify(sig, msg, dsa.publicKey), 300);
