// Runs the lattice schemes on secrets that valgrind's memcheck treats as undefined. memcheck
// reports every conditional jump and every memory address that depends on an undefined value,
// so under `valgrind --error-exitcode=1` this program fails when a secret reaches a branch or an
// index. Public outputs (keys, ciphertexts, signatures) are marked defined again before use.
// Outside valgrind the marks do nothing and the program only checks the results.

#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"

namespace {

using namespace vantrel::crypto;

template <class T>
void secret(T& value) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}
void secret(std::uint8_t* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
template <class T>
void reveal(T& value) {
  (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + 31 * i);
  return a;
}

int failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "constant-time check: %s failed\n", what);
    ++failures;
  }
}

void mlkem_paths(std::uint8_t variant) {
  auto d = pattern<32>(variant), z = pattern<32>(variant + 1), m = pattern<32>(variant + 2);
  std::array<std::uint8_t, mlkem768::kEncapsulationKeyLen> ek;
  std::array<std::uint8_t, mlkem768::kDecapsulationKeyLen> dk;
  secret(d);
  secret(z);
  mlkem768::keygen_internal(d, z, ek, dk);
  reveal(ek);
  // The parts of dk that are public: the embedded encapsulation key and its hash.
  (void)VALGRIND_MAKE_MEM_DEFINED(dk.data() + 1152, 1184 + 32);

  std::array<std::uint8_t, mlkem768::kCiphertextLen> c;
  std::array<std::uint8_t, 32> k1, k2, k3;
  secret(m);
  mlkem768::encaps_internal(ek, m, c, k1);
  reveal(c);

  // dk is secret again for decapsulation: the secret vector and the rejection value z.
  secret(dk.data(), 1152);
  secret(dk.data() + 2368, 32);
  mlkem768::decaps_internal(dk, c, k2);
  c[5] ^= 1;  // implicit rejection takes the other path of the final selection
  mlkem768::decaps_internal(dk, c, k3);
  reveal(k1);
  reveal(k2);
  reveal(k3);
  expect(k1 == k2, "ML-KEM round trip");
  expect(k1 != k3, "ML-KEM implicit rejection");
}

void mldsa_paths(std::uint8_t variant) {
  auto xi = pattern<32>(variant);
  std::array<std::uint8_t, mldsa65::kPublicKeyLen> pk;
  std::array<std::uint8_t, mldsa65::kSecretKeyLen> sk;
  secret(xi);
  mldsa65::keygen_internal(xi, pk, sk);
  reveal(pk);
  reveal(sk);

  // Secret parts of sk: K (bytes 32..64) and s1, s2, t0 (from byte 128); rho and tr are public.
  secret(sk.data() + 32, 32);
  secret(sk.data() + 128, sk.size() - 128);
  auto rnd = pattern<32>(variant + 3);
  secret(rnd);
  const auto msg = pattern<77>(variant + 4);
  std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
  const bool ok = mldsa65::sign(sk, msg, {}, rnd, sig);
  reveal(sig);
  expect(ok, "ML-DSA signing");
  expect(mldsa65::verify(pk, msg, {}, sig), "ML-DSA verification");
}

}  // namespace

int main() {
  for (std::uint8_t v = 0; v < 3; ++v) {
    mlkem_paths(static_cast<std::uint8_t>(17 * v));
    mldsa_paths(static_cast<std::uint8_t>(17 * v));
  }
  return failures == 0 ? 0 : 1;
}
